// ML-DSA-65 on the vector path: the algorithms of ml_dsa_algorithms.inc
// compiled for AVX2 and BMI2, with the four-way Keccak for the expansions.
// Every standard header is included before the target changes, so that no
// inline function shared with the portable code is compiled for it.
#include <immintrin.h>
#include <sodium.h>

#include <array>
#include <bit>
#include <cstring>

#include "core/pq/avx2_target.hpp"
#include "core/pq/ct.hpp"
#include "core/pq/keccak.hpp"
#include "core/pq/keccak_x4.hpp"
#include "core/pq/ml_dsa_paths.hpp"
#include "core/stop.hpp"

QV_PQ_BEGIN_AVX2

namespace qv::pq::mldsa65::avx2 {
constexpr bool kVectorUnits = true;
#include "core/pq/ml_dsa_algorithms.inc"

namespace {

// 8 coefficients of int32 per register.
constexpr std::size_t kLanes32 = 8;

__m256i load(const std::int32_t* p) noexcept {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

void store(std::int32_t* p, __m256i v) noexcept {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// montgomery_reduce on the 64-bit products in the even 32-bit lanes' places:
// the result sits in the odd (upper) half of each 64-bit lane.
__m256i montgomery_reduce_high(__m256i product) noexcept {
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i q_inv = _mm256_set1_epi32(static_cast<std::int32_t>(kQInv));
  // _mm256_mul_epi32 reads the low 32 bits of each 64-bit lane, signed: the
  // low half of t below is (low half of product) * q^-1, as in the scalar code.
  const __m256i t = _mm256_mul_epi32(product, q_inv);
  return _mm256_sub_epi64(product, _mm256_mul_epi32(t, q));
}

// mont_mul on 8 lanes: the even lanes' products and the odd lanes' (moved
// down) reduced separately, then merged.
__m256i mont_mul8(__m256i a, __m256i b) noexcept {
  const __m256i even = montgomery_reduce_high(_mm256_mul_epi32(a, b));
  const __m256i odd =
      montgomery_reduce_high(_mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32)));
  return _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA);
}

// z * q^-1 mod 2^32, so that a product by the constant z needs no multiply
// of the product's low half by q^-1 (Montgomery multiplication with a
// precomputed constant): the same t, one step earlier.
constexpr std::int32_t times_q_inv(std::int32_t z) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(z) * kQInv);
}

// mont_mul8 for a factor known with its z * q^-1: the same values.
__m256i mont_mul8_const(__m256i a, __m256i z, __m256i z_q_inv) noexcept {
  const __m256i q = _mm256_set1_epi32(kQ);
  constexpr int kOddDown = 0xF5;  // lanes 1 1 3 3: odd lanes in the even slots
  const __m256i a_odd = _mm256_shuffle_epi32(a, kOddDown);
  const __m256i even =
      _mm256_sub_epi64(_mm256_mul_epi32(a, z), _mm256_mul_epi32(_mm256_mul_epi32(a, z_q_inv), q));
  const __m256i odd = _mm256_sub_epi64(
      _mm256_mul_epi32(a_odd, _mm256_shuffle_epi32(z, kOddDown)),
      _mm256_mul_epi32(_mm256_mul_epi32(a_odd, _mm256_shuffle_epi32(z_q_inv, kOddDown)), q));
  return _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA);
}

// The twiddle of each coefficient position in the layers whose butterflies
// lie inside one register (distances 4, 2 and 1), forward and inverse, in
// the order the portable loops take them from kZetas.
struct InRegisterZetas {
  std::array<std::int32_t, kN> forward;
  std::array<std::int32_t, kN> forward_q_inv;
  std::array<std::int32_t, kN> inverse;
  std::array<std::int32_t, kN> inverse_q_inv;
};

constexpr InRegisterZetas make_in_register_zetas(std::size_t len) {
  InRegisterZetas z{};
  for (std::size_t p = 0; p < kN; ++p) {
    const std::size_t block = p / (2 * len);
    z.forward[p] = kZetas[kN / 2 / len + block];
    z.inverse[p] = -kZetas[kN / len - 1 - block];
    z.forward_q_inv[p] = times_q_inv(z.forward[p]);
    z.inverse_q_inv[p] = times_q_inv(z.inverse[p]);
  }
  return z;
}

constexpr std::array<InRegisterZetas, 3> kInRegisterZetas = {
    make_in_register_zetas(4), make_in_register_zetas(2), make_in_register_zetas(1)};

// Where the low and the high element of each butterfly sit in a register of
// 8 coefficients, for distances 4, 2 and 1: low_elements and high_elements
// gather them (each twice), kHighLanes picks the lanes that keep the high
// element's new value.
template <std::size_t Len>
__m256i low_elements(__m256i a) noexcept {
  if constexpr (Len == 4) return _mm256_permute2x128_si256(a, a, 0x00);
  if constexpr (Len == 2) return _mm256_shuffle_epi32(a, 0x44);  // 0 1 0 1
  if constexpr (Len == 1) return _mm256_shuffle_epi32(a, 0xA0);  // 0 0 2 2
}

template <std::size_t Len>
__m256i high_elements(__m256i a) noexcept {
  if constexpr (Len == 4) return _mm256_permute2x128_si256(a, a, 0x11);
  if constexpr (Len == 2) return _mm256_shuffle_epi32(a, 0xEE);  // 2 3 2 3
  if constexpr (Len == 1) return _mm256_shuffle_epi32(a, 0xF5);  // 1 1 3 3
}

template <std::size_t Len>
constexpr int kHighLanes = Len == 4   ? 0xF0
                           : Len == 2 ? 0xCC
                                      : 0xAA;

template <std::size_t Len>
constexpr std::size_t zeta_table() {
  return Len == 4 ? 0 : Len == 2 ? 1 : 2;
}

// One forward layer with butterflies across registers (Len >= 8).
template <std::size_t Len>
void ntt_layer_across(std::int32_t* a, std::size_t& m) noexcept {
  for (std::size_t start = 0; start < kN; start += 2 * Len) {
    const std::int32_t zeta = kZetas[++m];
    const __m256i z = _mm256_set1_epi32(zeta);
    const __m256i z_q_inv = _mm256_set1_epi32(times_q_inv(zeta));
    for (std::size_t j = start; j < start + Len; j += kLanes32) {
      const __m256i lo = load(a + j);
      const __m256i t = mont_mul8_const(load(a + j + Len), z, z_q_inv);
      store(a + j + Len, _mm256_sub_epi32(lo, t));
      store(a + j, _mm256_add_epi32(lo, t));
    }
  }
}

// One forward layer with butterflies inside each register (Len < 8).
template <std::size_t Len>
void ntt_layer_within(std::int32_t* a) noexcept {
  const auto& zetas = kInRegisterZetas[zeta_table<Len>()];
  for (std::size_t j = 0; j < kN; j += kLanes32) {
    const __m256i v = load(a + j);
    const __m256i lo = low_elements<Len>(v);
    const __m256i t = mont_mul8_const(high_elements<Len>(v), load(&zetas.forward[j]),
                                      load(&zetas.forward_q_inv[j]));
    store(a + j,
          _mm256_blend_epi32(_mm256_add_epi32(lo, t), _mm256_sub_epi32(lo, t), kHighLanes<Len>));
  }
}

template <std::size_t Len>
void ntt_inverse_layer_across(std::int32_t* a, std::size_t& m) noexcept {
  for (std::size_t start = 0; start < kN; start += 2 * Len) {
    const std::int32_t zeta = -kZetas[--m];
    const __m256i z = _mm256_set1_epi32(zeta);
    const __m256i z_q_inv = _mm256_set1_epi32(times_q_inv(zeta));
    for (std::size_t j = start; j < start + Len; j += kLanes32) {
      const __m256i lo = load(a + j);
      const __m256i hi = load(a + j + Len);
      store(a + j, _mm256_add_epi32(lo, hi));
      store(a + j + Len, mont_mul8_const(_mm256_sub_epi32(lo, hi), z, z_q_inv));
    }
  }
}

template <std::size_t Len>
void ntt_inverse_layer_within(std::int32_t* a) noexcept {
  const auto& zetas = kInRegisterZetas[zeta_table<Len>()];
  for (std::size_t j = 0; j < kN; j += kLanes32) {
    const __m256i v = load(a + j);
    const __m256i lo = low_elements<Len>(v);
    const __m256i hi = high_elements<Len>(v);
    const __m256i diff = mont_mul8_const(_mm256_sub_epi32(lo, hi), load(&zetas.inverse[j]),
                                         load(&zetas.inverse_q_inv[j]));
    store(a + j, _mm256_blend_epi32(_mm256_add_epi32(lo, hi), diff, kHighLanes<Len>));
  }
}

// For each 8-bit mask, the 32-bit lanes it selects, in order, then zeros.
constexpr std::array<std::array<std::uint8_t, 8>, 256> kCompactLanes = [] {
  std::array<std::array<std::uint8_t, 8>, 256> t{};
  for (std::size_t mask = 0; mask < 256; ++mask) {
    std::size_t at = 0;
    for (std::size_t lane = 0; lane < 8; ++lane) {
      if ((mask >> lane & 1) != 0) t[mask][at++] = static_cast<std::uint8_t>(lane);
    }
  }
  return t;
}();

// For 32-bit lane k of each 128-bit half, the three bytes of candidate k
// (and a zero): from byte 0 of the group in the low half and from byte 4 in
// the high half (which starts at the group's byte 8).
constexpr std::array<std::uint8_t, 32> kCandidateBytes = [] {
  std::array<std::uint8_t, 32> t{};
  for (std::size_t half = 0; half < 2; ++half) {
    for (std::size_t k = 0; k < 4; ++k) {
      for (std::size_t b = 0; b < 3; ++b) {
        t[16 * half + 4 * k + b] = static_cast<std::uint8_t>(4 * half + 3 * k + b);
      }
      t[16 * half + 4 * k + 3] = 0x80;
    }
  }
  return t;
}();

}  // namespace

// 24 bytes give 8 candidates. The loads read 32 bytes, so the loop stops 8
// bytes short of the end. Branches and table indices depend only on the XOF
// output, which is public.
std::size_t parse_ntt_poly_kernel(std::int32_t* a, std::size_t& j, const std::uint8_t* buf,
                                  std::size_t length) noexcept {
  constexpr std::size_t kGroup = 24;
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i low23 = _mm256_set1_epi32(0x7FFFFF);
  const __m256i spread =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kCandidateBytes.data()));
  std::size_t at = 0;
  for (; at + 32 <= length && j + kLanes32 <= kN; at += kGroup) {
    const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + at));
    // Quadwords 0, 1 | 1, 2: bytes 0-15 in the low half, 8-23 in the high.
    const __m256i v =
        _mm256_and_si256(_mm256_shuffle_epi8(_mm256_permute4x64_epi64(raw, 0x94), spread), low23);
    const auto accept = static_cast<std::uint32_t>(
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(q, v))));
    std::uint64_t lanes = 0;
    std::memcpy(&lanes, kCompactLanes[accept].data(), sizeof lanes);
    const __m256i order = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<std::int64_t>(lanes)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + j), _mm256_permutevar8x32_epi32(v, order));
    j += static_cast<std::size_t>(std::popcount(accept));
  }
  return at;
}

// Each byte goes to two 32-bit lanes, low nibble first. The accept mask says
// which nibbles are below 9, which is public; it is declassified before it
// picks the table row, and the values (4 - nibble) move only through that
// public permutation.
std::size_t parse_bounded_poly_kernel(std::int32_t* a, std::size_t& j, const std::uint8_t* buf,
                                      std::size_t length) noexcept {
  constexpr std::size_t kGroup = 4;
  const __m256i nine = _mm256_set1_epi32(9);
  const __m256i eta = _mm256_set1_epi32(kEta);
  const __m256i low4 = _mm256_set1_epi32(15);
  const __m256i nibble_shift = _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4);
  std::size_t at = 0;
  for (; at + kGroup <= length && j + kLanes32 <= kN; at += kGroup) {
    std::uint32_t word = 0;
    std::memcpy(&word, buf + at, kGroup);
    const __m128i bytes = _mm_cvtsi32_si128(static_cast<std::int32_t>(word));
    const __m256i doubled = _mm256_cvtepu8_epi32(_mm_unpacklo_epi8(bytes, bytes));
    const __m256i nibbles = _mm256_and_si256(_mm256_srlv_epi32(doubled, nibble_shift), low4);
    auto accept = static_cast<std::uint32_t>(
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(nine, nibbles))));
    ct::declassify(std::span(reinterpret_cast<const std::uint8_t*>(&accept), sizeof accept));
    std::uint64_t lanes = 0;
    std::memcpy(&lanes, kCompactLanes[accept].data(), sizeof lanes);
    const __m256i order = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<std::int64_t>(lanes)));
    const __m256i values = _mm256_sub_epi32(eta, nibbles);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + j),
                        _mm256_permutevar8x32_epi32(values, order));
    j += static_cast<std::size_t>(std::popcount(accept));
  }
  return at;
}

// Every position is compared with j and rewritten through a byte mask; the
// old value at j is gathered by OR over all positions (the others give 0).
std::uint8_t ball_swap_kernel(std::uint8_t* coeffs, std::uint8_t j, std::uint8_t sign) noexcept {
  constexpr std::size_t kBytes = 32;
  const __m256i target = _mm256_set1_epi8(static_cast<char>(j));
  const __m256i sign_bytes = _mm256_set1_epi8(static_cast<char>(sign));
  const __m256i step = _mm256_set1_epi8(static_cast<char>(kBytes));
  __m256i position = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                                      18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
  __m256i moved = _mm256_setzero_si256();
  for (std::size_t k = 0; k < kN; k += kBytes) {
    auto* at = reinterpret_cast<__m256i*>(coeffs + k);
    const __m256i c = _mm256_loadu_si256(at);
    const __m256i hit = _mm256_cmpeq_epi8(position, target);
    moved = _mm256_or_si256(moved, _mm256_and_si256(c, hit));
    _mm256_storeu_si256(at, _mm256_blendv_epi8(c, sign_bytes, hit));
    position = _mm256_add_epi8(position, step);
  }
  __m128i m = _mm_or_si128(_mm256_castsi256_si128(moved), _mm256_extracti128_si256(moved, 1));
  m = _mm_or_si128(m, _mm_srli_si128(m, 8));
  m = _mm_or_si128(m, _mm_srli_si128(m, 4));
  m = _mm_or_si128(m, _mm_srli_si128(m, 2));
  m = _mm_or_si128(m, _mm_srli_si128(m, 1));
  return static_cast<std::uint8_t>(_mm_cvtsi128_si32(m));
}

void ntt_kernel(std::int32_t* a) noexcept {
  std::size_t m = 0;
  ntt_layer_across<128>(a, m);
  ntt_layer_across<64>(a, m);
  ntt_layer_across<32>(a, m);
  ntt_layer_across<16>(a, m);
  ntt_layer_across<8>(a, m);
  ntt_layer_within<4>(a);
  ntt_layer_within<2>(a);
  ntt_layer_within<1>(a);
}

void ntt_inverse_kernel(std::int32_t* a) noexcept {
  ntt_inverse_layer_within<1>(a);
  ntt_inverse_layer_within<2>(a);
  ntt_inverse_layer_within<4>(a);
  std::size_t m = kN / 8;
  ntt_inverse_layer_across<8>(a, m);
  ntt_inverse_layer_across<16>(a, m);
  ntt_inverse_layer_across<32>(a, m);
  ntt_inverse_layer_across<64>(a, m);
  constexpr std::size_t kHalf = kN / 2;
  const __m256i scale = _mm256_set1_epi32(kInvNMont);
  const __m256i scale_q_inv = _mm256_set1_epi32(times_q_inv(kInvNMont));
  const __m256i scale_zeta = _mm256_set1_epi32(kInvNZetaMont);
  const __m256i scale_zeta_q_inv = _mm256_set1_epi32(times_q_inv(kInvNZetaMont));
  for (std::size_t j = 0; j < kHalf; j += kLanes32) {
    const __m256i t = load(a + j);
    const __m256i u = load(a + j + kHalf);
    store(a + j, mont_mul8_const(_mm256_add_epi32(t, u), scale, scale_q_inv));
    store(a + j + kHalf, mont_mul8_const(_mm256_sub_epi32(t, u), scale_zeta, scale_zeta_q_inv));
  }
}

void multiply_ntt_kernel(std::int32_t* out, const std::int32_t* a, const std::int32_t* b) noexcept {
  for (std::size_t i = 0; i < kN; i += kLanes32)
    store(out + i, mont_mul8(load(a + i), load(b + i)));
}

// Each row's products are summed in 64 bits, even and odd lanes apart, and
// reduced once, as in the portable code.
void matrix_vector_ntt_kernel(std::int32_t* out, const std::int32_t* a,
                              const std::int32_t* v) noexcept {
  for (std::size_t i = 0; i < kK; ++i) {
    for (std::size_t n = 0; n < kN; n += kLanes32) {
      __m256i even = _mm256_setzero_si256();
      __m256i odd = _mm256_setzero_si256();
      for (std::size_t j = 0; j < kL; ++j) {
        const __m256i x = load(a + (i * kL + j) * kN + n);
        const __m256i y = load(v + j * kN + n);
        even = _mm256_add_epi64(even, _mm256_mul_epi32(x, y));
        odd = _mm256_add_epi64(
            odd, _mm256_mul_epi32(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(y, 32)));
      }
      const __m256i r_even = montgomery_reduce_high(even);
      const __m256i r_odd = montgomery_reduce_high(odd);
      store(out + i * kN + n, _mm256_blend_epi32(_mm256_srli_epi64(r_even, 32), r_odd, 0xAA));
    }
  }
}

}  // namespace qv::pq::mldsa65::avx2

QV_PQ_END_AVX2
