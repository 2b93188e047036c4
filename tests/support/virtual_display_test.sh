#!/bin/sh
# Starts many virtual displays at once, as parallel tests do, and checks that
# every client reaches its own server, before and after all of them are up.
# Usage: virtual_display_test.sh VIRTUAL_DISPLAY [COUNT]
set -u
wrapper="$1"
count="${2:-16}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT INT TERM

cat >"$work/client.sh" <<'CLIENT'
#!/bin/sh
# Connects, waits until every display of the run has a client, connects again.
# A failure tells the others not to wait for a client that will not come.
work="$1"; count="$2"; name="$3"
fail() { echo "FAIL $name: $*"; : >"$work/abort"; exit 1; }
xdpyinfo >/dev/null 2>&1 || fail "no connection to $DISPLAY at first"
echo "$DISPLAY" >"$work/up.$name"
while [ "$(find "$work" -name 'up.*' | wc -l)" -lt "$count" ] && [ ! -e "$work/abort" ]; do
  sleep 0.05
done
xdpyinfo >/dev/null 2>&1 || fail "no connection to $DISPLAY later"
CLIENT
chmod +x "$work/client.sh"

pids=""
for i in $(seq 1 "$count"); do
  (
    "$wrapper" 320x240x24 "$work/client.sh" "$work" "$count" "$i"
    status=$?
    # A display that never came up has no client to say so.
    [ "$status" -eq 0 ] || : >"$work/abort"
    exit "$status"
  ) &
  pids="$pids $!"
done
failed=0
for pid in $pids; do
  wait "$pid" || failed=1
done
displays="$(cat "$work"/up.* 2>/dev/null | sort -u | wc -l)"
if [ "$failed" -eq 0 ] && [ "$displays" -eq "$count" ]; then
  echo "ok   $count displays at once, each client on its own server"
else
  echo "FAIL $displays distinct displays for $count clients"
  failed=1
fi
exit "$failed"
