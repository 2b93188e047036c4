#include "net/base64.hpp"

#include <array>

namespace qv::net {
namespace {

constexpr std::size_t kBlockChars = 4;
constexpr std::size_t kBlockBytes = 3;
constexpr char kPad = '=';
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xff;

// The value of each byte as a base64 digit; kInvalid for every byte outside
// the alphabet, all bytes from 0x80 up included. (libsodium 1.0.18's decoder
// maps some of those to digits, so it is not used here.)
constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> values{};
  values.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return values;
}
constexpr std::array<std::uint8_t, 256> kValues = make_values();

std::uint8_t digit(char c) noexcept { return kValues[static_cast<unsigned char>(c)]; }

std::unexpected<std::string> refused() { return std::unexpected(std::string(kBase64Error)); }

}  // namespace

std::string base64_encode(ByteView bytes) {
  std::string out;
  out.reserve((bytes.size() + kBlockBytes - 1) / kBlockBytes * kBlockChars);
  std::size_t i = 0;
  for (; i + kBlockBytes <= bytes.size(); i += kBlockBytes) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 |
                            std::uint32_t{bytes[i + 2]};
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kPad;
    out += kPad;
  } else if (rest == 2) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kPad;
  }
  return out;
}

std::expected<Bytes, std::string> base64_decode(std::string_view text) {
  if (text.size() % kBlockChars != 0) return refused();
  Bytes out;
  out.reserve(text.size() / kBlockChars * kBlockBytes);
  for (std::size_t i = 0; i < text.size(); i += kBlockChars) {
    const bool last = i + kBlockChars == text.size();
    // Padding only at the very end: "xx==" or "xxx=".
    std::size_t pads = 0;
    if (last && text[i + 3] == kPad) pads = text[i + 2] == kPad ? 2 : 1;
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < kBlockChars - pads; ++j) {
      const std::uint8_t d = digit(text[i + j]);
      if (d == kInvalid) return refused();
      v = v << 6 | d;
    }
    v <<= 6 * pads;
    // The bits beyond the data must be zero: one spelling per byte string.
    if (pads == 2 && (v & 0xffff) != 0) return refused();
    if (pads == 1 && (v & 0xff) != 0) return refused();
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pads < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pads < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

std::vector<std::string> base64_list(std::span<const Bytes> items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const Bytes& item : items) out.push_back(base64_encode(item));
  return out;
}

}  // namespace qv::net
