#!/usr/bin/env bash
# Installs the Debian packages that building and testing need. Does nothing
# when they are all there already.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libsodium-dev nlohmann-json3-dev libboost-json1.81-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-19 libclang-rt-19-dev valgrind
  libssl-dev libcurl4-openssl-dev libcpp-httplib-dev
  libqrencode-dev
  libsecret-1-dev libglib2.0-dev gnome-keyring dbus dbus-daemon libsecret-tools
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev libgl1-mesa-dri xvfb xauth x11-utils
  bubblewrap xdg-dbus-proxy
  libglib2.0-dev-bin openssl faketime
  nodejs chromium fonts-dejavu-core librsvg2-bin zbar-tools
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page's fonts and the browser test driver come from the npm registry,
# pinned by package-lock.json. Node.js 20 or newer is needed.
root="$(cd "$(dirname "$0")/.." && pwd)"
node_major="$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)"
if [ "$node_major" -lt 20 ]; then
  echo "Node.js 20 or newer is needed (found: $(node --version 2>/dev/null || echo none))" >&2
  exit 1
fi
stamp="$root/node_modules/.package-lock.json"
if [ ! -f "$stamp" ] || [ "$root/package-lock.json" -nt "$stamp" ]; then
  (cd "$root" && npm ci --ignore-scripts --no-audit --no-fund)
fi

# A Node.js with its own OpenSSL 3.5, the independent TLS server of the
# network tests, pinned by its own small lock file.
peers="$root/tests/net/peers"
peers_stamp="$peers/node_modules/.package-lock.json"
if [ ! -f "$peers_stamp" ] || [ "$peers/package-lock.json" -nt "$peers_stamp" ]; then
  (cd "$peers" && npm ci --ignore-scripts --no-audit --no-fund)
fi
