/*
 * Converts an account key to grouped text and back. Writing encodes the key and joins the chunks;
 * reading filters the typed text, decodes it and accepts only a result of exactly the key length.
 * Both directions wipe their working buffers before returning.
 */
#include "app/recovery_key.hpp"

#include <sodium.h>

#include "core/base32.hpp"
#include "core/stop.hpp"

namespace qv::app {
namespace {

// Continuation bytes have 10 as their top bits: 0xA9 masks to 0x80 and matches, the lead byte 0xC3
// masks to 0xC0 and does not.
constexpr bool is_utf8_continuation(char c) noexcept {
  return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U;
}

constexpr bool is_ascii_alnum(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

constexpr char ascii_upper(char c) noexcept {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The typed key and its decoded bytes are the account key in other clothes;
// they are wiped before their memory goes back.
template <class Container>
void wipe(Container& c) noexcept {
  if (!c.empty()) sodium_memzero(c.data(), c.size());
}

}  // namespace

std::string recovery_key_text(net::AccountKeyView key) {
  std::string symbols = base32_encode(key);
  std::string out;
  out.reserve(kRecoveryKeyChars);
  // The groups are views into symbols, so the wipe has to wait until the loop is done.
  for (const std::string_view group : split_ascii_chunks(symbols, kRecoveryGroupSymbols)) {
    if (!out.empty()) out += kRecoveryGroupSeparator;
    out += group;
  }
  wipe(symbols);
  return out;
}

std::string normalize_recovery_key(std::string_view text) {
  std::string out;
  // Filtering never lengthens the text, so this capacity suffices and no reallocation leaves part
  // of the key in freed memory.
  out.reserve(text.size());
  // Bytes of multi-byte characters are never ASCII, so walking bytes drops
  // letters outside ASCII whole.
  for (const char c : text) {
    if (is_ascii_alnum(c)) out.push_back(ascii_upper(c));
  }
  return out;
}

std::vector<std::string_view> split_ascii_chunks(std::string_view text, std::size_t n) {
  if (n == 0) qv::stop("chunk size");
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < text.size(); at += n) {
    const std::size_t end = std::min(at + n, text.size());
    // The byte after the cut tells whether a character was split; at the end of the text there is
    // none to read.
    if (end < text.size() && is_utf8_continuation(text[end])) qv::stop("ascii");
    pieces.push_back(text.substr(at, end - at));
  }
  return pieces;
}

net::AccountResult<net::AccountKey> read_recovery_key(std::string_view typed) {
  std::string symbols = normalize_recovery_key(typed);
  auto decoded = base32_decode(symbols);
  wipe(symbols);
  if (!decoded) return std::unexpected(std::string(kBadRecoveryKeyText));
  // Well-formed base32 can still have the wrong length, and the fixed-size span below requires
  // exactly this many bytes.
  if (decoded->size() != net::kAccountKeyBytes) {
    wipe(*decoded);
    return std::unexpected(std::string(kBadRecoveryKeyText));
  }
  net::AccountKey key{
      std::span<const std::uint8_t, net::kAccountKeyBytes>(decoded->data(), net::kAccountKeyBytes)};
  wipe(*decoded);
  return key;
}

}  // namespace qv::app
