/*
 * Reads the system clock and scales it to whole seconds, days or milliseconds.
 */
#include "core/clock.hpp"

#include <chrono>

namespace qv {
namespace {

template <class Unit>
std::uint64_t since_epoch() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  // Tested before the cast, which would turn a negative count into a huge unsigned one.
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<Unit>(d).count());
}

}  // namespace

std::uint64_t unix_now() { return since_epoch<std::chrono::seconds>(); }
std::uint64_t unix_day() { return unix_now() / kSecondsPerDay; }
std::uint64_t unix_millis() { return since_epoch<std::chrono::milliseconds>(); }

}  // namespace qv
