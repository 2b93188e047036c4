// The two compilations of ml_dsa_algorithms.inc, one per code path, behind
// the public functions of ml_dsa.hpp, which choose between them.
#pragma once

#include <cstdint>

#include "core/pq/ml_dsa.hpp"

namespace qv::pq::mldsa65::avx2 {

void keygen(std::span<const std::uint8_t, kSeedBytes> seed,
            std::span<std::uint8_t, kPublicKeyBytes> pk) noexcept;
void keygen_expanded(std::span<const std::uint8_t, kSeedBytes> seed,
                     std::span<std::uint8_t, kPublicKeyBytes> pk,
                     std::span<std::uint8_t, kSecretKeyBytes> sk) noexcept;
std::expected<void, Error> sign(std::span<const std::uint8_t> seed,
                                std::span<const std::uint8_t> message,
                                std::span<const std::uint8_t> context,
                                std::span<const std::uint8_t, kRandomBytes> rnd,
                                std::span<std::uint8_t, kSignatureBytes> sig);
void sign_mu(std::span<const std::uint8_t, kSeedBytes> seed,
             std::span<const std::uint8_t, kMuBytes> mu,
             std::span<const std::uint8_t, kRandomBytes> rnd,
             std::span<std::uint8_t, kSignatureBytes> sig);
bool verify(std::span<const std::uint8_t> pk, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> context, std::span<const std::uint8_t> sig) noexcept;

}  // namespace qv::pq::mldsa65::avx2
