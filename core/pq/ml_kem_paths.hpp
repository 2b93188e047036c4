// The two compilations of ml_kem_algorithms.inc, one per code path, behind
// the public functions of ml_kem.hpp, which choose between them.
#pragma once

#include <cstdint>

#include "core/pq/ml_kem.hpp"

namespace qv::pq::mlkem768::avx2 {

void keygen(std::span<const std::uint8_t, kSeedBytes> seed,
            std::span<std::uint8_t, kEncapsulationKeyBytes> ek) noexcept;
void keygen_expanded(std::span<const std::uint8_t, kSeedBytes> seed,
                     std::span<std::uint8_t, kEncapsulationKeyBytes> ek,
                     std::span<std::uint8_t, kDecapsulationKeyBytes> dk) noexcept;
std::expected<void, Error> encapsulate(std::span<const std::uint8_t> ek,
                                       std::span<const std::uint8_t, kMessageBytes> m,
                                       std::span<std::uint8_t, kCiphertextBytes> ct,
                                       std::span<std::uint8_t, kSharedSecretBytes> ss) noexcept;
std::expected<void, Error> decapsulate(std::span<const std::uint8_t> seed,
                                       std::span<const std::uint8_t> ct,
                                       std::span<std::uint8_t, kSharedSecretBytes> ss) noexcept;
std::expected<void, Error> decapsulate_expanded(
    std::span<const std::uint8_t> dk, std::span<const std::uint8_t> ct,
    std::span<std::uint8_t, kSharedSecretBytes> ss) noexcept;

// Kernels written with AVX2 intrinsics, for the vector compilation only; the
// portable one sees these declarations but never calls them. Polynomials are
// 256 int16 coefficients, vectors k of them back to back.

// MultiplyNTTs (FIPS 203, Algorithm 11) summed over a vector, times R^-1: the
// same values as the portable multiply_ntts_sum.
void multiply_ntts_sum_kernel(std::int16_t* h, const std::int16_t* f,
                              const std::int16_t* g) noexcept;

// NTT and NTT^-1 as the portable ntt() and ntt_inverse(), value for value.
void ntt_kernel(std::int16_t* f) noexcept;
void ntt_inverse_kernel(std::int16_t* f) noexcept;

// ByteEncode_12 of coefficients in [0, q), as encode12().
void encode12_kernel(std::uint8_t* out, const std::int16_t* f) noexcept;

// ByteDecode_12 with each value reduced mod q, as decode12(); also returns
// whether every 12-bit value was already below q (the modulus check), found
// without a branch, so that it may run on secret bytes too.
bool decode12_kernel(std::int16_t* f, const std::uint8_t* in) noexcept;

// The representatives in [0, q) of any 256 int16 values, as canonicalize().
void canonicalize_kernel(std::int16_t* f) noexcept;

// Compress_d (FIPS 203, 4.2.1) of 256 coefficients in [0, q), d <= 11.
void compress_kernel(std::uint16_t* out, const std::int16_t* f, unsigned d) noexcept;

// The parsing loop of SampleNTT (FIPS 203, Algorithm 7) on whole 24-byte
// groups of buf while a has room for 16 more values: appends the accepted
// values to a[n..], updates n and returns the bytes consumed, which the
// caller's scalar loop continues from.
std::size_t parse_uniform_kernel(std::int16_t* a, std::size_t& n, const std::uint8_t* buf,
                                 std::size_t length) noexcept;

}  // namespace qv::pq::mlkem768::avx2
