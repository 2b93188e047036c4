/*
 * Times the three steps of the hybrid X25519 and ML-KEM-768 key exchange separately. The inputs
 * that a step needs from earlier ones are made once before its loop, so each figure covers a
 * single step.
 */
#include <benchmark/benchmark.h>

#include "net/tls/x25519_mlkem768.hpp"

namespace {

using qv::net::tls::hybrid_encapsulate;
using qv::net::tls::HybridClientKey;

// The client's share for one TLS handshake.
void BM_HybridClientKeygen(benchmark::State& state) {
  for (auto _ : state) {
    auto key = HybridClientKey::generate();
    benchmark::DoNotOptimize(key.share());
  }
}
BENCHMARK(BM_HybridClientKeygen);

// The server's answer to one share.
void BM_HybridEncapsulate(benchmark::State& state) {
  const auto key = HybridClientKey::generate();
  for (auto _ : state) {
    auto sent = hybrid_encapsulate(key.share());
    benchmark::DoNotOptimize(sent);
  }
}
BENCHMARK(BM_HybridEncapsulate);

// The client's last step.
void BM_HybridDecapsulate(benchmark::State& state) {
  // One key and one answer serve the whole run, so every pass decapsulates the same share.
  const auto key = HybridClientKey::generate();
  const auto sent = hybrid_encapsulate(key.share());
  for (auto _ : state) {
    auto secret = key.decapsulate(sent->share);
    benchmark::DoNotOptimize(secret);
  }
}
BENCHMARK(BM_HybridDecapsulate);

}  // namespace
