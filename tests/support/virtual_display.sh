#!/bin/sh
# Runs a command on a virtual X display of its own and ends the display after
# it. Xvfb picks a free display number itself (-displayfd), under its own lock.
# Picking the number beforehand races with the other tests that start a display
# at the same moment: two servers meet on one number, and a client then reaches
# the other test's server with the wrong cookie and cannot open the display.
# Usage: virtual_display.sh WIDTHxHEIGHTxDEPTH COMMAND [ARG...]
set -u
if [ "$#" -lt 2 ]; then
  echo "usage: $0 WIDTHxHEIGHTxDEPTH COMMAND [ARG...]" >&2
  exit 2
fi
screen="$1"
shift
dir="$(mktemp -d)"
chmod 700 "$dir"
xvfb=""
cleanup() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null
    wait "$xvfb" 2>/dev/null
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

auth="$dir/Xauthority"
cookie="$(mcookie)"
: >"$auth"
# The server takes every cookie in its file, whatever display an entry names;
# the client looks for the entry of its own display, added once it is known.
xauth -q -f "$auth" add ":0" . "$cookie"
mkfifo "$dir/display"
# -noreset: by default the server resets when its last client leaves, and a
# client that connects during the reset (the command's own, after a helper
# such as the keyring daemon came and went) cannot open the display.
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset -auth "$auth" \
  3>"$dir/display" >"$dir/log" 2>&1 &
xvfb=$!
# Xvfb writes the number once it accepts connections; the pipe ends empty when
# it stops before that.
number=""
read -r number <"$dir/display" || true
case "$number" in
  '' | *[!0-9]*)
    echo "the virtual display did not start:" >&2
    cat "$dir/log" >&2
    exit 1
    ;;
esac
xauth -q -f "$auth" add ":$number" . "$cookie"

DISPLAY=":$number" XAUTHORITY="$auth" "$@"
status=$?
exit "$status"
