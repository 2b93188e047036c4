// ML-DSA-65 (FIPS 204). Keys are kept as their 32-byte seed; signing expands
// the key from the seed and wipes it afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

namespace qv::pq::mldsa65 {

inline constexpr std::size_t kPublicKeyBytes = 1952;
inline constexpr std::size_t kSecretKeyBytes = 4032;
inline constexpr std::size_t kSignatureBytes = 3309;
inline constexpr std::size_t kSeedBytes = 32;
inline constexpr std::size_t kRandomBytes = 32;
inline constexpr std::size_t kMaxContextBytes = 255;
inline constexpr std::size_t kMuBytes = 64;

enum class Error : std::uint8_t {
  BadLength,       // a key or signature of the wrong size
  ContextTooLong,  // more than 255 context bytes
};

// ML-DSA.KeyGen_internal(xi) (FIPS 204, Algorithm 6); writes the public key.
void keygen(std::span<const std::uint8_t, kSeedBytes> seed,
            std::span<std::uint8_t, kPublicKeyBytes> pk) noexcept;

// The same, also writing the expanded secret key (for tests).
void keygen_expanded(std::span<const std::uint8_t, kSeedBytes> seed,
                     std::span<std::uint8_t, kPublicKeyBytes> pk,
                     std::span<std::uint8_t, kSecretKeyBytes> sk) noexcept;

// ML-DSA.Sign (Algorithm 2, pure form) with the caller's 32 bytes of
// randomness rnd (all zero gives the deterministic variant). The seed is
// length-checked here (BadLength) because keys arrive from storage as plain
// byte strings. Throws qv::Stop only if the rejection loop runs past its
// bound, which happens with probability below 2^-250.
std::expected<void, Error> sign(std::span<const std::uint8_t> seed,
                                std::span<const std::uint8_t> message,
                                std::span<const std::uint8_t> context,
                                std::span<const std::uint8_t, kRandomBytes> rnd,
                                std::span<std::uint8_t, kSignatureBytes> sig);

// ML-DSA.Sign_internal (Algorithm 7) on a precomputed mu = H(tr || M', 64),
// for callers (and test vectors) that hash the message themselves. Throws
// qv::Stop on the same bound as sign.
void sign_mu(std::span<const std::uint8_t, kSeedBytes> seed,
             std::span<const std::uint8_t, kMuBytes> mu,
             std::span<const std::uint8_t, kRandomBytes> rnd,
             std::span<std::uint8_t, kSignatureBytes> sig);

// ML-DSA.Verify (Algorithm 3, pure form). False for any fault, lengths included.
bool verify(std::span<const std::uint8_t> pk, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> context, std::span<const std::uint8_t> sig) noexcept;

}  // namespace qv::pq::mldsa65
