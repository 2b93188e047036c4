/*
 * Hashes a public signing key into a fingerprint and renders it for people to compare. The short
 * id shows the start of one fingerprint in hex; the safety number sorts two fingerprints,
 * stretches them to 64 bytes with two chained hashes and prints decimal groups. Changing a label,
 * the order of the hashed parts or a piece size changes the text that both people must see alike.
 */
#include "core/fingerprint.hpp"

#include <algorithm>

#include "core/hex.hpp"
#include "core/kdf.hpp"
#include "core/labels.hpp"

namespace qv {
namespace {

constexpr std::size_t kShortIdBytes = 8;
constexpr std::size_t kShortIdPieceBytes = 2;
// Must stay 10 to the power of kSafetyDigits, so that the largest remainder, 99999, fills exactly
// five digits.
constexpr std::uint32_t kSafetyModulus = 100000;
constexpr std::size_t kSafetyDigits = 5;

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

}  // namespace

Fingerprint fingerprint(const PublicSigningKey& key) {
  // A key that verifies is 1952 bytes; longer ones only come from records
  // that never verify, and their length is taken modulo 2^16.
  const auto n = static_cast<std::uint16_t>(key.mldsa.size());
  // High byte first: 1952 is 0x07a0 and gives 07 a0.
  const std::array<std::uint8_t, 2> length = {static_cast<std::uint8_t>(n >> 8),
                                              static_cast<std::uint8_t>(n & 0xff)};
  return hash_parts({ascii(labels::kFingerprint), key.ed25519, length, key.mldsa});
}

std::string short_fingerprint(const PublicSigningKey& key) {
  const Fingerprint f = fingerprint(key);
  return join(hex_pieces(ByteView(f).first(kShortIdBytes), kShortIdPieceBytes));
}

std::string safety_number(const PublicSigningKey& a, const PublicSigningKey& b) {
  const Fingerprint fa = fingerprint(a);
  const Fingerprint fb = fingerprint(b);
  // Byte-wise ordering makes the result independent of the argument order. For equal fingerprints
  // both references name fa.
  const Fingerprint& lo = std::min(fa, fb);
  const Fingerprint& hi = std::max(fa, fb);
  const Hash32 s1 = hash_parts({ascii(labels::kSafetyFirst), lo, hi});
  // Twelve groups of 5 bytes need 60, more than one 32-byte hash gives; the last 4 of the 64 stay
  // unused.
  const Hash32 s2 = hash_parts({ascii(labels::kSafetySecond), s1});
  Bytes d(s1.begin(), s1.end());
  d.insert(d.end(), s2.begin(), s2.end());
  return join(safety_groups(d, kSafetyGroupBytes, kSafetyGroupCount));
}

std::vector<std::string> hex_pieces(ByteView bytes, std::size_t n) {
  std::vector<std::string> out;
  // A zero step would never advance the loop.
  if (n == 0) return out;
  for (std::size_t at = 0; at < bytes.size(); at += n) {
    out.push_back(to_hex(bytes.subspan(at, std::min(n, bytes.size() - at))));
  }
  return out;
}

std::vector<std::string> safety_groups(ByteView bytes, std::size_t n, std::size_t count) {
  std::vector<std::string> out;
  if (n == 0) return out;
  for (std::size_t at = 0; out.size() < count && at + n <= bytes.size(); at += n) {
    // The big-endian number modulo 100000, one byte at a time, so that any
    // piece size works.
    std::uint32_t value = 0;
    // The value stays below 100000, so the product plus a byte is at most 25599999 and fits 32
    // bits. Bytes 00 00 01 86 a1 make 100001, hence "00001".
    for (std::size_t i = 0; i < n; ++i) value = (value * 256 + bytes[at + i]) % kSafetyModulus;
    std::string digits(kSafetyDigits, '0');
    for (std::size_t i = kSafetyDigits; i-- > 0;) {
      digits[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    out.push_back(std::move(digits));
  }
  return out;
}

}  // namespace qv
