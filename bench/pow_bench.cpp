// OpenSSL's one-block SHA-256 compression is the yardstick for one attempt;
// it is deprecated as an interface but still the plainest measure of a block.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "net/pow.hpp"

namespace {

using qv::net::PowEngine;
using Clock = std::chrono::steady_clock;

std::uint64_t counter_value(const qv::net::PowCounter& c) {
  std::uint64_t v = 0;
  for (const std::uint8_t b : c) v = v << 8 | b;
  return v;
}

// One solve at the difficulty every write pays, over a padded-envelope-sized
// body. The id changes every iteration, so the time is the average over many
// searches (each takes a geometric number of attempts, about 65536 on average).
void BM_SolvePow16(benchmark::State& state) {
  const auto engine = static_cast<PowEngine>(state.range(0));
  if (!qv::net::pow_engine_available(engine)) {
    state.SkipWithError("this processor has no SHA extensions");
    return;
  }
  std::array<std::uint8_t, qv::net::kPowIdBytes> id{};
  const std::vector<std::uint8_t> body(16384, 0x5a);
  std::uint64_t n = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(n >> (8 * i));
    ++n;
    benchmark::DoNotOptimize(qv::net::solve_pow_with(engine, id, body, qv::net::kPowDifficulty));
  }
  state.SetLabel(engine == PowEngine::Portable ? "portable" : "SHA extensions");
}
BENCHMARK(BM_SolvePow16)
    ->Arg(static_cast<int>(PowEngine::Portable))
    ->Arg(static_cast<int>(PowEngine::ShaExtensions))
    ->Iterations(64)
    ->Unit(benchmark::kMillisecond);

// One attempt of each engine against one block of OpenSSL's compression, in
// the same run: the counters give nanoseconds per attempt and per block and
// the attempt's cost in blocks.
void BM_PowAttemptInBlocks(benchmark::State& state) {
  std::array<std::uint8_t, qv::net::kPowIdBytes> id{};
  const std::vector<std::uint8_t> body(100, 0x33);
  std::array<double, 2> attempt_ns{};  // by engine
  std::array<std::uint64_t, 2> attempts{};
  double block_ns = 0;
  std::uint64_t blocks = 0;
  std::uint64_t n = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(n >> (8 * i));
    ++n;
    for (const PowEngine engine : {PowEngine::Portable, PowEngine::ShaExtensions}) {
      if (!qv::net::pow_engine_available(engine)) continue;
      const auto start = Clock::now();
      const auto counter = qv::net::solve_pow_with(engine, id, body, qv::net::kPowDifficulty);
      attempt_ns[static_cast<std::size_t>(engine)] +=
          std::chrono::duration<double, std::nano>(Clock::now() - start).count();
      attempts[static_cast<std::size_t>(engine)] += counter_value(counter) + 1;
    }
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    std::array<std::uint8_t, SHA256_CBLOCK> block{};
    block[0] = static_cast<std::uint8_t>(n);
    constexpr int kBlocks = 65536;
    const auto start = Clock::now();
    for (int i = 0; i < kBlocks; ++i) {
      block[1] = static_cast<std::uint8_t>(i);
      SHA256_Transform(&ctx, block.data());
    }
    benchmark::DoNotOptimize(ctx);
    block_ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    blocks += kBlocks;
  }
  const double per_block = block_ns / static_cast<double>(blocks);
  state.counters["openssl_block_ns"] = per_block;
  const double portable = attempt_ns[0] / static_cast<double>(attempts[0]);
  state.counters["portable_attempt_ns"] = portable;
  state.counters["portable_blocks_per_attempt"] = portable / per_block;
  if (attempts[1] > 0) {
    const double fast = attempt_ns[1] / static_cast<double>(attempts[1]);
    state.counters["sha_ext_attempt_ns"] = fast;
    state.counters["sha_ext_blocks_per_attempt"] = fast / per_block;  // goal: at most 1.3
    state.counters["sha_ext_speedup"] = portable / fast;
  }
}
BENCHMARK(BM_PowAttemptInBlocks)->Iterations(32)->Unit(benchmark::kMillisecond);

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
