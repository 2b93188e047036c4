// Time helpers on the system clock; all give 0 for a clock before 1970.
#pragma once

#include <cstdint>

namespace qv {

inline constexpr std::uint64_t kSecondsPerDay = 86400;

std::uint64_t unix_now();
std::uint64_t unix_day();
std::uint64_t unix_millis();

}  // namespace qv
