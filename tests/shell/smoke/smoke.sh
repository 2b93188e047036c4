#!/bin/sh
# The desktop program under a virtual display, with a data folder and a home
# of its own; the data folder and the Downloads folder must stay empty. First the real program: its window, title and
# minimum size as the X server sees them. Then the smoke program, which runs
# the same start-up and shell and drives the page (shell_smoke.cpp).
# Usage: smoke.sh QUORVANTIS SHELL_SMOKE SCREENSHOT.png
set -u
real="$1"
smoke="$2"
shot="$3"
data="$(mktemp -d)"
home="$(mktemp -d)"
trap 'rm -rf "$data" "$home"' EXIT INT TERM
export XDG_DATA_HOME="$data" HOME="$home" XDG_CONFIG_HOME="$home/config"
mkdir -p "$XDG_CONFIG_HOME" "$home/Downloads"
printf 'XDG_DOWNLOAD_DIR="%s"\n' "$home/Downloads" >"$XDG_CONFIG_HOME/user-dirs.dirs"
mkdir -p "$(dirname "$shot")"
rm -f "$shot"
failed=0
fail() { echo "FAIL $*"; failed=1; }

"$real" &
pid=$!
# The window appears before GTK has set its hints and mapped it: wait for both,
# for as long as the program runs (a loaded machine may take its time; the
# bound is only there to leave time for the checks that follow).
window=""
hints=""
deadline=$(($(date +%s) + 300))
while [ "$(date +%s)" -lt "$deadline" ]; do
  window="$(xwininfo -root -tree 2>/dev/null |
    sed -n 's/^ *\(0x[0-9a-f]*\) "Quorvantis": ("org.quorvantis.desktop" .*/\1/p' | head -n 1)"
  if [ -n "$window" ]; then
    hints="$(xprop -id "$window" WM_NORMAL_HINTS 2>/dev/null)"
    xwininfo -id "$window" | grep -q "Map State: IsViewable" &&
      echo "$hints" | grep -q "minimum size" && break
  fi
  # A program that ended will show no window.
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$window" ]; then
  fail "the program's window titled Quorvantis did not appear"
else
  echo "ok   the program's window $window is titled Quorvantis"
  echo "$hints" | grep -q "minimum size: 380 by 480" || fail "minimum size: $hints"
  icons="$(xprop -len 400000 -id "$window" _NET_WM_ICON | grep -o "Icon ([0-9]* x [0-9]*)" | tr '\n' ' ')"
  # GDK leaves out the icons that would overflow the X request: 256 pixels here.
  case "$icons" in
    "Icon (32 x 32) Icon (128 x 128) "*) ;;
    *) fail "window icons: $icons" ;;
  esac
  xwininfo -id "$window" | grep -q "Width: 1000" || fail "start width"
  xwininfo -id "$window" | grep -q "Height: 700" || fail "start height"
fi
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
# The session bus lets go of the program's application id once it has seen
# the program go; until then a new start would hand over to it and end.
while gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.NameHasOwner org.quorvantis.desktop 2>/dev/null | grep -q true; do
  sleep 0.1
done

# A command body is left blocked when the window closes: the first close
# waits for it, the second ends the program at once (the test's time limit
# would end a hang).
started=$(date +%s)
# The environment asks WebKit to leave the sandbox off: the program must not
# listen.
WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 "$smoke" "$shot" "$home/Downloads"
status=$?
echo "the smoke program ran $(($(date +%s) - started)) s"
[ "$status" -eq 0 ] || fail "the smoke program ended with status $status"
[ -s "$shot" ] || fail "no screenshot at $shot"
left="$(find "$data" -mindepth 1 | head -n 5)"
[ -z "$left" ] || fail "the program wrote into its data folder: $left"
saved="$(find "$home" -name 'saved.css' -o -name '*.woff2' | head -n 5)"
[ -z "$saved" ] || fail "a download was written: $saved"
[ "$failed" -eq 0 ] && echo "smoke passed; screenshot at $shot"
exit "$failed"
