#!/usr/bin/env bash
# Installs what is needed, builds everything and starts the program.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"
"$root/scripts/build.sh" release
program="$root/build/release/shell/quorvantis"
if [ -x "$program" ]; then
  exec "$program"
fi
echo "Built everything in build/release. The desktop program is not part of the build yet."
