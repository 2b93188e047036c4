// Side-by-side timing for the post-quantum benchmarks. Both candidates run
// alternately in short batches inside one benchmark, so that they share the
// machine's load and clock, and the report carries each one's time per call
// and the ratio between them. The batches are timed on the thread's CPU
// clock: on a shared machine, time spent descheduled would otherwise land on
// whichever side happened to be running.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <cstddef>

#include "core/pq/vector_path.hpp"

namespace qv::bench {

inline constexpr std::size_t kBatch = 16;

inline double thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

template <class F>
double time_batch_ns(F& f) {
  const double start = thread_cpu_ns();
  for (std::size_t i = 0; i < kBatch; ++i) f();
  return thread_cpu_ns() - start;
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
