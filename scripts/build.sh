#!/usr/bin/env bash
# Configures and builds one flavour: release, asan or fuzz. Usage: build.sh FLAVOUR
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
flavour="${1:-release}"
dir="$root/build/$flavour"
werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi

case "$flavour" in
  release)
    # No debug information: it costs CI about 40% of the compile time.
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
      -DQV_WERROR="$werror" ;;
  asan)
    # -O1 keeps every sanitizer check and makes the crypto-heavy tests fast
    # enough; line tables are all the sanitizers' reports need.
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
      -DCMAKE_C_FLAGS_DEBUG="-g1 -O1" -DQV_SANITIZE=ON \
      -DQV_BUILD_BENCH=OFF -DQV_WERROR="$werror" ;;
  fuzz)
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZ=ON \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
      -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DQV_WERROR="$werror" ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
cmake --build "$dir" -j "$(nproc)"
