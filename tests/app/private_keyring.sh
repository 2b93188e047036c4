#!/bin/sh
# Runs a command inside a private D-Bus session bus with its own unlocked
# gnome-keyring, so that tests of the Secret Service never reach the user's
# own keyring. The command sees QV_PRIVATE_KEYRING=ready, or the reason the
# keyring could not start.
set -u
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT INT TERM
export HOME="$dir" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" \
  XDG_CACHE_HOME="$dir/cache" XDG_RUNTIME_DIR="$dir"
chmod 700 "$dir"

if ! command -v dbus-run-session >/dev/null 2>&1; then
  QV_PRIVATE_KEYRING="dbus-run-session is not installed" "$@"
  exit $?
fi

dbus-run-session -- sh -c '
  # The login keyring is created on first unlock with this throwaway password.
  if ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
    export QV_PRIVATE_KEYRING="gnome-keyring-daemon is not installed"
  elif printf "%s" "private-test-keyring" |
       gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; then
    export QV_PRIVATE_KEYRING=ready
  else
    export QV_PRIVATE_KEYRING="gnome-keyring-daemon --unlock failed"
  fi
  exec "$@"
' private-keyring "$@"
