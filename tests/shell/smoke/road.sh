#!/bin/sh
# A new user's road through the real window (shell_road.cpp), with data,
# settings and Downloads folders of its own that start empty. Run it inside
# the private keyring (tests/app/private_keyring.sh) under a virtual display.
# Usage: road.sh SHELL_ROAD ARTIFACT_FOLDER
set -u
road="$1"
artifacts="$2"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT INT TERM
export XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$home/downloads" "$artifacts"
printf 'XDG_DOWNLOAD_DIR="%s"\n' "$home/downloads" >"$XDG_CONFIG_HOME/user-dirs.dirs"
rm -f "$artifacts"/road-*.png
started=$(date +%s)
"$road" "$artifacts"
status=$?
echo "the road ran $(($(date +%s) - started)) s; screenshots in $artifacts"
exit "$status"
