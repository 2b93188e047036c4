#include "net/pow.hpp"

#include <sodium.h>

#include <bit>

#include "core/hex.hpp"
#include "core/stop.hpp"
#include "net/labels.hpp"

namespace qv::net {
namespace {

// Label, id and the first 15 bytes of the body digest fill exactly the first
// 64-byte SHA-256 block (FIPS 180-4, 5.1.1 padding leaves the rest of the
// 89 bytes and the length in the second block). The state after the fixed
// prefix is computed once; each attempt copies it and compresses one block.
constexpr std::size_t kFixedPrefixBytes = kPowLabelBytes + kPowIdBytes + kPowDigestBytes;
static_assert(kFixedPrefixBytes + kPowCounterBytes == kPowAttemptBytes);

PowDigest body_sha256(ByteView body) {
  PowDigest d{};
  crypto_hash_sha256(d.data(), body.data(), body.size());
  return d;
}

crypto_hash_sha256_state absorb_fixed_prefix(PowId id, const PowDigest& body_digest) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, reinterpret_cast<const std::uint8_t*>(kPowLabel.data()),
                            kPowLabelBytes);
  crypto_hash_sha256_update(&state, id.data(), id.size());
  crypto_hash_sha256_update(&state, body_digest.data(), body_digest.size());
  return state;
}

PowCounter counter_bytes(std::uint64_t c) noexcept {
  PowCounter out{};
  for (std::size_t i = 0; i < kPowCounterBytes; ++i) {
    out[kPowCounterBytes - 1 - i] = static_cast<std::uint8_t>(c >> (8 * i));
  }
  return out;
}

}  // namespace

std::uint32_t leading_zero_bits(std::span<const std::uint8_t, kPowDigestBytes> digest) noexcept {
  std::uint32_t bits = 0;
  for (const std::uint8_t b : digest) {
    if (b != 0) return bits + static_cast<std::uint32_t>(std::countl_zero(b));
    bits += 8;
  }
  return bits;
}

PowDigest pow_attempt_digest(PowId id, ByteView body, const PowCounter& counter) {
  // The plain, unsplit form of the attempt, independent of the midstate path.
  Bytes input(reinterpret_cast<const std::uint8_t*>(kPowLabel.data()),
              reinterpret_cast<const std::uint8_t*>(kPowLabel.data()) + kPowLabelBytes);
  input.insert(input.end(), id.begin(), id.end());
  const PowDigest body_digest = body_sha256(body);
  input.insert(input.end(), body_digest.begin(), body_digest.end());
  input.insert(input.end(), counter.begin(), counter.end());
  PowDigest d{};
  crypto_hash_sha256(d.data(), input.data(), input.size());
  return d;
}

PowCounter solve_pow(PowId id, ByteView body, std::uint32_t difficulty) {
  if (difficulty > kPowMaxDifficulty) stop("proof-of-work difficulty is at most 256");
  const crypto_hash_sha256_state prefix = absorb_fixed_prefix(id, body_sha256(body));
  PowDigest digest{};
  for (std::uint64_t c = 0;; ++c) {
    const PowCounter counter = counter_bytes(c);
    crypto_hash_sha256_state state = prefix;
    crypto_hash_sha256_update(&state, counter.data(), counter.size());
    crypto_hash_sha256_final(&state, digest.data());
    if (leading_zero_bits(digest) >= difficulty) return counter;
  }
}

bool check_pow(PowId id, ByteView body, const PowCounter& counter, std::uint32_t difficulty) {
  return leading_zero_bits(pow_attempt_digest(id, body, counter)) >= difficulty;
}

std::string pow_header_value(const PowCounter& counter) { return to_hex(counter); }

std::optional<PowCounter> parse_pow_header(std::string_view text) {
  if (text.size() != kPowHeaderChars) return std::nullopt;
  for (const char ch : text) {
    const bool digit = ch >= '0' && ch <= '9';
    const bool lower = ch >= 'a' && ch <= 'f';
    if (!digit && !lower) return std::nullopt;
  }
  const auto bytes = from_hex(text);
  if (!bytes) return std::nullopt;
  PowCounter out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace qv::net
