#include "core/base32.hpp"

#include <sodium.h>

#include <cstdint>

namespace qv {
namespace {

constexpr unsigned kBitsPerSymbol = 5;
constexpr unsigned kBitsPerByte = 8;
constexpr std::uint32_t kSymbolMask = 0x1F;

int symbol_value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// A recovery key rejected late (a wrong last symbol) has been decoded almost
// whole by then; what was decoded goes back to the heap wiped.
void wipe(Bytes& bytes) noexcept {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

}  // namespace

std::string base32_encode(ByteView data) {
  std::string out;
  out.reserve((data.size() * kBitsPerByte + kBitsPerSymbol - 1) / kBitsPerSymbol);
  std::uint32_t buffer = 0;
  unsigned bits = 0;
  for (const std::uint8_t byte : data) {
    buffer = (buffer << kBitsPerByte) | byte;
    bits += kBitsPerByte;
    while (bits >= kBitsPerSymbol) {
      bits -= kBitsPerSymbol;
      out.push_back(kBase32Alphabet[(buffer >> bits) & kSymbolMask]);
    }
  }
  if (bits > 0) out.push_back(kBase32Alphabet[(buffer << (kBitsPerSymbol - bits)) & kSymbolMask]);
  return out;
}

std::optional<Bytes> base32_decode(std::string_view text) {
  // Symbols left over after whole groups of 8: only 0, 2, 4, 5 and 7 end on
  // a byte boundary with fewer than 5 unused bits.
  switch (text.size() % 8) {
    case 1:
    case 3:
    case 6: return std::nullopt;
    default: break;
  }
  Bytes out;
  out.reserve(text.size() * kBitsPerSymbol / kBitsPerByte);
  std::uint32_t buffer = 0;
  unsigned bits = 0;
  for (const char c : text) {
    const int v = symbol_value(c);
    if (v < 0) {
      wipe(out);
      return std::nullopt;
    }
    buffer = (buffer << kBitsPerSymbol) | static_cast<std::uint32_t>(v);
    bits += kBitsPerSymbol;
    if (bits >= kBitsPerByte) {
      bits -= kBitsPerByte;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
      buffer &= (1u << bits) - 1;
    }
  }
  if (buffer != 0) {  // unused low bits must be zero
    wipe(out);
    return std::nullopt;
  }
  return out;
}

}  // namespace qv
