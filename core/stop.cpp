/*
 * Throws a Stop holding its own copy of the message.
 */
#include "core/stop.hpp"

namespace qv {

void stop(std::string_view message) { throw Stop(std::string(message)); }

}  // namespace qv
