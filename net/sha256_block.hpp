// One SHA-256 compression (FIPS 180-4, section 6.2.2) on the processor's SHA
// extensions: the step that the proof of work repeats once per attempt. The
// caller keeps the padding and the message schedule's block layout; this
// file only turns one 64-byte block and a state into the next state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qv::net {

inline constexpr std::size_t kSha256BlockBytes = 64;
inline constexpr std::size_t kSha256StateWords = 8;

// The working hash value H0..H7 as numbers (not as digest bytes).
using Sha256State = std::array<std::uint32_t, kSha256StateWords>;
using Sha256Block = std::span<const std::uint8_t, kSha256BlockBytes>;

// The initial hash value H(0) (FIPS 180-4, section 5.3.3).
Sha256State sha256_initial_state() noexcept;

// Whether this processor runs sha256_block_on_extensions: the SHA extensions
// with the SSSE3 and SSE4.1 instructions that the state shuffles need.
bool sha256_extensions_available() noexcept;

// state <- the compression of block into state. Only when
// sha256_extensions_available(); anywhere else the instructions do not exist.
void sha256_block_on_extensions(Sha256State& state, Sha256Block block) noexcept;

// The digest bytes of a final state: each word big-endian (FIPS 180-4, 6.2.2
// step 4 and section 3.1).
std::array<std::uint8_t, 4 * kSha256StateWords> sha256_digest_bytes(
    const Sha256State& state) noexcept;

}  // namespace qv::net
