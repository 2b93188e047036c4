// Lower-case hexadecimal, as used for ids, keys and signatures in text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/secret.hpp"

namespace qv {

std::string to_hex(ByteView bytes);
// Accepts lower- and upper-case digits; nothing for odd lengths or other characters.
std::optional<Bytes> from_hex(std::string_view text);

}  // namespace qv
