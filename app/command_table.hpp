// The table of command bodies that the dispatcher runs, over one platform.
#pragma once

#include "app/dispatch.hpp"
#include "app/platform.hpp"

namespace qv::app {

CommandTable command_table(Platform platform);

}  // namespace qv::app
