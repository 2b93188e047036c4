// ML-KEM-768 on the vector path: the algorithms of ml_kem_algorithms.inc
// compiled for AVX2 and BMI2, with the four-way Keccak for the matrix and the
// noise. Every standard header is included before the target changes, so
// that no inline function shared with the portable code is compiled for it.
#include <immintrin.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>

#include "core/pq/ct.hpp"
#include "core/pq/keccak.hpp"
#include "core/pq/keccak_x4.hpp"
#include "core/pq/ml_kem_paths.hpp"

#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2")

namespace qv::pq::mlkem768::avx2 {
constexpr bool kVectorUnits = true;
#include "core/pq/ml_kem_algorithms.inc"

namespace {

// 16 coefficients of int16 per register.
constexpr std::size_t kLanes16 = 16;

__m256i load(const std::int16_t* p) noexcept {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

void store(std::int16_t* p, __m256i v) noexcept {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// fqmul on 16 lanes: the same low and high halves as the scalar version.
__m256i fqmul16(__m256i a, __m256i b) noexcept {
  const __m256i q = _mm256_set1_epi16(kQ);
  const __m256i q_inv = _mm256_set1_epi16(static_cast<std::int16_t>(kQInvModR));
  const __m256i lo = _mm256_mullo_epi16(a, b);
  const __m256i hi = _mm256_mulhi_epi16(a, b);
  const __m256i t = _mm256_mullo_epi16(lo, q_inv);
  return _mm256_sub_epi16(hi, _mm256_mulhi_epi16(t, q));
}

// montgomery_reduce on 8 lanes of int32.
__m256i montgomery_reduce8(__m256i a) noexcept {
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i q_inv = _mm256_set1_epi32(static_cast<std::int32_t>(kQInvModR));
  const __m256i t = _mm256_srai_epi32(_mm256_slli_epi32(_mm256_mullo_epi32(a, q_inv), 16), 16);
  return _mm256_srai_epi32(_mm256_sub_epi32(a, _mm256_mullo_epi32(t, q)), 16);
}

// gamma_i in the odd position of pair i, zero in the even one.
constexpr std::array<std::int16_t, kN> kGammaPairs = [] {
  std::array<std::int16_t, kN> t{};
  for (std::size_t i = 0; i < kN / 2; ++i) t[2 * i + 1] = kGammas[i];
  return t;
}();

}  // namespace

// Each 32-bit lane holds one pair (a0, a1). With x = (a0, fqmul(a1, b1)) and
// y = (b0, gamma), one multiply-add gives a0 b0 + a1 b1 gamma; with b's
// halves swapped it gives a0 b1 + a1 b0. The sums stay below q * 2^15 as in
// the portable code.
void multiply_ntts_sum_kernel(std::int16_t* h, const std::int16_t* f,
                              const std::int16_t* g) noexcept {
  constexpr int kOddLanes = 0xAA;
  for (std::size_t i = 0; i < kN; i += kLanes16) {
    const __m256i gamma = load(&kGammaPairs[i]);
    __m256i c0 = _mm256_setzero_si256();
    __m256i c1 = _mm256_setzero_si256();
    for (std::size_t j = 0; j < kK; ++j) {
      const __m256i a = load(f + j * kN + i);
      const __m256i b = load(g + j * kN + i);
      const __m256i x = _mm256_blend_epi16(a, fqmul16(a, b), kOddLanes);
      const __m256i y = _mm256_blend_epi16(b, gamma, kOddLanes);
      const __m256i b_swapped = _mm256_or_si256(_mm256_slli_epi32(b, 16), _mm256_srli_epi32(b, 16));
      c0 = _mm256_add_epi32(c0, _mm256_madd_epi16(x, y));
      c1 = _mm256_add_epi32(c1, _mm256_madd_epi16(a, b_swapped));
    }
    const __m256i r0 = montgomery_reduce8(c0);
    const __m256i r1 = montgomery_reduce8(c1);
    store(h + i, _mm256_blend_epi16(r0, _mm256_slli_epi32(r1, 16), kOddLanes));
  }
}

}  // namespace qv::pq::mlkem768::avx2

#pragma GCC pop_options
