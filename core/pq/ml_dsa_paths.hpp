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

// Kernels written with AVX2 intrinsics, for the vector compilation only; the
// portable one sees these declarations but never calls them. Polynomials are
// 256 int32 coefficients, vectors and matrix rows back to back. Each gives
// exactly the values of the portable function of the same name.
void ntt_kernel(std::int32_t* a) noexcept;
void ntt_inverse_kernel(std::int32_t* a) noexcept;
void multiply_ntt_kernel(std::int32_t* out, const std::int32_t* a, const std::int32_t* b) noexcept;
void matrix_vector_ntt_kernel(std::int32_t* out, const std::int32_t* a,
                              const std::int32_t* v) noexcept;

// The parsing loop of RejNTTPoly (FIPS 204, Algorithm 30) on whole 24-byte
// groups of buf while a has room for 8 more values: appends the accepted
// values to a[j..], updates j and returns the bytes consumed, which the
// caller's scalar loop continues from.
std::size_t parse_ntt_poly_kernel(std::int32_t* a, std::size_t& j, const std::uint8_t* buf,
                                  std::size_t length) noexcept;

// The same for RejBoundedPoly (Algorithm 31) with eta = 4, 4 bytes (8
// nibbles) at a time. The values are secret; which nibbles are rejected is
// declassified, as in the portable loop.
std::size_t parse_bounded_poly_kernel(std::int32_t* a, std::size_t& j, const std::uint8_t* buf,
                                      std::size_t length) noexcept;

// The swap of SampleInBall (Algorithm 29) over all 256 byte coefficients:
// coeffs[j] = sign, returning the old coeffs[j]; j stays secret.
std::uint8_t ball_swap_kernel(std::uint8_t* coeffs, std::uint8_t j, std::uint8_t sign) noexcept;

}  // namespace qv::pq::mldsa65::avx2
