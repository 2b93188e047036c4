// The page packed at build time from the front-end folder and the fonts.
#pragma once

#include "shell/page_assets.hpp"

namespace qv::shell {

PageAssets embedded_page_assets();

}  // namespace qv::shell
