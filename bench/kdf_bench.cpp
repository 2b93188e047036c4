#include <benchmark/benchmark.h>

#include "core/rng.hpp"

namespace {

void BM_FillRandom32(benchmark::State& state) {
  std::array<std::uint8_t, 32> buf{};
  for (auto _ : state) {
    qv::fill_random(buf);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_FillRandom32);

}  // namespace
