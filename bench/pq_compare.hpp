// Side-by-side timing for the post-quantum benchmarks. Both candidates run
// alternately in short batches inside one benchmark, so that they share the
// machine's load and clock, and the report carries each one's time per call
// and the ratio between them.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>

#include "core/pq/vector_path.hpp"

namespace qv::bench {

inline constexpr std::size_t kBatch = 16;

template <class F>
double time_batch_ns(F& f) {
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kBatch; ++i) f();
  const auto stop = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(stop - start).count();
}

// Reports ours_ns and theirs_ns per call and theirs/ours (above 1 means ours
// is faster).
template <class Ours, class Theirs>
void compare(benchmark::State& state, Ours ours, Theirs theirs) {
  double ours_ns = 0;
  double theirs_ns = 0;
  for (auto _ : state) {
    ours_ns += time_batch_ns(ours);
    theirs_ns += time_batch_ns(theirs);
  }
  const auto calls = static_cast<double>(state.iterations()) * static_cast<double>(kBatch);
  state.counters["ours_ns"] = ours_ns / calls;
  state.counters["theirs_ns"] = theirs_ns / calls;
  state.counters["theirs/ours"] = theirs_ns / ours_ns;
}

// The vector path against our own portable path on the same operation.
template <class F>
void compare_paths(benchmark::State& state, F f) {
  compare(
      state,
      [&] {
        pq::force_portable(false);
        f();
      },
      [&] {
        pq::force_portable(true);
        f();
      });
  pq::force_portable(false);
}

}  // namespace qv::bench
