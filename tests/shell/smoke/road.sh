#!/bin/sh
# A new user's road through the real window (shell_road.cpp), in a home of
# its own that starts empty, as on a minimal install: no user folders are
# configured (no user-dirs file) and there is no Downloads folder yet. Run it
# inside the private keyring (tests/app/private_keyring.sh) under a virtual
# display.
# Usage: road.sh SHELL_ROAD ARTIFACT_FOLDER [--short-holds]
set -u
road="$1"
artifacts="$2"
shift 2
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT INT TERM
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$artifacts"
rm -f "$artifacts"/road-*.png
started=$(date +%s)
"$road" "$artifacts" "$@"
status=$?
echo "the road ran $(($(date +%s) - started)) s; screenshots in $artifacts"
exit "$status"
