// ML-KEM-768 (FIPS 203). The stored form of a key pair is its 64-byte seed
// d || z; the expanded decapsulation key exists only inside these functions
// (or in a caller's wiping buffer) and is wiped after use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

namespace qv::pq::mlkem768 {

inline constexpr std::size_t kEncapsulationKeyBytes = 1184;
inline constexpr std::size_t kDecapsulationKeyBytes = 2400;
inline constexpr std::size_t kCiphertextBytes = 1088;
inline constexpr std::size_t kSharedSecretBytes = 32;
inline constexpr std::size_t kSeedBytes = 64;     // d || z
inline constexpr std::size_t kMessageBytes = 32;  // encapsulation randomness m

enum class Error : std::uint8_t {
  BadLength,            // a key or ciphertext of the wrong size
  BadEncapsulationKey,  // FIPS 203 7.2 modulus check failed
  BadDecapsulationKey,  // FIPS 203 7.3 hash check failed
};

// ML-KEM.KeyGen_internal(d, z) (FIPS 203, Algorithm 16); writes the
// encapsulation key only.
void keygen(std::span<const std::uint8_t, kSeedBytes> seed,
            std::span<std::uint8_t, kEncapsulationKeyBytes> ek) noexcept;

// The same, also writing the expanded decapsulation key (for tests and for
// callers that keep it in a wiping buffer).
void keygen_expanded(std::span<const std::uint8_t, kSeedBytes> seed,
                     std::span<std::uint8_t, kEncapsulationKeyBytes> ek,
                     std::span<std::uint8_t, kDecapsulationKeyBytes> dk) noexcept;

// FIPS 203 section 7.2 input check on an encapsulation key.
bool check_encapsulation_key(std::span<const std::uint8_t> ek) noexcept;

// ML-KEM.Encaps_internal(ek, m) (Algorithm 17) after the section 7.2 checks.
std::expected<void, Error> encapsulate(std::span<const std::uint8_t> ek,
                                       std::span<const std::uint8_t, kMessageBytes> m,
                                       std::span<std::uint8_t, kCiphertextBytes> ct,
                                       std::span<std::uint8_t, kSharedSecretBytes> ss) noexcept;

// Decapsulation with the key regenerated from its seed; implicit rejection.
// The seed is taken as a plain span so that a stored seed of the wrong size is
// a BadLength error rather than undefined behaviour at the call site.
std::expected<void, Error> decapsulate(std::span<const std::uint8_t> seed,
                                       std::span<const std::uint8_t> ct,
                                       std::span<std::uint8_t, kSharedSecretBytes> ss) noexcept;

// ML-KEM.Decaps (Algorithm 21) on an expanded key, after the section 7.3 checks.
std::expected<void, Error> decapsulate_expanded(
    std::span<const std::uint8_t> dk, std::span<const std::uint8_t> ct,
    std::span<std::uint8_t, kSharedSecretBytes> ss) noexcept;

}  // namespace qv::pq::mlkem768
