// Reading UTF-8 one character at a time: the single decoder behind the UTF-8
// check of the record codec, the text helpers' code point walk and the
// excerpt of a server's words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qv {

inline constexpr char32_t kReplacementCodePoint = 0xFFFD;

// One step of decoding.
struct Utf8Step {
  // The code point, or U+FFFD for an ill-formed sequence.
  char32_t value;
  // Bytes read: the whole character, or the maximal subpart of an ill-formed
  // sequence (1 to 3 bytes), after which the next step begins.
  std::size_t length;
  bool well_formed;
};

// The character that starts at bytes[pos] (pos < bytes.size()), as RFC 3629
// defines UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// Input that is not UTF-8 is read the way the Unicode standard recommends
// and the WHATWG Encoding decoder does: a maximal subpart (the longest start
// of a well-formed sequence, the end of the input included, or else one
// byte) is one ill-formed sequence, and the byte that broke it begins the
// next step.
constexpr Utf8Step decode_utf8_at(std::span<const std::uint8_t> bytes, std::size_t pos) noexcept {
  const std::uint8_t lead = bytes[pos];
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t value = 0;
  // The range of the byte after the lead; every later byte is 80..BF.
  std::uint8_t lower = 0x80;
  std::uint8_t upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
    if (lead == 0xE0) lower = 0xA0;  // below: overlong forms
    if (lead == 0xED) upper = 0x9F;  // above: surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
    if (lead == 0xF0) lower = 0x90;  // below: overlong forms
    if (lead == 0xF4) upper = 0x8F;  // above: beyond U+10FFFF
  } else {
    // A continuation byte, C0, C1 (overlong leads) or F5..FF.
    return {kReplacementCodePoint, 1, false};
  }
  for (std::size_t read = 1; read < length; ++read) {
    if (pos + read == bytes.size()) return {kReplacementCodePoint, read, false};
    const std::uint8_t next = bytes[pos + read];
    if (next < lower || next > upper) return {kReplacementCodePoint, read, false};
    value = value << 6 | (next & 0x3Fu);
    lower = 0x80;
    upper = 0xBF;
  }
  return {value, length, true};
}

inline Utf8Step decode_utf8_at(std::string_view text, std::size_t pos) noexcept {
  return decode_utf8_at(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                        pos);
}

}  // namespace qv
