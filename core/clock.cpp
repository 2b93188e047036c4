#include "core/clock.hpp"

#include <chrono>

namespace qv {
namespace {

template <class Unit>
std::uint64_t since_epoch() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<Unit>(d).count());
}

}  // namespace

std::uint64_t unix_seconds() { return since_epoch<std::chrono::seconds>(); }
std::uint64_t unix_day() { return unix_seconds() / kSecondsPerDay; }
std::uint64_t unix_millis() { return since_epoch<std::chrono::milliseconds>(); }

}  // namespace qv
