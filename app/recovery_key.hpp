// The recovery key: the 32-byte account key as text a person can copy by
// hand, RFC 4648 base32 in upper case, cut into groups of 4 joined by "-".
// Reading a typed key forgives case, blanks, line ends and misplaced hyphens.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "net/account.hpp"

namespace qv::app {

inline constexpr std::size_t kRecoveryGroupSymbols = 4;
inline constexpr std::string_view kRecoveryGroupSeparator = "-";
// 32 bytes are 52 base32 symbols: 13 groups and 12 hyphens.
inline constexpr std::size_t kRecoveryKeyChars = 64;

inline constexpr std::string_view kBadRecoveryKeyText =
    "that recovery key is not valid; check for typos";

std::string recovery_key_text(net::AccountKeyView key);

// Only the ASCII letters and digits of the text, a-z turned into A-Z.
std::string normalize_recovery_key(std::string_view text);

// The text cut from the start into pieces of n bytes, the last one shorter
// when needed; an empty text gives no pieces. A piece that would end inside a
// multi-byte character stops with "ascii". n must not be 0.
std::vector<std::string_view> split_ascii_chunks(std::string_view text, std::size_t n);

// The account key that a typed recovery key stands for, or kBadRecoveryKeyText.
net::AccountResult<net::AccountKey> read_recovery_key(std::string_view typed);

}  // namespace qv::app
