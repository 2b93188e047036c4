#!/bin/sh
# Start-up failures end the program with status 101 and one line on the
# standard error stream. Run under a virtual display.
# Usage: start_failures.sh QUORVANTIS
set -u
program="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT INT TERM
failed=0

expect() {
  name="$1"
  line="$2"
  shift 2
  (cd "$work" && "$@" >/dev/null 2>"$work/err")
  status=$?
  if [ "$status" -ne 101 ]; then
    echo "FAIL $name: status $status"
    failed=1
  elif ! grep -qxF "$line" "$work/err"; then
    echo "FAIL $name: stderr was: $(cat "$work/err")"
    failed=1
  else
    echo "ok   $name: $line"
  fi
}

expect "no display" "error while running Quorvantis: the display cannot be opened" \
  env -u DISPLAY -u WAYLAND_DISPLAY "$program"
# The page never runs without its sandbox: when bubblewrap is missing or
# cannot make its namespaces, the program says so and ends. Each case swaps
# the helper in a private mount namespace of its own.
swapped() {
  unshare -m sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' sh "$@"
}
if unshare -m true 2>/dev/null; then
  printf '%s\n' '#!/bin/sh' \
    'echo "bwrap: Creating new namespace failed: Operation not permitted" >&2' 'exit 1' \
    >"$work/bwrap"
  chmod +x "$work/bwrap"
  sandbox="error while running Quorvantis: the page's sandbox cannot start: "
  expect "no namespaces for the sandbox" \
    "${sandbox}bwrap: Creating new namespace failed: Operation not permitted" \
    swapped "$work/bwrap" /usr/bin/bwrap "$program"
  expect "no bubblewrap" "${sandbox}/usr/bin/bwrap is missing" \
    swapped /dev/null /usr/bin/bwrap "$program"
  expect "no D-Bus proxy" "${sandbox}/usr/bin/xdg-dbus-proxy is missing" \
    swapped /dev/null /usr/bin/xdg-dbus-proxy "$program"
else
  echo "skip the sandbox cases: no private mount namespace here"
fi
exit "$failed"
