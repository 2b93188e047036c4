#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <vector>

#include "net/pow.hpp"

namespace {

// One solve at the difficulty every write pays, over a padded-envelope-sized
// body. The id changes every iteration, so the time is the average over many
// searches (each takes a geometric number of attempts, about 65536 on average).
void BM_SolvePow16(benchmark::State& state) {
  std::array<std::uint8_t, qv::net::kPowIdBytes> id{};
  const std::vector<std::uint8_t> body(16384, 0x5a);
  std::uint64_t n = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(n >> (8 * i));
    ++n;
    benchmark::DoNotOptimize(qv::net::solve_pow(id, body, qv::net::kPowDifficulty));
  }
}
BENCHMARK(BM_SolvePow16)->Iterations(64)->Unit(benchmark::kMillisecond);

// For comparison: one attempt hashed whole (two compressions instead of one).
void BM_Sha256Of89Bytes(benchmark::State& state) {
  std::array<std::uint8_t, qv::net::kPowAttemptBytes> input{};
  std::array<std::uint8_t, qv::net::kPowDigestBytes> digest{};
  for (auto _ : state) {
    ++input[qv::net::kPowAttemptBytes - 1];
    crypto_hash_sha256(digest.data(), input.data(), input.size());
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(BM_Sha256Of89Bytes);

}  // namespace
