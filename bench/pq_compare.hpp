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
#include <string>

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

// The names of the two sides in the report.
struct Sides {
  const char* ours;
  const char* theirs;
};

// Reports <ours>_ns and <theirs>_ns per call and <theirs>/<ours>, the speed-up
// (above 1 means ours is faster).
template <class Ours, class Theirs>
void compare(benchmark::State& state, Sides sides, Ours ours, Theirs theirs) {
  double ours_ns = 0;
  double theirs_ns = 0;
  for (auto _ : state) {
    ours_ns += time_batch_ns(ours);
    theirs_ns += time_batch_ns(theirs);
  }
  const auto calls = static_cast<double>(state.iterations()) * static_cast<double>(kBatch);
  const std::string ours_name = sides.ours;
  const std::string theirs_name = sides.theirs;
  state.counters[ours_name + "_ns"] = ours_ns / calls;
  state.counters[theirs_name + "_ns"] = theirs_ns / calls;
  state.counters[theirs_name + "/" + ours_name] = theirs_ns / ours_ns;
}

// The vector path against our own portable path on the same operation.
template <class F>
void compare_paths(benchmark::State& state, F f) {
  compare(
      state, {"vector", "portable"},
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
