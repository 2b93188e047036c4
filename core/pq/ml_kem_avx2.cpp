// ML-KEM-768 on the vector path: the algorithms of ml_kem_algorithms.inc
// compiled for AVX2 and BMI2, with the four-way Keccak for the matrix and the
// noise. Every standard header is included before the target changes, so
// that no inline function shared with the portable code is compiled for it.
#include <immintrin.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <bit>
#include <type_traits>
#include <utility>

#include "core/pq/avx2_target.hpp"
#include "core/pq/ct.hpp"
#include "core/pq/keccak.hpp"
#include "core/pq/keccak_x4.hpp"
#include "core/pq/ml_kem_paths.hpp"

QV_PQ_BEGIN_AVX2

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

// barrett_reduce on 16 lanes. (a v + 2^25) >> 26 equals
// ((a v >> 16) + 2^9) >> 10, and the high half of the product fits int16.
__m256i barrett_reduce16(__m256i a) noexcept {
  constexpr std::int16_t kV = ((std::int32_t{1} << 26) + kQ / 2) / kQ;
  const __m256i t = _mm256_srai_epi16(
      _mm256_add_epi16(_mm256_mulhi_epi16(a, _mm256_set1_epi16(kV)), _mm256_set1_epi16(1 << 9)),
      10);
  return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, _mm256_set1_epi16(kQ)));
}

// The twiddle of each coefficient position in the layers whose butterflies
// lie inside one register (distances 8, 4 and 2), in the order in which the
// portable loops take them from kZetas: forward from index 1 upwards,
// inverse from index 127 downwards.
struct InRegisterZetas {
  std::array<std::int16_t, kN> forward;
  std::array<std::int16_t, kN> inverse;
};

constexpr InRegisterZetas make_in_register_zetas(std::size_t len) {
  InRegisterZetas z{};
  for (std::size_t p = 0; p < kN; ++p) {
    const std::size_t block = p / (2 * len);
    z.forward[p] = kZetas[kN / 2 / len + block];
    z.inverse[p] = kZetas[kN / len - 1 - block];
  }
  return z;
}

constexpr std::array<InRegisterZetas, 3> kInRegisterZetas = {
    make_in_register_zetas(8), make_in_register_zetas(4), make_in_register_zetas(2)};

template <std::size_t Len>
constexpr std::size_t kZetaTable = Len == 8   ? 0
                                   : Len == 4 ? 1
                                              : 2;

// Where the low and the high element of each butterfly sit in a register of
// 16 coefficients, for distances 8, 4 and 2: low_elements and high_elements
// gather them (each twice), kHighLanes (in 32-bit lanes) picks the lanes
// that keep the high element's new value.
template <std::size_t Len>
__m256i low_elements(__m256i a) noexcept {
  if constexpr (Len == 8) return _mm256_permute2x128_si256(a, a, 0x00);
  if constexpr (Len == 4) return _mm256_shuffle_epi32(a, 0x44);  // 0 1 0 1
  if constexpr (Len == 2) return _mm256_shuffle_epi32(a, 0xA0);  // 0 0 2 2
}

template <std::size_t Len>
__m256i high_elements(__m256i a) noexcept {
  if constexpr (Len == 8) return _mm256_permute2x128_si256(a, a, 0x11);
  if constexpr (Len == 4) return _mm256_shuffle_epi32(a, 0xEE);  // 2 3 2 3
  if constexpr (Len == 2) return _mm256_shuffle_epi32(a, 0xF5);  // 1 1 3 3
}

template <std::size_t Len>
constexpr int kHighLanes = Len == 8   ? 0xF0
                           : Len == 4 ? 0xCC
                                      : 0xAA;

template <std::size_t Len>
void ntt_layer_across(std::int16_t* f, std::size_t& i) noexcept {
  for (std::size_t start = 0; start < kN; start += 2 * Len) {
    const __m256i zeta = _mm256_set1_epi16(kZetas[i++]);
    for (std::size_t j = start; j < start + Len; j += kLanes16) {
      const __m256i lo = load(f + j);
      const __m256i t = fqmul16(zeta, load(f + j + Len));
      store(f + j + Len, _mm256_sub_epi16(lo, t));
      store(f + j, _mm256_add_epi16(lo, t));
    }
  }
}

template <std::size_t Len>
void ntt_layer_within(std::int16_t* f) noexcept {
  const auto& zetas = kInRegisterZetas[kZetaTable<Len>].forward;
  for (std::size_t j = 0; j < kN; j += kLanes16) {
    const __m256i v = load(f + j);
    const __m256i lo = low_elements<Len>(v);
    const __m256i t = fqmul16(load(&zetas[j]), high_elements<Len>(v));
    store(f + j,
          _mm256_blend_epi32(_mm256_add_epi16(lo, t), _mm256_sub_epi16(lo, t), kHighLanes<Len>));
  }
}

template <std::size_t Len>
void ntt_inverse_layer_across(std::int16_t* f, std::size_t& i) noexcept {
  for (std::size_t start = 0; start < kN; start += 2 * Len) {
    const __m256i zeta = _mm256_set1_epi16(kZetas[i--]);
    for (std::size_t j = start; j < start + Len; j += kLanes16) {
      const __m256i lo = load(f + j);
      const __m256i hi = load(f + j + Len);
      store(f + j, barrett_reduce16(_mm256_add_epi16(lo, hi)));
      store(f + j + Len, fqmul16(zeta, _mm256_sub_epi16(hi, lo)));
    }
  }
}

template <std::size_t Len>
void ntt_inverse_layer_within(std::int16_t* f) noexcept {
  const auto& zetas = kInRegisterZetas[kZetaTable<Len>].inverse;
  for (std::size_t j = 0; j < kN; j += kLanes16) {
    const __m256i v = load(f + j);
    const __m256i lo = low_elements<Len>(v);
    const __m256i hi = high_elements<Len>(v);
    const __m256i sum = barrett_reduce16(_mm256_add_epi16(lo, hi));
    const __m256i diff = fqmul16(load(&zetas[j]), _mm256_sub_epi16(hi, lo));
    store(f + j, _mm256_blend_epi32(sum, diff, kHighLanes<Len>));
  }
}

// gamma_i in the odd position of pair i, zero in the even one.
constexpr std::array<std::int16_t, kN> kGammaPairs = [] {
  std::array<std::int16_t, kN> t{};
  for (std::size_t i = 0; i < kN / 2; ++i) t[2 * i + 1] = kGammas[i];
  return t;
}();

// Shuffle controls that move the 16-bit lanes selected by an 8-bit mask to
// the front, in order.
constexpr std::array<std::array<std::uint8_t, 16>, 256> kCompactLanes = [] {
  std::array<std::array<std::uint8_t, 16>, 256> t{};
  for (std::size_t mask = 0; mask < 256; ++mask) {
    t[mask].fill(0x80);
    std::size_t at = 0;
    for (std::size_t lane = 0; lane < 8; ++lane) {
      if ((mask >> lane & 1) == 0) continue;
      t[mask][2 * at] = static_cast<std::uint8_t>(2 * lane);
      t[mask][2 * at + 1] = static_cast<std::uint8_t>(2 * lane + 1);
      ++at;
    }
  }
  return t;
}();

// For 16-bit lane k of each 128-bit half, the two bytes holding candidate k:
// bytes 3(k/2) + (k%2) and the next, from byte 0 of the group in the low
// half and from byte 4 in the high half (which starts at the group's byte 8).
constexpr std::array<std::uint8_t, 32> kCandidateBytes = [] {
  std::array<std::uint8_t, 32> t{};
  for (std::size_t half = 0; half < 2; ++half) {
    for (std::size_t k = 0; k < 8; ++k) {
      const auto lo = static_cast<std::uint8_t>(4 * half + 3 * (k / 2) + k % 2);
      t[16 * half + 2 * k] = lo;
      t[16 * half + 2 * k + 1] = static_cast<std::uint8_t>(lo + 1);
    }
  }
  return t;
}();

}  // namespace

void ntt_kernel(std::int16_t* f) noexcept {
  std::size_t i = 1;
  ntt_layer_across<128>(f, i);
  ntt_layer_across<64>(f, i);
  ntt_layer_across<32>(f, i);
  ntt_layer_across<16>(f, i);
  ntt_layer_within<8>(f);
  ntt_layer_within<4>(f);
  ntt_layer_within<2>(f);
  for (std::size_t j = 0; j < kN; j += kLanes16) store(f + j, barrett_reduce16(load(f + j)));
}

void ntt_inverse_kernel(std::int16_t* f) noexcept {
  ntt_inverse_layer_within<2>(f);
  ntt_inverse_layer_within<4>(f);
  ntt_inverse_layer_within<8>(f);
  std::size_t i = 15;
  ntt_inverse_layer_across<16>(f, i);
  ntt_inverse_layer_across<32>(f, i);
  ntt_inverse_layer_across<64>(f, i);
  ntt_inverse_layer_across<128>(f, i);
  const __m256i scale = _mm256_set1_epi16(kInvNttScale);
  for (std::size_t j = 0; j < kN; j += kLanes16) store(f + j, fqmul16(load(f + j), scale));
}

void canonicalize_kernel(std::int16_t* f) noexcept {
  const __m256i q = _mm256_set1_epi16(kQ);
  for (std::size_t j = 0; j < kN; j += kLanes16) {
    const __m256i r = barrett_reduce16(load(f + j));
    store(f + j, _mm256_add_epi16(r, _mm256_and_si256(_mm256_srai_epi16(r, 15), q)));
  }
}

// Eight values at a time in 32-bit lanes; the multiply by the reciprocal
// needs 64 bits, so even and odd lanes go through _mm256_mul_epu32 apart.
void compress_kernel(std::uint16_t* out, const std::int16_t* f, unsigned d) noexcept {
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(d));
  const __m256i half_q = _mm256_set1_epi32((kQ - 1) / 2);
  const __m256i factor = _mm256_set1_epi64x(static_cast<std::int64_t>(kCompressFactor));
  const __m256i mask = _mm256_set1_epi32((1 << d) - 1);
  const auto compress8 = [&](__m128i x16) {
    const __m256i n = _mm256_add_epi32(_mm256_sll_epi32(_mm256_cvtepi16_epi32(x16), shift), half_q);
    const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(n, factor), kCompressShift);
    const __m256i odd =
        _mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(n, 32), factor), kCompressShift);
    return _mm256_and_si256(_mm256_or_si256(even, _mm256_slli_epi64(odd, 32)), mask);
  };
  for (std::size_t j = 0; j < kN; j += kLanes16) {
    const __m256i x = load(f + j);
    const __m256i low = compress8(_mm256_castsi256_si128(x));
    const __m256i high = compress8(_mm256_extracti128_si256(x, 1));
    // packus interleaves the halves per 128-bit lane; the permute restores order.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(low, high), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), packed);
  }
}

// 16 coefficients fill 24 bytes: pairs become 24-bit values in 32-bit
// lanes, each half's four lanes lose their top bytes, and the two halves'
// 12 bytes are moved together.
void encode12_kernel(std::uint8_t* out, const std::int16_t* f) noexcept {
  constexpr std::size_t kGroupBytes = 24;
  const __m256i low12 = _mm256_set1_epi32(0xFFF);
  const __m256i high12 = _mm256_set1_epi32(0xFFF000);
  const __m256i squeeze = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                                           0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  for (std::size_t j = 0; j < kN; j += kLanes16) {
    const __m256i x = load(f + j);
    const __m256i pairs = _mm256_or_si256(_mm256_and_si256(x, low12),
                                          _mm256_and_si256(_mm256_srli_epi32(x, 4), high12));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(pairs, squeeze), join);
    std::uint8_t* at = out + j / kLanes16 * kGroupBytes;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(at + 16), _mm256_extracti128_si256(bytes, 1));
  }
}

// 24 bytes give 16 values, spread as in parse_uniform_kernel. The last group
// is read from a load that ends with the polynomial, 8 bytes further back.
bool decode12_kernel(std::int16_t* f, const std::uint8_t* in) noexcept {
  constexpr std::size_t kGroupBytes = 24;
  const __m256i q = _mm256_set1_epi16(kQ);
  const __m256i q_minus_1 = _mm256_set1_epi16(kQ - 1);
  const __m256i low12 = _mm256_set1_epi16(0x0FFF);
  const __m256i spread =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kCandidateBytes.data()));
  __m256i too_big = _mm256_setzero_si256();
  for (std::size_t j = 0; j < kN; j += kLanes16) {
    const std::size_t at = j / kLanes16 * kGroupBytes;
    __m256i raw;
    if (at + 32 <= kPolyBytes) {
      // Quadwords 0, 1 | 1, 2: bytes 0-15 in the low half, 8-23 in the high.
      raw = _mm256_permute4x64_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + at)),
                                     0x94);
    } else {
      // Quadwords 1, 2 | 2, 3 of the load 8 bytes earlier.
      raw = _mm256_permute4x64_epi64(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + at - 8)), 0xE9);
    }
    const __m256i pairs = _mm256_shuffle_epi8(raw, spread);
    const __m256i d =
        _mm256_blend_epi16(_mm256_and_si256(pairs, low12), _mm256_srli_epi16(pairs, 4), 0xAA);
    too_big = _mm256_or_si256(too_big, _mm256_cmpgt_epi16(d, q_minus_1));
    // reduce12: d - q, plus q again where that went negative.
    const __m256i t = _mm256_sub_epi16(d, q);
    store(f + j, _mm256_add_epi16(t, _mm256_and_si256(_mm256_srai_epi16(t, 15), q)));
  }
  return _mm256_testz_si256(too_big, too_big) != 0;
}

// 24 bytes give 16 candidates. The loads read 32 bytes, so the loop stops 8
// bytes short of the end. Branches and table indices depend only on the XOF
// output, which is public.
std::size_t parse_uniform_kernel(std::int16_t* a, std::size_t& n, const std::uint8_t* buf,
                                 std::size_t length) noexcept {
  constexpr std::size_t kGroup = 24;
  constexpr std::size_t kCandidates = 16;
  const __m256i q = _mm256_set1_epi16(kQ);
  const __m256i low12 = _mm256_set1_epi16(0x0FFF);
  const __m256i spread =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kCandidateBytes.data()));
  std::size_t at = 0;
  for (; at + 32 <= length && n + kCandidates <= kN; at += kGroup) {
    const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + at));
    // Quadwords 0, 1 | 1, 2: bytes 0-15 in the low half, 8-23 in the high.
    const __m256i pairs = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(raw, 0x94), spread);
    const __m256i d =
        _mm256_blend_epi16(_mm256_and_si256(pairs, low12), _mm256_srli_epi16(pairs, 4), 0xAA);
    const auto accept = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi16(q, d)));
    const std::uint32_t bits = _pext_u32(accept, 0x55555555u);
    const std::uint32_t low_bits = bits & 0xFF;
    const std::uint32_t high_bits = bits >> 8;
    const __m128i low = _mm_shuffle_epi8(
        _mm256_castsi256_si128(d),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kCompactLanes[low_bits].data())));
    const __m128i high = _mm_shuffle_epi8(
        _mm256_extracti128_si256(d, 1),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kCompactLanes[high_bits].data())));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(a + n), low);
    n += static_cast<std::size_t>(std::popcount(low_bits));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(a + n), high);
    n += static_cast<std::size_t>(std::popcount(high_bits));
  }
  return at;
}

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

QV_PQ_END_AVX2
