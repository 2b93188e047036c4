#!/usr/bin/env bash
# Where the client's time goes in a send and a sync: runs each mailbox
# benchmark under perf and splits the samples of the bench's main thread
# (only the measured work runs there) by what ran. Needs perf (linux-perf).
# Usage: bench/profile_mailbox.sh [path/to/qv_bench]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bench="${1:-$root/build/release/bench/qv_bench}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for name in SendFirstContact SendRatchetMessage SyncOf100Waiting; do
  perf record -q -F 4999 -o "$work/$name.data" -- "$bench" \
    --benchmark_filter="Mailbox$name" >"$work/$name.txt" 2>&1
  grep BM_ "$work/$name.txt"
  perf script -i "$work/$name.data" -F pid,tid,ip,sym,dso 2>/dev/null | awk '
    { split($1, id, "/"); if (id[1] != id[2]) next; total++ }
    /qv::pq::/                              { n["own post-quantum code (Keccak, ML-KEM, ML-DSA)"]++; next }
    /sha256_block|solve_pow/                { n["proof of work"]++; next }
    /libsodium/                             { n["libsodium (X25519, Ed25519, AEAD, hashes)"]++; next }
    /libcrypto|libssl/                      { n["OpenSSL (TLS)"]++; next }
    /kernel/                                { n["kernel (files, fsync, sockets)"]++; next }
                                            { n["everything else (JSON, base64, allocation, curl)"]++ }
    END {
      for (k in n) printf "  %5.1f%%  %s\n", 100 * n[k] / total, k
      printf "  (%d samples)\n", total
    }' | sort -rn
done
