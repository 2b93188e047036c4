// Standard base64 (RFC 4648, section 4: "+" and "/", "=" padding), the only
// base64 of the mailbox protocol. Encoding always pads; decoding is strict:
// canonical padding, zero bits beyond the data in the last character, and no
// other characters at all (no white space, no line breaks, no URL-safe letters).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/secret.hpp"

namespace qv::net {

inline constexpr char kBase64Error[] = "invalid base64";

std::string base64_encode(ByteView bytes);
// Fails with kBase64Error.
std::expected<Bytes, std::string> base64_decode(std::string_view text);

// Each byte string to its base64 text, in order.
std::vector<std::string> base64_list(std::span<const Bytes> items);

}  // namespace qv::net
