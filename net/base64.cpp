#include "net/base64.hpp"

#include <sodium.h>

namespace qv::net {
namespace {

constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
constexpr std::size_t kBlockChars = 4;
constexpr std::size_t kBlockBytes = 3;

}  // namespace

std::string base64_encode(ByteView bytes) {
  const std::size_t with_nul = sodium_base64_encoded_len(bytes.size(), kVariant);
  std::string out(with_nul, '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), kVariant);
  out.resize(with_nul - 1);
  return out;
}

std::expected<Bytes, std::string> base64_decode(std::string_view text) {
  // With no characters to ignore and no end pointer, libsodium refuses
  // anything outside the alphabet, missing or extra padding, input left over
  // after the padding and non-zero bits beyond the data.
  if (text.size() % kBlockChars != 0) return std::unexpected(std::string(kBase64Error));
  if (text.empty()) return Bytes{};
  Bytes out(text.size() / kBlockChars * kBlockBytes);
  std::size_t written = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written,
                        nullptr, kVariant) != 0) {
    return std::unexpected(std::string(kBase64Error));
  }
  out.resize(written);
  return out;
}

std::vector<std::string> base64_list(std::span<const Bytes> items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const Bytes& item : items) out.push_back(base64_encode(item));
  return out;
}

}  // namespace qv::net
