// RFC 4648 base32 (alphabet A-Z 2-7, most significant bit first) without "="
// padding. Invite and verify codes write it in lower case, the recovery key
// in upper case; both go through here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/secret.hpp"

namespace qv {

inline constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Upper-case symbols, no padding.
std::string base32_encode(ByteView data);
// Upper-case symbols only, no padding. Nothing for a character outside the
// alphabet, a symbol count that no byte count gives, or unused low bits of
// the last symbol that are not zero.
std::optional<Bytes> base32_decode(std::string_view text);

}  // namespace qv
