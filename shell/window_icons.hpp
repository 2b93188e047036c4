// The window icon, drawn once as SVG and rendered to PNG at build time.
#pragma once

#include <vector>

#include "shell/shell_context.hpp"

namespace qv::shell {

inline constexpr int kIconSizes[] = {32, 128, 256};

// The embedded PNGs, smallest first; empty when none is found.
std::vector<IconImage> window_icons();

}  // namespace qv::shell
