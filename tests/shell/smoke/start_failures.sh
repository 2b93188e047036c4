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
# A relative data folder names no place: the data folder cannot be resolved.
expect "no data folder" "Failed to setup app: unknown path" \
  env XDG_DATA_HOME=relative/data "$program"
[ ! -e "$work/relative" ] || { echo "FAIL something was created under the relative folder"; failed=1; }
exit "$failed"
