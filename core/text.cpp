/*
 * Walks UTF-8 text by code point to find and trim white space. The walks step with code_point_at,
 * which reads an ill-formed byte as a one-byte U+FFFD, so they move on at every step. Trimming
 * returns a narrower view of the caller's bytes and copies nothing.
 */
#include "core/text.hpp"

#include <cstdint>

#include "core/utf8.hpp"

namespace qv {
namespace {

std::uint8_t byte_at(std::string_view text, std::size_t pos) noexcept {
  return static_cast<std::uint8_t>(text[pos]);
}

// The byte length of a white-space character that ends text exactly; 0 if none.
std::size_t white_space_suffix(std::string_view text) noexcept {
  // No white-space character takes more than three bytes.
  for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
    const std::size_t start = text.size() - n;
    if ((byte_at(text, start) & 0xC0) == 0x80) continue;  // inside a sequence
    const CodePoint cp = code_point_at(text, start);
    // The character must reach the end of the text: for 20 80 the space at n = 2 has length 1, so
    // the result is 0.
    return cp.length == n && is_white_space(cp.value) ? n : 0;
  }
  return 0;
}

}  // namespace

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

CodePoint code_point_at(std::string_view text, std::size_t pos) noexcept {
  const Utf8Step step = decode_utf8_at(text, pos);
  // The decoder's longer ill-formed steps are cut to one byte: a final E2 82 counts as two
  // characters.
  if (!step.well_formed) return {kReplacementCodePoint, 1};
  return {step.value, step.length};
}

std::string_view trim_end_white_space(std::string_view text) noexcept {
  while (const std::size_t n = white_space_suffix(text)) text.remove_suffix(n);
  return text;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  while (!text.empty()) {
    const CodePoint cp = code_point_at(text, 0);
    if (!is_white_space(cp.value)) break;
    text.remove_prefix(cp.length);
  }
  return trim_end_white_space(text);
}

bool contains_white_space(std::string_view text) noexcept {
  for (std::size_t pos = 0; pos < text.size();) {
    const CodePoint cp = code_point_at(text, pos);
    if (is_white_space(cp.value)) return true;
    pos += cp.length;
  }
  return false;
}

}  // namespace qv
