// The one door to the operating system's random source.
#pragma once

#include <cstdint>
#include <span>

namespace qv {

// Fills the whole buffer from getrandom(2). Any failure stops the operation
// with "OS RNG failure: <description>"; there is no retry and no fallback.
void fill_random(std::span<std::uint8_t> out);

}  // namespace qv
