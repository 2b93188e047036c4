// Small helpers on UTF-8 text: Unicode White_Space trimming and code point
// walking. The texts come from the page or from decoded records and are
// valid UTF-8; a stray byte of other input counts as one character that is
// not white space, so nothing here can overrun.
#pragma once

#include <cstddef>
#include <string_view>

namespace qv {

// The characters with the Unicode White_Space property: U+0009..U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000.
bool is_white_space(char32_t c) noexcept;

// White space removed at both ends; at the end only.
std::string_view trim_white_space(std::string_view text) noexcept;
std::string_view trim_end_white_space(std::string_view text) noexcept;
bool contains_white_space(std::string_view text) noexcept;

// One code point of UTF-8 text and its length in bytes.
struct CodePoint {
  char32_t value;
  std::size_t length;
};
// The code point that starts at text[pos] (pos < text.size()). A byte that
// does not start a well-formed character (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF) is U+FFFD of one byte, so the walk
// goes on at the next byte.
CodePoint code_point_at(std::string_view text, std::size_t pos) noexcept;

}  // namespace qv
