/*
 * Decides whether the vector code runs, from a processor check combined with a switch that tests
 * can flip at run time.
 */
#include "core/pq/vector_path.hpp"

#include <atomic>

namespace qv::pq {
namespace {

bool processor_has_vector_units() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") &&
         __builtin_cpu_supports("bmi");
#else
  return false;
#endif
}

std::atomic<bool> forced_portable{false};

}  // namespace

bool vector_path() noexcept {
  // Detected once, on the first call; the switch is read on every call.
  static const bool has_units = processor_has_vector_units();
  return has_units && !forced_portable.load(std::memory_order_relaxed);
}

void force_portable(bool on) noexcept { forced_portable.store(on, std::memory_order_relaxed); }

}  // namespace qv::pq
