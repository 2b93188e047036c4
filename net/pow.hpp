// Proof of work for the two requests that store data on the mailbox server
// (a delivery and a directory publication). The proof binds the work to the
// target id and to the exact request body:
//
//   attempt(c) = SHA-256(label(17) || id(32) || SHA-256(body)(32) || c as u64 BE(8))
//
// and the counter is the smallest c whose attempt digest starts with at least
// `difficulty` zero bits. It travels in the "x-pow" header as 16 lower-case
// hexadecimal digits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/secret.hpp"

namespace qv::net {

inline constexpr std::size_t kPowIdBytes = 32;
inline constexpr std::size_t kPowCounterBytes = 8;
inline constexpr std::size_t kPowDigestBytes = 32;
inline constexpr std::size_t kPowAttemptBytes = 89;  // label, id, body digest, counter
inline constexpr std::size_t kPowHeaderChars = 2 * kPowCounterBytes;
// What the mailbox client pays for every write, and what the server asks.
inline constexpr std::uint32_t kPowDifficulty = 16;
// A SHA-256 digest has no more zero bits than this.
inline constexpr std::uint32_t kPowMaxDifficulty = 8 * kPowDigestBytes;

inline constexpr char kPowHeader[] = "x-pow";

using PowId = std::span<const std::uint8_t, kPowIdBytes>;
// The counter as its 8 big-endian bytes.
using PowCounter = std::array<std::uint8_t, kPowCounterBytes>;
using PowDigest = std::array<std::uint8_t, kPowDigestBytes>;

// Leading zero bits of a digest, most significant bit of byte 0 first; 256
// for an all-zero digest.
std::uint32_t leading_zero_bits(std::span<const std::uint8_t, kPowDigestBytes> digest) noexcept;

// The digest of one attempt, for checks and tests; the search does not use it.
PowDigest pow_attempt_digest(PowId id, ByteView body, const PowCounter& counter);

// How each attempt's block is compressed. Both give the same counters; the
// processor's SHA extensions take a fraction of the time where present.
enum class PowEngine : std::uint8_t {
  Portable,       // libsodium's SHA-256, on any processor
  ShaExtensions,  // sha256_block.hpp, only where the processor has them
};

bool pow_engine_available(PowEngine engine) noexcept;
// The engine that solve_pow uses: the SHA extensions when available.
PowEngine best_pow_engine() noexcept;

// The smallest counter that meets the difficulty. Never fails; a difficulty
// above 256 can never be met and stops with a fixed message instead of
// searching forever.
PowCounter solve_pow(PowId id, ByteView body, std::uint32_t difficulty);
// The same on a chosen engine, which must be available (a stop otherwise);
// tests and benchmarks force the portable one with it.
PowCounter solve_pow_with(PowEngine engine, PowId id, ByteView body, std::uint32_t difficulty);

// The server's side: whether the counter meets the difficulty for this id and
// body. It need not be the smallest such counter.
bool check_pow(PowId id, ByteView body, const PowCounter& counter, std::uint32_t difficulty);

// The "x-pow" header value and its strict reading (exactly 16 lower-case
// hexadecimal digits).
std::string pow_header_value(const PowCounter& counter);
std::optional<PowCounter> parse_pow_header(std::string_view text);

}  // namespace qv::net
