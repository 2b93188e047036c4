#include "core/pq/ml_kem.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>

#include "core/pq/ct.hpp"
#include "core/pq/keccak.hpp"

namespace qv::pq::mlkem768 {
namespace {

// ---------------------------------------------------------------------------
// Parameters (FIPS 203, section 8, ML-KEM-768).

constexpr std::size_t kN = 256;
constexpr std::int16_t kQ = 3329;
constexpr std::size_t kK = 3;
constexpr unsigned kEta1 = 2;
constexpr unsigned kEta2 = 2;
constexpr unsigned kDu = 10;
constexpr unsigned kDv = 4;

constexpr std::size_t kSymBytes = 32;                         // rho, sigma, r, m, h, z, K
constexpr std::size_t kPolyBytes = 12 * kN / 8;               // ByteEncode_12 of one polynomial
constexpr std::size_t kPolyVecBytes = kK * kPolyBytes;        // t-hat or s-hat
constexpr std::size_t kUBytes = kK * kDu * kN / 8;            // c1
constexpr std::size_t kVBytes = kDv * kN / 8;                 // c2
constexpr std::size_t kPrfBytes = 64 * kEta1;                 // PRF_eta output
constexpr std::size_t kTripletsPerBlock = kShake128Rate / 3;  // SampleNTT reads 3 bytes at a time

static_assert(kEta1 == 2 && kEta2 == 2, "the noise sampler below is written for eta = 2");
static_assert(kShake128Rate % 3 == 0);
static_assert(kEncapsulationKeyBytes == kPolyVecBytes + kSymBytes);
static_assert(kCiphertextBytes == kUBytes + kVBytes);
static_assert(kSeedBytes == 2 * kSymBytes);
static_assert(kMessageBytes == kSymBytes && kSharedSecretBytes == kSymBytes);

// Layout of the expanded decapsulation key: dk_pke || ek || H(ek) || z.
constexpr std::size_t kDkPkeOffset = 0;
constexpr std::size_t kDkEkOffset = kDkPkeOffset + kPolyVecBytes;
constexpr std::size_t kDkHashOffset = kDkEkOffset + kEncapsulationKeyBytes;
constexpr std::size_t kDkZOffset = kDkHashOffset + kSymBytes;
static_assert(kDecapsulationKeyBytes == kDkZOffset + kSymBytes);

using Poly = std::array<std::int16_t, kN>;
using PolyVec = std::array<Poly, kK>;
using Matrix = std::array<PolyVec, kK>;
using Sym = std::array<std::uint8_t, kSymBytes>;

// A value that overwrites itself with zeros when it goes out of scope. Every
// intermediate that carries secret information lives in one of these.
template <class T>
struct Scrubbed : T {
  static_assert(std::is_trivially_copyable_v<T>);
  Scrubbed() noexcept : T{} {}
  ~Scrubbed() { sodium_memzero(static_cast<T*>(this), sizeof(T)); }
  Scrubbed(const Scrubbed&) = delete;
  Scrubbed& operator=(const Scrubbed&) = delete;
};

// ---------------------------------------------------------------------------
// Arithmetic modulo q. Coefficients are int16; products are reduced with
// Montgomery's method (R = 2^16) and sums with Barrett's, neither of which
// branches or divides.

constexpr std::int64_t kR = 1 << 16;
constexpr std::uint32_t kQInvModR = 62209;  // q * 62209 = 1 mod 2^16

constexpr std::int64_t mod_q(std::int64_t a) { return ((a % kQ) + kQ) % kQ; }

constexpr std::int64_t pow_mod_q(std::int64_t base, std::size_t e) {
  std::int64_t r = 1;
  for (std::size_t i = 0; i < e; ++i) r = mod_q(r * base);
  return r;
}

// The representative of a in (-q/2, q/2].
constexpr std::int16_t centered(std::int64_t a) {
  const std::int64_t r = mod_q(a);
  return static_cast<std::int16_t>(r > kQ / 2 ? r - kQ : r);
}

static_assert((kQ * std::int64_t{kQInvModR}) % kR == 1);

// a * R^-1 mod q for |a| < q * 2^15; the result lies in (-q, q).
inline std::int16_t montgomery_reduce(std::int32_t a) noexcept {
  const auto t = static_cast<std::int16_t>(
      static_cast<std::uint16_t>(static_cast<std::uint32_t>(a) * kQInvModR));
  return static_cast<std::int16_t>((a - std::int32_t{t} * kQ) >> 16);
}

// a * b * R^-1 mod q, in (-q, q). The same value as montgomery_reduce(a * b),
// split into low and high 16-bit halves: t * q matches a * b in its low half,
// so the difference is the difference of the high halves. Written this way the
// transform loops below vectorise into 16-bit multiplies.
inline std::int16_t fqmul(std::int16_t a, std::int16_t b) noexcept {
  constexpr auto kQInv16 = static_cast<std::int16_t>(kQInvModR);
  const auto lo = static_cast<std::int16_t>(a * b);
  const auto hi = static_cast<std::int16_t>((std::int32_t{a} * b) >> 16);
  const auto t = static_cast<std::int16_t>(lo * kQInv16);
  return static_cast<std::int16_t>(hi - ((std::int32_t{t} * kQ) >> 16));
}

// a mod q, in roughly [-q/2, q/2], for any int16 a.
inline std::int16_t barrett_reduce(std::int16_t a) noexcept {
  constexpr std::int32_t kV = ((std::int32_t{1} << 26) + kQ / 2) / kQ;
  const std::int32_t t = (kV * a + (std::int32_t{1} << 25)) >> 26;
  return static_cast<std::int16_t>(a - t * kQ);
}

// The representative of a in [0, q), for a in (-q, q).
inline std::int16_t to_canonical(std::int16_t a) noexcept {
  return static_cast<std::int16_t>(a + ((a >> 15) & kQ));
}

// ---------------------------------------------------------------------------
// The number-theoretic transform (FIPS 203, section 4.3).

constexpr std::size_t bit_rev7(std::size_t i) {
  std::size_t r = 0;
  for (std::size_t b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

constexpr std::int64_t kZeta = 17;  // a primitive 256th root of unity mod q

// zeta^BitRev7(i), in Montgomery form so that fqmul by it multiplies by zeta^BitRev7(i).
constexpr std::array<std::int16_t, 128> make_zetas() {
  std::array<std::int16_t, 128> z{};
  for (std::size_t i = 0; i < 128; ++i) z[i] = centered(pow_mod_q(kZeta, bit_rev7(i)) * kR);
  return z;
}

// gamma_i = zeta^(2 BitRev7(i) + 1) of Algorithm 11, in Montgomery form.
constexpr std::array<std::int16_t, 128> make_gammas() {
  std::array<std::int16_t, 128> g{};
  for (std::size_t i = 0; i < 128; ++i) {
    g[i] = centered(pow_mod_q(kZeta, 2 * bit_rev7(i) + 1) * kR);
  }
  return g;
}

constexpr auto kZetas = make_zetas();
constexpr auto kGammas = make_gammas();
// 128^-1 * R^2: the inverse transform's final scaling, which also cancels the
// R^-1 left behind by the Montgomery products that precede every inverse NTT.
constexpr std::int16_t kInvNttScale = centered(pow_mod_q(128, kQ - 2) * kR % kQ * kR);
static_assert(pow_mod_q(kZeta, 128) == kQ - 1, "17 must have order 256");

// One layer of Algorithm 9: butterflies between f[j] and f[j + Len]. A
// compile-time Len gives the inner loop a fixed trip count, which lets the
// compiler vectorise it.
template <std::size_t Len>
void ntt_layer(Poly& f, std::size_t& i) noexcept {
  for (std::size_t start = 0; start < kN; start += 2 * Len) {
    const std::int16_t zeta = kZetas[i++];
    std::int16_t* lo = f.data() + start;
    std::int16_t* hi = lo + Len;
    for (std::size_t j = 0; j < Len; ++j) {
      const std::int16_t t = fqmul(zeta, hi[j]);
      hi[j] = static_cast<std::int16_t>(lo[j] - t);
      lo[j] = static_cast<std::int16_t>(lo[j] + t);
    }
  }
}

// FIPS 203, Algorithm 9 (NTT). Input |f| < q; every layer grows the bound by
// at most q, so 8q still fits an int16; output in about [-q/2, q/2].
void ntt(Poly& f) noexcept {
  std::size_t i = 1;
  ntt_layer<128>(f, i);
  ntt_layer<64>(f, i);
  ntt_layer<32>(f, i);
  ntt_layer<16>(f, i);
  ntt_layer<8>(f, i);
  ntt_layer<4>(f, i);
  ntt_layer<2>(f, i);
  for (auto& c : f) c = barrett_reduce(c);
}

// One layer of Algorithm 10.
template <std::size_t Len>
void ntt_inverse_layer(Poly& f, std::size_t& i) noexcept {
  for (std::size_t start = 0; start < kN; start += 2 * Len) {
    const std::int16_t zeta = kZetas[i--];
    std::int16_t* lo = f.data() + start;
    std::int16_t* hi = lo + Len;
    for (std::size_t j = 0; j < Len; ++j) {
      const std::int16_t t = lo[j];
      lo[j] = barrett_reduce(static_cast<std::int16_t>(t + hi[j]));
      hi[j] = fqmul(zeta, static_cast<std::int16_t>(hi[j] - t));
    }
  }
}

// FIPS 203, Algorithm 10 (NTT^-1), with an extra factor R (see kInvNttScale).
void ntt_inverse(Poly& f) noexcept {
  std::size_t i = 127;
  ntt_inverse_layer<2>(f, i);
  ntt_inverse_layer<4>(f, i);
  ntt_inverse_layer<8>(f, i);
  ntt_inverse_layer<16>(f, i);
  ntt_inverse_layer<32>(f, i);
  ntt_inverse_layer<64>(f, i);
  ntt_inverse_layer<128>(f, i);
  for (auto& c : f) c = fqmul(c, kInvNttScale);
}

// FIPS 203, Algorithm 12 (BaseCaseMultiply), left unreduced so that a sum of
// k products needs a single Montgomery reduction. fqmul(a1, b1) takes away the
// R of gamma's Montgomery form, so both halves are plain products here and the
// final reduction scales them by R^-1.
struct Pair32 {
  std::int32_t c0;
  std::int32_t c1;
};
inline Pair32 base_case_multiply(std::int16_t a0, std::int16_t a1, std::int16_t b0, std::int16_t b1,
                                 std::int16_t gamma) noexcept {
  return {std::int32_t{a0} * b0 + std::int32_t{fqmul(a1, b1)} * gamma,
          std::int32_t{a0} * b1 + std::int32_t{a1} * b0};
}

// FIPS 203, Algorithm 11 (MultiplyNTTs), summed over a vector:
// h = (sum_j f[j] * g[j]) * R^-1. f in [0, q) (a decoded or canonical vector)
// and g fresh from ntt(), about [-q/2, q/2], keep the sum of three products
// under q * 2^15, the range of montgomery_reduce.
void multiply_ntts_sum(Poly& h, const PolyVec& f, const PolyVec& g) noexcept {
  for (std::size_t i = 0; i < kN / 2; ++i) {
    std::int32_t c0 = 0;
    std::int32_t c1 = 0;
    for (std::size_t j = 0; j < kK; ++j) {
      const Pair32 p = base_case_multiply(f[j][2 * i], f[j][2 * i + 1], g[j][2 * i],
                                          g[j][2 * i + 1], kGammas[i]);
      c0 += p.c0;
      c1 += p.c1;
    }
    h[2 * i] = montgomery_reduce(c0);
    h[2 * i + 1] = montgomery_reduce(c1);
  }
}

// Multiplies by R: undoes the R^-1 of multiply_ntts_sum where no inverse NTT follows.
void to_montgomery(Poly& f) noexcept {
  constexpr std::int16_t kR2 = centered(kR * kR);
  for (auto& c : f) c = fqmul(c, kR2);
}

void add(Poly& f, const Poly& g) noexcept {
  for (std::size_t i = 0; i < kN; ++i) f[i] = static_cast<std::int16_t>(f[i] + g[i]);
}

void canonicalize(Poly& f) noexcept {
  for (auto& c : f) c = to_canonical(barrett_reduce(c));
}

// ---------------------------------------------------------------------------
// Compression and encoding (FIPS 203, section 4.2.1).

// Compress_d(x) = round(2^d x / q) mod 2^d for x in [0, q). The division is a
// multiplication by ceil(2^40 / q) and a shift, exact over this range (checked
// exhaustively below); a hardware divide could take data-dependent time.
constexpr unsigned kCompressShift = 40;
constexpr std::uint64_t kCompressFactor =
    ((std::uint64_t{1} << kCompressShift) + static_cast<std::uint64_t>(kQ) - 1) /
    static_cast<std::uint64_t>(kQ);

template <unsigned D>
constexpr std::uint16_t compress(std::int16_t x) {
  const std::uint64_t n =
      (static_cast<std::uint64_t>(static_cast<std::uint16_t>(x)) << D) + (kQ - 1) / 2;
  return static_cast<std::uint16_t>(((n * kCompressFactor) >> kCompressShift) & ((1u << D) - 1));
}

// Decompress_d(y) = round(q y / 2^d).
template <unsigned D>
constexpr std::int16_t decompress(std::uint16_t y) {
  return static_cast<std::int16_t>((std::uint32_t{y} * kQ + (1u << (D - 1))) >> D);
}

template <unsigned D>
constexpr bool compress_matches_definition() {
  for (std::int64_t x = 0; x < kQ; ++x) {
    const std::int64_t exact = ((x << D) * 2 + kQ) / (2 * kQ) % (std::int64_t{1} << D);
    if (compress<D>(static_cast<std::int16_t>(x)) != exact) return false;
  }
  return true;
}
static_assert(compress_matches_definition<1>());
static_assert(compress_matches_definition<kDu>());
static_assert(compress_matches_definition<kDv>());

// FIPS 203, Algorithm 5 (ByteEncode_d) on values already below 2^d.
template <unsigned D>
void byte_encode(const std::array<std::uint16_t, kN>& f,
                 std::span<std::uint8_t, D * kN / 8> out) noexcept {
  std::uint64_t acc = 0;
  unsigned bits = 0;
  std::size_t at = 0;
  for (const std::uint16_t v : f) {
    acc |= std::uint64_t{v} << bits;
    bits += D;
    while (bits >= 8) {
      out[at++] = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

// FIPS 203, Algorithm 6 (ByteDecode_d) for d < 12.
template <unsigned D>
void byte_decode(std::span<const std::uint8_t, D * kN / 8> in,
                 std::array<std::uint16_t, kN>& f) noexcept {
  std::uint64_t acc = 0;
  unsigned bits = 0;
  std::size_t at = 0;
  for (auto& v : f) {
    while (bits < D) {
      acc |= std::uint64_t{in[at++]} << bits;
      bits += 8;
    }
    v = static_cast<std::uint16_t>(acc & ((1u << D) - 1));
    acc >>= D;
    bits -= D;
  }
}

// ByteEncode_12 of a polynomial with coefficients in [0, q).
void encode12(const Poly& f, std::span<std::uint8_t, kPolyBytes> out) noexcept {
  for (std::size_t i = 0; i < kN / 2; ++i) {
    const auto a = static_cast<std::uint16_t>(f[2 * i]);
    const auto b = static_cast<std::uint16_t>(f[2 * i + 1]);
    out[3 * i] = static_cast<std::uint8_t>(a);
    out[3 * i + 1] = static_cast<std::uint8_t>((a >> 8) | (b << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(b >> 4);
  }
}

// The 12-bit values of ByteDecode_12 before the final reduction mod q.
inline void unpack12(std::span<const std::uint8_t, kPolyBytes> in, std::size_t i, std::uint16_t& a,
                     std::uint16_t& b) noexcept {
  a = static_cast<std::uint16_t>(in[3 * i] | ((in[3 * i + 1] & 0x0F) << 8));
  b = static_cast<std::uint16_t>((in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4));
}

// x mod q for x < 2^12, without a branch.
inline std::int16_t reduce12(std::uint16_t x) noexcept {
  const auto t = static_cast<std::int16_t>(x - kQ);
  return static_cast<std::int16_t>(t + ((t >> 15) & kQ));
}

// FIPS 203, Algorithm 6 (ByteDecode_12), reducing each value mod q.
void decode12(std::span<const std::uint8_t, kPolyBytes> in, Poly& f) noexcept {
  for (std::size_t i = 0; i < kN / 2; ++i) {
    std::uint16_t a;
    std::uint16_t b;
    unpack12(in, i, a, b);
    f[2 * i] = reduce12(a);
    f[2 * i + 1] = reduce12(b);
  }
}

void encode_vec12(const PolyVec& v, std::span<std::uint8_t, kPolyVecBytes> out) noexcept {
  for (std::size_t i = 0; i < kK; ++i) {
    encode12(v[i], out.subspan(i * kPolyBytes).first<kPolyBytes>());
  }
}

void decode_vec12(std::span<const std::uint8_t, kPolyVecBytes> in, PolyVec& v) noexcept {
  for (std::size_t i = 0; i < kK; ++i) {
    decode12(in.subspan(i * kPolyBytes).first<kPolyBytes>(), v[i]);
  }
}

// ---------------------------------------------------------------------------
// Sampling (FIPS 203, section 4.2.2).

// FIPS 203, Algorithm 7 (SampleNTT) from the XOF seed rho || j || i. Rejection
// sampling branches on the XOF output, which depends only on public rho.
void sample_ntt(Poly& a, std::span<const std::uint8_t, kSymBytes> rho, std::uint8_t j,
                std::uint8_t i) noexcept {
  Shake128 xof;
  xof.absorb(rho);
  const std::array<std::uint8_t, 2> indices = {j, i};
  xof.absorb(indices);
  std::array<std::uint8_t, kShake128Rate> block;
  std::size_t n = 0;
  while (n < kN) {
    xof.squeeze(block);
    for (std::size_t t = 0; t < kTripletsPerBlock && n < kN; ++t) {
      const std::uint8_t* c = &block[3 * t];
      const auto d1 = static_cast<std::uint16_t>(c[0] | ((c[1] & 0x0F) << 8));
      const auto d2 = static_cast<std::uint16_t>((c[1] >> 4) | (c[2] << 4));
      if (d1 < kQ) a[n++] = static_cast<std::int16_t>(d1);
      if (d2 < kQ && n < kN) a[n++] = static_cast<std::int16_t>(d2);
    }
  }
}

// FIPS 203, Algorithm 8 (SamplePolyCBD_eta) for eta = 2: each coefficient is
// the difference of two 2-bit popcounts, computed for 16 bit pairs at once.
void sample_poly_cbd2(std::span<const std::uint8_t, kPrfBytes> b, Poly& f) noexcept {
  for (std::size_t w = 0; w < kPrfBytes / 4; ++w) {
    const std::uint32_t t = std::uint32_t{b[4 * w]} | std::uint32_t{b[4 * w + 1]} << 8 |
                            std::uint32_t{b[4 * w + 2]} << 16 | std::uint32_t{b[4 * w + 3]} << 24;
    const std::uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (std::size_t c = 0; c < 8; ++c) {
      const auto x = static_cast<std::int16_t>((d >> (4 * c)) & 3);
      const auto y = static_cast<std::int16_t>((d >> (4 * c + 2)) & 3);
      f[8 * w + c] = static_cast<std::int16_t>(x - y);
    }
  }
}

// PRF_eta(s, b) = SHAKE256(s || b) (FIPS 203, 4.1) feeding SamplePolyCBD.
void sample_noise(std::span<const std::uint8_t, kSymBytes> s, std::uint8_t b, Poly& f) noexcept {
  Scrubbed<std::array<std::uint8_t, kPrfBytes>> buf;
  Shake256 prf;
  prf.absorb(s);
  prf.absorb(std::span<const std::uint8_t, 1>(&b, 1));
  prf.squeeze(buf);
  sample_poly_cbd2(buf, f);
}

// Â[i][j] = SampleNTT(rho || j || i) (Algorithm 13, line 5 and Algorithm 14,
// line 6); the transposed form swaps the two index bytes.
void generate_matrix(Matrix& a, std::span<const std::uint8_t, kSymBytes> rho,
                     bool transposed) noexcept {
  for (std::size_t i = 0; i < kK; ++i) {
    for (std::size_t j = 0; j < kK; ++j) {
      const auto bi = static_cast<std::uint8_t>(i);
      const auto bj = static_cast<std::uint8_t>(j);
      sample_ntt(a[i][j], rho, transposed ? bi : bj, transposed ? bj : bi);
    }
  }
}

// ---------------------------------------------------------------------------
// Hash functions (FIPS 203, section 4.1).

// G(c) = SHA3-512(c), split into two 32-byte halves.
void hash_g(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
            std::span<std::uint8_t, 2 * kSymBytes> out) noexcept {
  KeccakSponge g(kSha3_512Rate, kSha3Domain);
  g.absorb(a);
  g.absorb(b);
  g.squeeze(out);
}

// J(s) = SHAKE256(s, 32 bytes).
void hash_j(std::span<const std::uint8_t> z, std::span<const std::uint8_t> c,
            std::span<std::uint8_t, kSymBytes> out) noexcept {
  Shake256 j;
  j.absorb(z);
  j.absorb(c);
  j.squeeze(out);
}

// ---------------------------------------------------------------------------
// K-PKE (FIPS 203, section 5).

// The key pair in its computed form: Â, t-hat and rho are public, s-hat secret.
struct PkeKey {
  Matrix a_hat;
  PolyVec t_hat;  // coefficients in [0, q)
  PolyVec s_hat;  // coefficients in [0, q)
  Sym rho;
};

// FIPS 203, Algorithm 13 (K-PKE.KeyGen), keeping the results in polynomial form.
void k_pke_keygen(std::span<const std::uint8_t, kSymBytes> d, PkeKey& key) noexcept {
  Scrubbed<std::array<std::uint8_t, 2 * kSymBytes>> rho_sigma;
  const std::array<std::uint8_t, 1> k_byte = {static_cast<std::uint8_t>(kK)};
  hash_g(d, k_byte, rho_sigma);
  const auto rho = std::span<const std::uint8_t, 2 * kSymBytes>(rho_sigma).first<kSymBytes>();
  const auto sigma = std::span<const std::uint8_t, 2 * kSymBytes>(rho_sigma).last<kSymBytes>();
  // rho goes into the encapsulation key, and SampleNTT branches on it.
  std::copy(rho.begin(), rho.end(), key.rho.begin());
  ct::declassify(key.rho);

  generate_matrix(key.a_hat, key.rho, false);
  Scrubbed<PolyVec> e;
  std::uint8_t n = 0;
  for (auto& s : key.s_hat) sample_noise(sigma, n++, s);
  for (auto& p : e) sample_noise(sigma, n++, p);
  for (std::size_t i = 0; i < kK; ++i) {
    ntt(key.s_hat[i]);
    ntt(e[i]);
  }
  for (std::size_t i = 0; i < kK; ++i) {
    multiply_ntts_sum(key.t_hat[i], key.a_hat[i], key.s_hat);
    to_montgomery(key.t_hat[i]);
    add(key.t_hat[i], e[i]);
    canonicalize(key.t_hat[i]);
  }
  for (auto& s : key.s_hat) canonicalize(s);
}

// FIPS 203, Algorithm 14 (K-PKE.Encrypt) on a decoded key: t-hat with
// coefficients in [0, q) and the transposed matrix.
void k_pke_encrypt(const PolyVec& t_hat, const Matrix& a_t,
                   std::span<const std::uint8_t, kSymBytes> m,
                   std::span<const std::uint8_t, kSymBytes> r,
                   std::span<std::uint8_t, kCiphertextBytes> c) noexcept {
  Scrubbed<PolyVec> y;
  Scrubbed<PolyVec> u;
  Scrubbed<Poly> e2;
  Scrubbed<Poly> v;
  Scrubbed<Poly> mu;
  Scrubbed<std::array<std::uint16_t, kN>> packed;

  std::uint8_t n = 0;
  for (auto& p : y) sample_noise(r, n++, p);
  for (auto& p : u) sample_noise(r, n++, p);  // e1, added to u below
  sample_noise(r, n, e2);
  for (auto& p : y) ntt(p);

  Scrubbed<Poly> prod;
  for (std::size_t i = 0; i < kK; ++i) {
    multiply_ntts_sum(prod, a_t[i], y);
    ntt_inverse(prod);
    add(u[i], prod);
    canonicalize(u[i]);
  }
  multiply_ntts_sum(v, t_hat, y);
  ntt_inverse(v);

  // mu = Decompress_1(ByteDecode_1(m)): each message bit becomes 0 or (q+1)/2.
  for (std::size_t i = 0; i < kN; ++i) {
    const auto bit = static_cast<std::uint16_t>((m[i / 8] >> (i % 8)) & 1);
    mu[i] = static_cast<std::int16_t>(ct::mask_from_bit(bit) & decompress<1>(1));
  }
  add(v, e2);
  add(v, mu);
  canonicalize(v);

  for (std::size_t i = 0; i < kK; ++i) {
    for (std::size_t j = 0; j < kN; ++j) packed[j] = compress<kDu>(u[i][j]);
    byte_encode<kDu>(packed, c.subspan(i * kDu * kN / 8).first<kDu * kN / 8>());
  }
  for (std::size_t j = 0; j < kN; ++j) packed[j] = compress<kDv>(v[j]);
  byte_encode<kDv>(packed, c.last<kVBytes>());
}

// FIPS 203, Algorithm 15 (K-PKE.Decrypt), with s-hat already decoded.
void k_pke_decrypt(const PolyVec& s_hat, std::span<const std::uint8_t, kCiphertextBytes> c,
                   std::span<std::uint8_t, kSymBytes> m) noexcept {
  Scrubbed<PolyVec> u;
  Scrubbed<Poly> w;
  Scrubbed<Poly> v;
  Scrubbed<std::array<std::uint16_t, kN>> packed;

  for (std::size_t i = 0; i < kK; ++i) {
    byte_decode<kDu>(c.subspan(i * kDu * kN / 8).first<kDu * kN / 8>(), packed);
    for (std::size_t j = 0; j < kN; ++j) u[i][j] = decompress<kDu>(packed[j]);
    ntt(u[i]);
  }
  byte_decode<kDv>(c.last<kVBytes>(), packed);
  for (std::size_t j = 0; j < kN; ++j) v[j] = decompress<kDv>(packed[j]);

  multiply_ntts_sum(w, s_hat, u);
  ntt_inverse(w);
  for (std::size_t j = 0; j < kN; ++j) w[j] = static_cast<std::int16_t>(v[j] - w[j]);
  canonicalize(w);

  for (std::size_t j = 0; j < kN; ++j) packed[j] = compress<1>(w[j]);
  byte_encode<1>(packed, m);
}

void transpose(Matrix& a) noexcept {
  for (std::size_t i = 0; i < kK; ++i) {
    for (std::size_t j = i + 1; j < kK; ++j) std::swap(a[i][j], a[j][i]);
  }
}

// ---------------------------------------------------------------------------
// ML-KEM (FIPS 203, section 6).

std::span<const std::uint8_t, kSymBytes> seed_d(std::span<const std::uint8_t, kSeedBytes> seed) {
  return seed.first<kSymBytes>();
}
std::span<const std::uint8_t, kSymBytes> seed_z(std::span<const std::uint8_t, kSeedBytes> seed) {
  return seed.last<kSymBytes>();
}

void encode_ek(const PkeKey& key, std::span<std::uint8_t, kEncapsulationKeyBytes> ek) noexcept {
  encode_vec12(key.t_hat, ek.first<kPolyVecBytes>());
  std::copy(key.rho.begin(), key.rho.end(), ek.begin() + kPolyVecBytes);
}

// FIPS 203, Algorithm 18 (ML-KEM.Decaps_internal) on the decoded key. The
// comparison of c with its re-encryption and the choice between the two
// candidate keys are both branch-free: which one is returned is secret.
void decaps_internal(const PolyVec& s_hat, const PolyVec& t_hat, const Matrix& a_t,
                     std::span<const std::uint8_t, kSymBytes> h,
                     std::span<const std::uint8_t, kSymBytes> z,
                     std::span<const std::uint8_t, kCiphertextBytes> c,
                     std::span<std::uint8_t, kSharedSecretBytes> ss) noexcept {
  Scrubbed<Sym> m_prime;
  Scrubbed<std::array<std::uint8_t, 2 * kSymBytes>> k_r;
  Scrubbed<Sym> k_bar;
  Scrubbed<std::array<std::uint8_t, kCiphertextBytes>> c_prime;

  k_pke_decrypt(s_hat, c, m_prime);
  hash_g(m_prime, h, k_r);
  hash_j(z, c, k_bar);
  const auto k_r_view = std::span<const std::uint8_t, 2 * kSymBytes>(k_r);
  k_pke_encrypt(t_hat, a_t, m_prime, k_r_view.last<kSymBytes>(), c_prime);

  const std::uint8_t reject = ct::differ_mask(c, c_prime);
  std::copy(k_r.begin(), k_r.begin() + kSymBytes, ss.begin());
  ct::cmov(ss, k_bar, reject);
}

}  // namespace

// FIPS 203, Algorithm 16 (ML-KEM.KeyGen_internal), writing ek only.
void keygen(std::span<const std::uint8_t, kSeedBytes> seed,
            std::span<std::uint8_t, kEncapsulationKeyBytes> ek) noexcept {
  Scrubbed<PkeKey> key;
  k_pke_keygen(seed_d(seed), key);
  encode_ek(key, ek);
}

// FIPS 203, Algorithm 16 (ML-KEM.KeyGen_internal): dk = dk_pke || ek || H(ek) || z.
void keygen_expanded(std::span<const std::uint8_t, kSeedBytes> seed,
                     std::span<std::uint8_t, kEncapsulationKeyBytes> ek,
                     std::span<std::uint8_t, kDecapsulationKeyBytes> dk) noexcept {
  Scrubbed<PkeKey> key;
  k_pke_keygen(seed_d(seed), key);
  encode_ek(key, ek);
  encode_vec12(key.s_hat, dk.subspan<kDkPkeOffset, kPolyVecBytes>());
  std::copy(ek.begin(), ek.end(), dk.begin() + kDkEkOffset);
  sha3_256(ek, dk.subspan<kDkHashOffset, kSymBytes>());
  const auto z = seed_z(seed);
  std::copy(z.begin(), z.end(), dk.begin() + kDkZOffset);
}

// FIPS 203, section 7.2: the type check (length) and the modulus check
// (every 12-bit value of ByteDecode_12 below q, which is the same as
// ByteEncode_12(ByteDecode_12(ek)) == ek). ek is public: branches are fine.
bool check_encapsulation_key(std::span<const std::uint8_t> ek) noexcept {
  if (ek.size() != kEncapsulationKeyBytes) return false;
  for (std::size_t p = 0; p < kK; ++p) {
    const auto poly = ek.subspan(p * kPolyBytes).first<kPolyBytes>();
    for (std::size_t i = 0; i < kN / 2; ++i) {
      std::uint16_t a;
      std::uint16_t b;
      unpack12(poly, i, a, b);
      if (a >= kQ || b >= kQ) return false;
    }
  }
  return true;
}

// FIPS 203, Algorithm 20 (ML-KEM.Encaps) with the caller's m, that is
// Algorithm 17 (ML-KEM.Encaps_internal) after the section 7.2 input checks.
std::expected<void, Error> encapsulate(std::span<const std::uint8_t> ek,
                                       std::span<const std::uint8_t, kMessageBytes> m,
                                       std::span<std::uint8_t, kCiphertextBytes> ct,
                                       std::span<std::uint8_t, kSharedSecretBytes> ss) noexcept {
  if (ek.size() != kEncapsulationKeyBytes || !check_encapsulation_key(ek)) {
    sodium_memzero(ct.data(), ct.size());
    sodium_memzero(ss.data(), ss.size());
    return std::unexpected(ek.size() != kEncapsulationKeyBytes ? Error::BadLength
                                                               : Error::BadEncapsulationKey);
  }
  const auto ek_fixed = ek.first<kEncapsulationKeyBytes>();
  Sym h;
  sha3_256(ek_fixed, h);
  Scrubbed<std::array<std::uint8_t, 2 * kSymBytes>> k_r;
  hash_g(m, h, k_r);

  Matrix a_t;
  PolyVec t_hat;
  decode_vec12(ek_fixed.first<kPolyVecBytes>(), t_hat);
  generate_matrix(a_t, ek_fixed.last<kSymBytes>(), true);
  const auto k_r_view = std::span<const std::uint8_t, 2 * kSymBytes>(k_r);
  k_pke_encrypt(t_hat, a_t, m, k_r_view.last<kSymBytes>(), ct);
  std::copy(k_r.begin(), k_r.begin() + kSymBytes, ss.begin());
  return {};
}

// Algorithm 18 with the key regenerated by Algorithm 16 from d || z. The
// regenerated key needs neither the section 7.3 hash check nor a second
// expansion of the matrix, which the re-encryption shares with key generation.
std::expected<void, Error> decapsulate(std::span<const std::uint8_t> seed,
                                       std::span<const std::uint8_t> ct,
                                       std::span<std::uint8_t, kSharedSecretBytes> ss) noexcept {
  if (seed.size() != kSeedBytes || ct.size() != kCiphertextBytes) {
    sodium_memzero(ss.data(), ss.size());
    return std::unexpected(Error::BadLength);
  }
  const auto seed_fixed = seed.first<kSeedBytes>();
  Scrubbed<PkeKey> key;
  k_pke_keygen(seed_d(seed_fixed), key);
  std::array<std::uint8_t, kEncapsulationKeyBytes> ek;
  encode_ek(key, ek);
  Sym h;
  sha3_256(ek, h);
  transpose(key.a_hat);
  decaps_internal(key.s_hat, key.t_hat, key.a_hat, h, seed_z(seed_fixed),
                  ct.first<kCiphertextBytes>(), ss);
  return {};
}

// FIPS 203, Algorithm 21 (ML-KEM.Decaps) after the section 7.3 input checks:
// ciphertext and key lengths, and H(ek) against the hash stored in dk.
std::expected<void, Error> decapsulate_expanded(
    std::span<const std::uint8_t> dk, std::span<const std::uint8_t> ct,
    std::span<std::uint8_t, kSharedSecretBytes> ss) noexcept {
  sodium_memzero(ss.data(), ss.size());
  if (dk.size() != kDecapsulationKeyBytes || ct.size() != kCiphertextBytes) {
    return std::unexpected(Error::BadLength);
  }
  const auto dk_fixed = dk.first<kDecapsulationKeyBytes>();
  const auto ek = dk_fixed.subspan<kDkEkOffset, kEncapsulationKeyBytes>();
  Sym h;
  sha3_256(ek, h);
  if (ct::differ_mask(h, dk_fixed.subspan<kDkHashOffset, kSymBytes>()) != 0) {
    return std::unexpected(Error::BadDecapsulationKey);
  }
  Scrubbed<PolyVec> s_hat;
  decode_vec12(dk_fixed.subspan<kDkPkeOffset, kPolyVecBytes>(), s_hat);
  PolyVec t_hat;
  decode_vec12(ek.first<kPolyVecBytes>(), t_hat);
  Matrix a_t;
  generate_matrix(a_t, ek.last<kSymBytes>(), true);
  decaps_internal(s_hat, t_hat, a_t, h, dk_fixed.subspan<kDkZOffset, kSymBytes>(),
                  ct.first<kCiphertextBytes>(), ss);
  return {};
}

}  // namespace qv::pq::mlkem768
