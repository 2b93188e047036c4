#!/usr/bin/env bash
# Installs what is needed, builds everything and opens the program's window.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"
"$root/scripts/build.sh" release
exec "$root/build/release/shell/quorvantis"
