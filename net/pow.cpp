#include "net/pow.hpp"

#include <sodium.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/hex.hpp"
#include "core/stop.hpp"
#include "net/labels.hpp"
#include "net/sha256_block.hpp"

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

PowCounter solve_portable(PowId id, const PowDigest& body_digest, std::uint32_t difficulty) {
  const crypto_hash_sha256_state prefix = absorb_fixed_prefix(id, body_digest);
  PowDigest digest{};
  for (std::uint64_t c = 0;; ++c) {
    const PowCounter counter = counter_bytes(c);
    crypto_hash_sha256_state state = prefix;
    crypto_hash_sha256_update(&state, counter.data(), counter.size());
    crypto_hash_sha256_final(&state, digest.data());
    if (leading_zero_bits(digest) >= difficulty) return counter;
  }
}

// The second block of every attempt (FIPS 180-4, 5.1.1): the rest of the body
// digest, the counter, the 0x80 marker, zeros, and the message length in bits
// as the block's last 8 bytes, big-endian.
constexpr std::size_t kDigestTailBytes = kFixedPrefixBytes - kSha256BlockBytes;  // 17
constexpr std::size_t kCounterOffset = kDigestTailBytes;
constexpr std::size_t kMarkerOffset = kCounterOffset + kPowCounterBytes;
constexpr std::size_t kLengthOffset = kSha256BlockBytes - 8;
constexpr std::uint64_t kAttemptBits = 8 * kPowAttemptBytes;
static_assert(kFixedPrefixBytes > kSha256BlockBytes && kMarkerOffset < kLengthOffset);

PowCounter solve_on_extensions(PowId id, const PowDigest& body_digest, std::uint32_t difficulty) {
  std::array<std::uint8_t, kSha256BlockBytes> block{};
  auto out = std::copy(kPowLabel.begin(), kPowLabel.end(), block.begin());
  out = std::copy(id.begin(), id.end(), out);
  std::copy_n(body_digest.begin(), kSha256BlockBytes - kPowLabelBytes - kPowIdBytes, out);
  Sha256State midstate = sha256_initial_state();
  sha256_block_on_extensions(midstate, block);

  block.fill(0);
  std::copy(body_digest.end() - kDigestTailBytes, body_digest.end(), block.begin());
  block[kMarkerOffset] = 0x80;
  for (std::size_t i = 0; i < 8; ++i) {
    block[kSha256BlockBytes - 1 - i] = static_cast<std::uint8_t>(kAttemptBits >> (8 * i));
  }
  static_assert(kLengthOffset + 8 == kSha256BlockBytes);

  // Most attempts are decided by the first word of the state alone.
  const std::uint32_t first_word_bits = std::min<std::uint32_t>(difficulty, 32);
  for (std::uint64_t c = 0;; ++c) {
    // One 8-byte store: a byte-wise one costs the block's load a stall.
    const std::uint64_t big_endian =
        std::endian::native == std::endian::little ? std::byteswap(c) : c;
    std::memcpy(block.data() + kCounterOffset, &big_endian, sizeof big_endian);
    Sha256State state = midstate;
    sha256_block_on_extensions(state, block);
    if (static_cast<std::uint32_t>(std::countl_zero(state[0])) < first_word_bits) continue;
    if (leading_zero_bits(sha256_digest_bytes(state)) >= difficulty) return counter_bytes(c);
  }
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

bool pow_engine_available(PowEngine engine) noexcept {
  return engine == PowEngine::Portable || sha256_extensions_available();
}

PowEngine best_pow_engine() noexcept {
  return sha256_extensions_available() ? PowEngine::ShaExtensions : PowEngine::Portable;
}

PowCounter solve_pow(PowId id, ByteView body, std::uint32_t difficulty) {
  return solve_pow_with(best_pow_engine(), id, body, difficulty);
}

PowCounter solve_pow_with(PowEngine engine, PowId id, ByteView body, std::uint32_t difficulty) {
  if (difficulty > kPowMaxDifficulty) stop("proof-of-work difficulty is at most 256");
  if (!pow_engine_available(engine)) stop("the processor lacks the SHA extensions");
  const PowDigest body_digest = body_sha256(body);
  if (engine == PowEngine::ShaExtensions) return solve_on_extensions(id, body_digest, difficulty);
  return solve_portable(id, body_digest, difficulty);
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
