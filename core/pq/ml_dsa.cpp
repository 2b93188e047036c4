// ML-DSA-65 (FIPS 204). Polynomials are kept as signed 32-bit coefficients;
// products use Montgomery reduction with R = 2^32, and the NTT works on the
// FIPS 204 ordering directly, so matrix entries sampled by RejNTTPoly need no
// conversion.
//
// Everything derived from the seed is handled without branches or memory
// indices that depend on it. The exceptions are values that are public by
// construction and are declassified (see declassify below): rho and the
// public key, the accept/reject bit of each rejection-sampling step, and the
// final signature's hint vector.
#include "core/pq/ml_dsa.hpp"

#include <sodium.h>

#include <array>
#include <cstring>

#include "core/pq/ct.hpp"
#include "core/pq/keccak.hpp"
#include "core/stop.hpp"

namespace qv::pq::mldsa65 {
namespace {

// ML-DSA-65 parameters (FIPS 204, Table 1).
constexpr std::int32_t kQ = 8380417;
constexpr std::size_t kN = 256;
constexpr std::size_t kK = 6;
constexpr std::size_t kL = 5;
constexpr std::int32_t kEta = 4;
constexpr std::int32_t kTau = 49;
constexpr std::int32_t kBeta = kTau * kEta;
constexpr std::int32_t kGamma1 = 1 << 19;
constexpr std::int32_t kGamma2 = (kQ - 1) / 32;
constexpr std::size_t kOmega = 55;
constexpr int kD = 13;

constexpr std::size_t kRhoBytes = 32;
constexpr std::size_t kRhoPrimeBytes = 64;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kTrBytes = 64;
constexpr std::size_t kRhoPrimePrimeBytes = 64;
constexpr std::size_t kCTildeBytes = 48;  // lambda / 4

// Packed polynomial sizes: 256 coefficients of the given bit width.
constexpr int kT1Bits = 10;  // bitlen(q - 1) - d
constexpr int kT0Bits = kD;  // t0 in (-2^12, 2^12]
constexpr int kEtaBits = 4;  // bitlen(2 * eta)
constexpr int kZBits = 20;   // 1 + bitlen(gamma1 - 1)
constexpr int kW1Bits = 4;   // bitlen((q - 1) / (2 * gamma2) - 1)
constexpr std::size_t packed_bytes(int bits) { return kN * static_cast<std::size_t>(bits) / 8; }
constexpr std::size_t kT1PolyBytes = packed_bytes(kT1Bits);
constexpr std::size_t kT0PolyBytes = packed_bytes(kT0Bits);
constexpr std::size_t kEtaPolyBytes = packed_bytes(kEtaBits);
constexpr std::size_t kZPolyBytes = packed_bytes(kZBits);
constexpr std::size_t kW1PolyBytes = packed_bytes(kW1Bits);
constexpr std::size_t kW1Bytes = kK * kW1PolyBytes;

static_assert(kPublicKeyBytes == kRhoBytes + kK * kT1PolyBytes);
static_assert(kSecretKeyBytes ==
              kRhoBytes + kKeyBytes + kTrBytes + (kL + kK) * kEtaPolyBytes + kK * kT0PolyBytes);
static_assert(kSignatureBytes == kCTildeBytes + kL * kZPolyBytes + kOmega + kK);

// FIPS 204 (Appendix C) lets an implementation bound the signing loop. An
// attempt succeeds with probability about 1/5.1 for ML-DSA-65, so 814
// attempts all fail with probability below 2^-250.
constexpr std::size_t kMaxSignAttempts = 814;

// Rejection sampling reads the XOF a block at a time.
constexpr std::size_t kShake128Block = kShake128Rate;
constexpr std::size_t kShake256Block = kShake256Rate;

// --- Constant-time support ---------------------------------------------------

// Marks a value computed from secrets as public (see core/pq/ct.hpp).
void declassify(const void* p, std::size_t n) noexcept {
  ct::declassify(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(p), n));
}

// All ones when x is negative, else zero.
constexpr std::int32_t sign_mask(std::int32_t x) { return x >> 31; }

// All ones when x != 0, for x in [0, 2^31).
constexpr std::int32_t nonzero_mask(std::int32_t x) { return sign_mask(-x); }

constexpr std::int32_t ct_abs(std::int32_t x) {
  const std::int32_t m = sign_mask(x);
  return (x ^ m) - m;
}

void wipe(void* p, std::size_t n) noexcept { sodium_memzero(p, n); }

// Wipes an object when leaving scope, whichever way.
template <class T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& obj) noexcept : obj_(obj) {}
  ~WipeOnExit() { wipe(&obj_, sizeof(T)); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  T& obj_;
};

// --- Field arithmetic ---------------------------------------------------------

constexpr std::int64_t pow_mod(std::int64_t base, std::int64_t exp) {
  std::int64_t result = 1;
  base %= kQ;
  while (exp > 0) {
    if (exp & 1) result = result * base % kQ;
    base = base * base % kQ;
    exp >>= 1;
  }
  return result;
}

// q^-1 mod 2^32 by Newton iteration.
constexpr std::uint32_t inverse_q_mod_2_32() {
  std::uint32_t x = static_cast<std::uint32_t>(kQ);
  for (int i = 0; i < 5; ++i) x *= 2u - static_cast<std::uint32_t>(kQ) * x;
  return x;
}
constexpr std::uint32_t kQInv = inverse_q_mod_2_32();
static_assert(kQInv * static_cast<std::uint32_t>(kQ) == 1u);
static_assert(kQInv == 58728449u);

constexpr std::int64_t kMont = (std::int64_t{1} << 32) % kQ;  // R mod q

// MontgomeryReduce (FIPS 204, Algorithm 49): a * 2^-32 mod q for
// |a| < 2^31 * q, with the result in (-q, q).
constexpr std::int32_t montgomery_reduce(std::int64_t a) {
  const auto t = static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * kQInv);
  return static_cast<std::int32_t>((a - static_cast<std::int64_t>(t) * kQ) >> 32);
}

constexpr std::int32_t mont_mul(std::int32_t a, std::int32_t b) {
  return montgomery_reduce(static_cast<std::int64_t>(a) * b);
}

// A representative of a mod q in about [-0.75q, 0.75q], for a < 2^31 - 2^22.
constexpr std::int32_t reduce32(std::int32_t a) {
  const std::int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}

// Maps (-q, q) to [0, q).
constexpr std::int32_t add_q_if_negative(std::int32_t a) { return a + (sign_mask(a) & kQ); }

// The representative in [0, q) of any a < 2^31 - 2^22.
constexpr std::int32_t freeze(std::int32_t a) { return add_q_if_negative(reduce32(a)); }

// The representative in (-(q-1)/2, (q-1)/2] of a in (-q, q).
constexpr std::int32_t centered(std::int32_t a) {
  a = add_q_if_negative(a);
  return a - (sign_mask((kQ - 1) / 2 - a) & kQ);
}

// A constant in [0, q) moved to (-q/2, q/2], which keeps products small.
constexpr std::int32_t centre_constant(std::int64_t v) {
  return static_cast<std::int32_t>(v > kQ / 2 ? v - kQ : v);
}

// Bit reversal of an 8-bit index (BitRev8 in FIPS 204).
constexpr std::size_t bit_rev8(std::size_t m) {
  std::size_t r = 0;
  for (int i = 0; i < 8; ++i) r |= ((m >> i) & 1) << (7 - i);
  return r;
}

// zeta^BitRev8(m) in Montgomery form, centred; zeta = 1753 is the 512th root
// of unity that FIPS 204 fixes.
constexpr std::int32_t kZeta = 1753;
constexpr std::array<std::int32_t, kN> make_zetas() {
  std::array<std::int32_t, kN> z{};
  for (std::size_t m = 0; m < kN; ++m) {
    z[m] = centre_constant(pow_mod(kZeta, static_cast<std::int64_t>(bit_rev8(m))) * kMont % kQ);
  }
  return z;
}
constexpr std::array<std::int32_t, kN> kZetas = make_zetas();
static_assert(pow_mod(kZeta, 256) == kQ - 1, "1753 must be a primitive 512th root of unity");

// 256^-1 (FIPS 204's f = 8347681) times R^2, so that the last Montgomery step
// of the inverse NTT also cancels the R^-1 left by the pointwise products.
constexpr std::int32_t kInvNMont = centre_constant(pow_mod(kN, kQ - 2) * kMont % kQ * kMont % kQ);
static_assert(pow_mod(kN, kQ - 2) == 8347681);

struct Poly {
  alignas(32) std::array<std::int32_t, kN> c;
};
using VecL = std::array<Poly, kL>;
using VecK = std::array<Poly, kK>;
using Matrix = std::array<VecL, kK>;

// One forward layer: butterflies at distance Len, twiddles from kZetas[m+1].
template <std::size_t Len>
void ntt_layer(Poly& p, std::size_t& m) noexcept {
  for (std::size_t start = 0; start < kN; start += 2 * Len) {
    const std::int32_t z = kZetas[++m];
    std::int32_t* a = p.c.data() + start;
    for (std::size_t j = 0; j < Len; ++j) {
      const std::int32_t t = mont_mul(z, a[j + Len]);
      a[j + Len] = a[j] - t;
      a[j] = a[j] + t;
    }
  }
}

// NTT (FIPS 204, Algorithm 41). Input |a| < 2^30; each layer adds less than q.
void ntt(Poly& p) noexcept {
  std::size_t m = 0;
  ntt_layer<128>(p, m);
  ntt_layer<64>(p, m);
  ntt_layer<32>(p, m);
  ntt_layer<16>(p, m);
  ntt_layer<8>(p, m);
  ntt_layer<4>(p, m);
  ntt_layer<2>(p, m);
  ntt_layer<1>(p, m);
}

template <std::size_t Len>
void ntt_inverse_layer(Poly& p, std::size_t& m) noexcept {
  for (std::size_t start = 0; start < kN; start += 2 * Len) {
    const std::int32_t z = -kZetas[--m];
    std::int32_t* a = p.c.data() + start;
    for (std::size_t j = 0; j < Len; ++j) {
      const std::int32_t t = a[j];
      a[j] = t + a[j + Len];
      a[j + Len] = mont_mul(z, t - a[j + Len]);
    }
  }
}

// The last inverse layer's twiddle with the scaling folded in.
constexpr std::int32_t kInvNZetaMont =
    montgomery_reduce(static_cast<std::int64_t>(-kZetas[1]) * kInvNMont);

// NTT^-1 (FIPS 204, Algorithm 42), times R to undo one Montgomery product.
// Input |a| < q: the sums double per layer and stay below 256q < 2^31, so no
// reduction is needed before the last layer, which also scales by 1/256.
// Output in (-q, q).
void ntt_inverse(Poly& p) noexcept {
  std::size_t m = kN;
  ntt_inverse_layer<1>(p, m);
  ntt_inverse_layer<2>(p, m);
  ntt_inverse_layer<4>(p, m);
  ntt_inverse_layer<8>(p, m);
  ntt_inverse_layer<16>(p, m);
  ntt_inverse_layer<32>(p, m);
  ntt_inverse_layer<64>(p, m);
  constexpr std::size_t kHalf = kN / 2;
  for (std::size_t j = 0; j < kHalf; ++j) {
    const std::int32_t t = p.c[j];
    const std::int32_t u = p.c[j + kHalf];
    p.c[j] = mont_mul(kInvNMont, t + u);
    p.c[j + kHalf] = mont_mul(kInvNZetaMont, t - u);
  }
}

// Pointwise product in the NTT domain (MultiplyNTT, Algorithm 45), times R^-1.
void multiply_ntt(Poly& out, const Poly& a, const Poly& b) noexcept {
  for (std::size_t i = 0; i < kN; ++i) out.c[i] = mont_mul(a.c[i], b.c[i]);
}

// out = A * v in the NTT domain (MatrixVectorNTT, Algorithm 48), each row
// summed in 64 bits and reduced once.
void matrix_vector_ntt(VecK& out, const Matrix& a, const VecL& v) noexcept {
  for (std::size_t i = 0; i < kK; ++i) {
    for (std::size_t n = 0; n < kN; ++n) {
      std::int64_t acc = 0;
      for (std::size_t j = 0; j < kL; ++j) {
        acc += static_cast<std::int64_t>(a[i][j].c[n]) * v[j].c[n];
      }
      out[i].c[n] = montgomery_reduce(acc);
    }
  }
}

template <std::size_t M>
void ntt_all(std::array<Poly, M>& v) noexcept {
  for (auto& p : v) ntt(p);
}

template <std::size_t M>
void ntt_inverse_all(std::array<Poly, M>& v) noexcept {
  for (auto& p : v) ntt_inverse(p);
}

// --- Rounding (FIPS 204, section 7.4) -----------------------------------------

struct Split {
  std::int32_t high;
  std::int32_t low;
};

// Power2Round (Algorithm 35) on r in [0, q): r = high * 2^d + low with low in
// (-2^(d-1), 2^(d-1)].
constexpr Split power2round(std::int32_t r) {
  const std::int32_t high = (r + (1 << (kD - 1)) - 1) >> kD;
  return {high, r - (high << kD)};
}

// Decompose (Algorithm 36) on r in [0, q) for gamma2 = (q-1)/32: high in
// [0, 15], low in (-gamma2, gamma2], except that the top interval (where
// r - low = q - 1) folds onto high = 0 with low = r - q.
constexpr Split decompose(std::int32_t r) {
  // high = floor((r + gamma2 - 1) / (2 gamma2)), with 2 gamma2 = 512 * 1023
  // and the division by 1023 done as a multiply-shift, exact for this range.
  const std::int32_t x = (r + kGamma2 - 1) >> 9;
  std::int32_t high = (x * 1025 + (1 << 9)) >> 20;
  std::int32_t low = r - high * 2 * kGamma2;
  const std::int32_t wrap = sign_mask(15 - high);  // high == 16
  low += wrap;
  high &= 15;
  return {high, low};
}

// HighBits (Algorithm 37). The signer takes LowBits (Algorithm 38) from the
// same decompose call that it needs for the hint.
constexpr std::int32_t high_bits(std::int32_t r) { return decompose(r).high; }

// MakeHint (Algorithm 39): 1 when adding z to r changes the high bits. The
// signer already holds HighBits(r + z), so it passes that and r in [0, q).
constexpr std::int32_t make_hint(std::int32_t high_of_sum, std::int32_t r) {
  return -nonzero_mask(high_bits(r) ^ high_of_sum);
}

// UseHint (Algorithm 40). Public inputs only (verification).
constexpr std::int32_t use_hint(std::int32_t h, std::int32_t r) {
  const Split s = decompose(r);
  if (h == 0) return s.high;
  return s.low > 0 ? (s.high + 1) & 15 : (s.high - 1) & 15;
}

// --- Bit packing (FIPS 204, section 7.1) ----------------------------------------

// SimpleBitPack / BitPack (Algorithms 16, 17): 256 values of Bits bits each,
// little-endian; `map` turns a coefficient into its non-negative packed value.
template <int Bits, class Map>
void pack_poly(const Poly& p, std::uint8_t* out, Map map) noexcept {
  std::uint64_t acc = 0;
  int have = 0;
  for (std::size_t i = 0; i < kN; ++i) {
    acc |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(map(p.c[i]))) << have;
    have += Bits;
    while (have >= 8) {
      *out++ = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      have -= 8;
    }
  }
}

// SimpleBitUnpack / BitUnpack (Algorithms 18, 19).
template <int Bits, class Map>
void unpack_poly(const std::uint8_t* in, Poly& p, Map map) noexcept {
  constexpr std::uint64_t kMask = (std::uint64_t{1} << Bits) - 1;
  std::uint64_t acc = 0;
  int have = 0;
  for (std::size_t i = 0; i < kN; ++i) {
    while (have < Bits) {
      acc |= static_cast<std::uint64_t>(*in++) << have;
      have += 8;
    }
    p.c[i] = map(static_cast<std::int32_t>(acc & kMask));
    acc >>= Bits;
    have -= Bits;
  }
}

// pkEncode (Algorithm 22).
void pk_encode(std::span<const std::uint8_t, kRhoBytes> rho, const VecK& t1,
               std::span<std::uint8_t, kPublicKeyBytes> pk) noexcept {
  std::memcpy(pk.data(), rho.data(), kRhoBytes);
  for (std::size_t i = 0; i < kK; ++i) {
    pack_poly<kT1Bits>(t1[i], pk.data() + kRhoBytes + i * kT1PolyBytes,
                       [](std::int32_t v) { return v; });
  }
}

// pkDecode (Algorithm 23); every 10-bit value is a valid t1 coefficient.
void pk_decode(std::span<const std::uint8_t, kPublicKeyBytes> pk,
               std::span<std::uint8_t, kRhoBytes> rho, VecK& t1) noexcept {
  std::memcpy(rho.data(), pk.data(), kRhoBytes);
  for (std::size_t i = 0; i < kK; ++i) {
    unpack_poly<kT1Bits>(pk.data() + kRhoBytes + i * kT1PolyBytes, t1[i],
                         [](std::int32_t v) { return v; });
  }
}

// skEncode (Algorithm 24); s1, s2 and t0 as centred coefficients.
void sk_encode(std::span<const std::uint8_t, kRhoBytes> rho,
               std::span<const std::uint8_t, kKeyBytes> key,
               std::span<const std::uint8_t, kTrBytes> tr, const VecL& s1, const VecK& s2,
               const VecK& t0, std::span<std::uint8_t, kSecretKeyBytes> sk) noexcept {
  std::uint8_t* out = sk.data();
  std::memcpy(out, rho.data(), kRhoBytes);
  out += kRhoBytes;
  std::memcpy(out, key.data(), kKeyBytes);
  out += kKeyBytes;
  std::memcpy(out, tr.data(), kTrBytes);
  out += kTrBytes;
  const auto eta_map = [](std::int32_t v) { return kEta - v; };
  for (const auto& p : s1) {
    pack_poly<kEtaBits>(p, out, eta_map);
    out += kEtaPolyBytes;
  }
  for (const auto& p : s2) {
    pack_poly<kEtaBits>(p, out, eta_map);
    out += kEtaPolyBytes;
  }
  for (const auto& p : t0) {
    pack_poly<kT0Bits>(p, out, [](std::int32_t v) { return (1 << (kD - 1)) - v; });
    out += kT0PolyBytes;
  }
}

// w1Encode (Algorithm 28).
void w1_encode(const VecK& w1, std::span<std::uint8_t, kW1Bytes> out) noexcept {
  for (std::size_t i = 0; i < kK; ++i) {
    pack_poly<kW1Bits>(w1[i], out.data() + i * kW1PolyBytes, [](std::int32_t v) { return v; });
  }
}

// HintBitPack (Algorithm 20): for each polynomial the indices of its ones,
// then the running counts. Called on the final, public hint only.
void hint_bit_pack(const VecK& h, std::uint8_t* out) noexcept {
  std::memset(out, 0, kOmega + kK);
  std::size_t index = 0;
  for (std::size_t i = 0; i < kK; ++i) {
    for (std::size_t j = 0; j < kN; ++j) {
      if (h[i].c[j] != 0) out[index++] = static_cast<std::uint8_t>(j);
    }
    out[kOmega + i] = static_cast<std::uint8_t>(index);
  }
}

// HintBitUnpack (Algorithm 21). Rejects counts that fall or pass omega,
// indices that do not strictly increase within a polynomial, and non-zero
// padding, so that every hint vector has exactly one encoding.
bool hint_bit_unpack(const std::uint8_t* in, VecK& h) noexcept {
  for (auto& p : h) p.c.fill(0);
  std::size_t index = 0;
  for (std::size_t i = 0; i < kK; ++i) {
    const std::size_t limit = in[kOmega + i];
    if (limit < index || limit > kOmega) return false;
    const std::size_t first = index;
    for (; index < limit; ++index) {
      if (index > first && in[index - 1] >= in[index]) return false;
      h[i].c[in[index]] = 1;
    }
  }
  for (; index < kOmega; ++index) {
    if (in[index] != 0) return false;
  }
  return true;
}

// sigEncode (Algorithm 26).
void sig_encode(std::span<const std::uint8_t, kCTildeBytes> c_tilde, const VecL& z, const VecK& h,
                std::span<std::uint8_t, kSignatureBytes> sig) noexcept {
  std::uint8_t* out = sig.data();
  std::memcpy(out, c_tilde.data(), kCTildeBytes);
  out += kCTildeBytes;
  for (const auto& p : z) {
    pack_poly<kZBits>(p, out, [](std::int32_t v) { return kGamma1 - v; });
    out += kZPolyBytes;
  }
  hint_bit_pack(h, out);
}

// sigDecode (Algorithm 27); false for a malformed hint encoding.
bool sig_decode(std::span<const std::uint8_t, kSignatureBytes> sig,
                std::span<std::uint8_t, kCTildeBytes> c_tilde, VecL& z, VecK& h) noexcept {
  const std::uint8_t* in = sig.data();
  std::memcpy(c_tilde.data(), in, kCTildeBytes);
  in += kCTildeBytes;
  for (auto& p : z) {
    unpack_poly<kZBits>(in, p, [](std::int32_t v) { return kGamma1 - v; });
    in += kZPolyBytes;
  }
  return hint_bit_unpack(in, h);
}

// --- Sampling (FIPS 204, section 7.3) --------------------------------------------

// RejNTTPoly (Algorithm 30) with CoeffFromThreeBytes (Algorithm 14): a matrix
// entry in the NTT domain from SHAKE128(rho || s || r). Public input.
void rej_ntt_poly(std::span<const std::uint8_t, kRhoBytes> rho, std::uint8_t s, std::uint8_t r,
                  Poly& a) noexcept {
  Shake128 g;
  g.absorb(rho);
  const std::array<std::uint8_t, 2> index{s, r};
  g.absorb(index);
  std::array<std::uint8_t, kShake128Block> buf{};
  std::size_t j = 0;
  while (j < kN) {
    g.squeeze(buf);
    for (std::size_t i = 0; i + 3 <= buf.size() && j < kN; i += 3) {
      const std::uint32_t v = static_cast<std::uint32_t>(buf[i]) |
                              static_cast<std::uint32_t>(buf[i + 1]) << 8 |
                              static_cast<std::uint32_t>(buf[i + 2] & 0x7F) << 16;
      if (v < static_cast<std::uint32_t>(kQ)) a.c[j++] = static_cast<std::int32_t>(v);
    }
  }
}

// ExpandA (Algorithm 32).
void expand_a(std::span<const std::uint8_t, kRhoBytes> rho, Matrix& a) noexcept {
  for (std::size_t r = 0; r < kK; ++r) {
    for (std::size_t s = 0; s < kL; ++s) {
      rej_ntt_poly(rho, static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(r), a[r][s]);
    }
  }
}

// RejBoundedPoly (Algorithm 31) with CoeffFromHalfByte (Algorithm 15) for
// eta = 4: nibbles below 9 become 4 - b. Which nibbles are rejected says
// nothing about the accepted ones, so only those decisions are declassified;
// the values stay secret.
void rej_bounded_poly(std::span<const std::uint8_t, kRhoPrimeBytes> rho_prime, std::uint16_t r,
                      Poly& a) noexcept {
  Shake256 h;
  h.absorb(rho_prime);
  const std::array<std::uint8_t, 2> index{static_cast<std::uint8_t>(r),
                                          static_cast<std::uint8_t>(r >> 8)};
  h.absorb(index);
  std::array<std::uint8_t, kShake256Block> buf{};
  std::array<std::uint8_t, 2 * kShake256Block> nibbles{};
  std::array<std::uint8_t, 2 * kShake256Block> keep{};
  std::size_t j = 0;
  while (j < kN) {
    h.squeeze(buf);
    for (std::size_t i = 0; i < buf.size(); ++i) {
      nibbles[2 * i] = static_cast<std::uint8_t>(buf[i] & 15);
      nibbles[2 * i + 1] = static_cast<std::uint8_t>(buf[i] >> 4);
    }
    for (std::size_t i = 0; i < nibbles.size(); ++i) {
      keep[i] = static_cast<std::uint8_t>(sign_mask(nibbles[i] - 9) & 1);
    }
    declassify(keep.data(), keep.size());
    for (std::size_t i = 0; i < nibbles.size() && j < kN; ++i) {
      if (keep[i] != 0) a.c[j++] = kEta - nibbles[i];
    }
  }
  wipe(buf.data(), buf.size());
  wipe(nibbles.data(), nibbles.size());
}

// ExpandS (Algorithm 33).
void expand_s(std::span<const std::uint8_t, kRhoPrimeBytes> rho_prime, VecL& s1,
              VecK& s2) noexcept {
  for (std::size_t r = 0; r < kL; ++r)
    rej_bounded_poly(rho_prime, static_cast<std::uint16_t>(r), s1[r]);
  for (std::size_t r = 0; r < kK; ++r) {
    rej_bounded_poly(rho_prime, static_cast<std::uint16_t>(r + kL), s2[r]);
  }
}

// ExpandMask (Algorithm 34): y with coefficients in (-gamma1, gamma1].
void expand_mask(std::span<const std::uint8_t, kRhoPrimePrimeBytes> rho, std::uint16_t kappa,
                 VecL& y) noexcept {
  std::array<std::uint8_t, kZPolyBytes> buf{};
  for (std::size_t r = 0; r < kL; ++r) {
    const auto n = static_cast<std::uint16_t>(kappa + r);
    const std::array<std::uint8_t, 2> index{static_cast<std::uint8_t>(n),
                                            static_cast<std::uint8_t>(n >> 8)};
    Shake256 h;
    h.absorb(rho);
    h.absorb(index);
    h.squeeze(buf);
    unpack_poly<kZBits>(buf.data(), y[r], [](std::int32_t v) { return kGamma1 - v; });
  }
  wipe(buf.data(), buf.size());
}

// SampleInBall (Algorithm 29): tau coefficients of +-1. In signing c_tilde
// stays secret until its attempt is accepted, so the swap touches every
// candidate position and only the rejection of out-of-range bytes branches.
void sample_in_ball(std::span<const std::uint8_t, kCTildeBytes> c_tilde, Poly& c) noexcept {
  Shake256 h;
  h.absorb(c_tilde);
  std::array<std::uint8_t, kShake256Block> buf{};
  h.squeeze(buf);
  std::uint64_t signs = 0;
  for (std::size_t i = 0; i < 8; ++i) signs |= static_cast<std::uint64_t>(buf[i]) << (8 * i);
  std::size_t pos = 8;
  std::array<std::uint8_t, kN> coeffs{};  // two's complement bytes
  for (std::size_t i = kN - static_cast<std::size_t>(kTau); i < kN; ++i) {
    std::int32_t j = 0;
    for (;;) {
      if (pos == buf.size()) {
        h.squeeze(buf);
        pos = 0;
      }
      j = buf[pos++];
      std::uint8_t reject =
          static_cast<std::uint8_t>(sign_mask(static_cast<std::int32_t>(i) - j) & 1);
      declassify(&reject, sizeof reject);
      if (reject == 0) break;
    }
    // -1 or +1 as a byte.
    const auto sign = static_cast<std::uint8_t>(1 | (0u - static_cast<std::uint32_t>(signs & 1)));
    signs >>= 1;
    // c_i = c_j; c_j = sign, touching every position. Positions above i are
    // still zero and never equal j, so a full pass changes nothing there.
    const auto jb = static_cast<std::uint8_t>(j);
    std::uint8_t moved = 0;
    for (std::size_t k = 0; k < kN; ++k) {
      const std::uint32_t diff = static_cast<std::uint8_t>(k) ^ jb;
      const auto hit = static_cast<std::uint8_t>((diff - 1) >> 8);  // 0xFF when k == j
      moved = static_cast<std::uint8_t>(moved | (coeffs[k] & hit));
      coeffs[k] = static_cast<std::uint8_t>((coeffs[k] & ~hit) | (sign & hit));
    }
    // Position i is still zero unless j == i, when moved is zero instead.
    coeffs[i] = static_cast<std::uint8_t>(coeffs[i] | moved);
  }
  for (std::size_t k = 0; k < kN; ++k) c.c[k] = static_cast<std::int8_t>(coeffs[k]);
  wipe(coeffs.data(), coeffs.size());
  wipe(buf.data(), buf.size());
  wipe(&signs, sizeof signs);
}

// --- Key generation and signing -------------------------------------------------

// The key as expanded from its seed. Everything but rho, tr and A is secret.
struct KeyState {
  std::array<std::uint8_t, kRhoBytes> rho;
  std::array<std::uint8_t, kKeyBytes> key;
  std::array<std::uint8_t, kTrBytes> tr;
  Matrix a_hat;
  VecL s1;
  VecK s2;
  VecK t0;
  VecL s1_hat;
};

// ML-DSA.KeyGen_internal (Algorithm 6). Also writes the public key.
void keygen_internal(std::span<const std::uint8_t, kSeedBytes> seed, KeyState& ks,
                     std::span<std::uint8_t, kPublicKeyBytes> pk) noexcept {
  struct Scratch {
    std::array<std::uint8_t, kRhoBytes + kRhoPrimeBytes + kKeyBytes> expanded;
    VecK t;
    VecK t1;
  } s;
  WipeOnExit wipe_scratch(s);

  std::array<std::uint8_t, kSeedBytes + 2> input{};
  std::memcpy(input.data(), seed.data(), kSeedBytes);
  input[kSeedBytes] = static_cast<std::uint8_t>(kK);
  input[kSeedBytes + 1] = static_cast<std::uint8_t>(kL);
  shake256(input, s.expanded);
  wipe(input.data(), input.size());

  std::memcpy(ks.rho.data(), s.expanded.data(), kRhoBytes);
  declassify(ks.rho.data(), ks.rho.size());  // the public key's first field
  const std::span<const std::uint8_t, kRhoPrimeBytes> rho_prime(s.expanded.data() + kRhoBytes,
                                                                kRhoPrimeBytes);
  std::memcpy(ks.key.data(), s.expanded.data() + kRhoBytes + kRhoPrimeBytes, kKeyBytes);

  expand_a(ks.rho, ks.a_hat);
  expand_s(rho_prime, ks.s1, ks.s2);
  ks.s1_hat = ks.s1;
  ntt_all(ks.s1_hat);
  matrix_vector_ntt(s.t, ks.a_hat, ks.s1_hat);
  ntt_inverse_all(s.t);
  for (std::size_t i = 0; i < kK; ++i) {
    for (std::size_t n = 0; n < kN; ++n) {
      const Split parts = power2round(freeze(s.t[i].c[n] + ks.s2[i].c[n]));
      s.t1[i].c[n] = parts.high;
      ks.t0[i].c[n] = parts.low;
    }
  }
  pk_encode(ks.rho, s.t1, pk);
  declassify(pk.data(), pk.size());
  shake256(pk, ks.tr);
}

// ML-DSA.Sign_internal (Algorithm 7) from mu = H(tr || M', 64), with the key
// already expanded. The attempts' accept/reject decisions are public.
void sign_internal(KeyState& ks, std::span<const std::uint8_t, kMuBytes> mu,
                   std::span<const std::uint8_t, kRandomBytes> rnd,
                   std::span<std::uint8_t, kSignatureBytes> sig) {
  struct Scratch {
    VecK s2_hat;
    VecK t0_hat;
    std::array<std::uint8_t, kRhoPrimePrimeBytes> rho_pp;
    VecL y;
    VecL z;
    VecK w;
    VecK w1;
    VecK cs2;
    VecK ct0;
    VecK h;
    Poly c;
    std::array<std::uint8_t, kW1Bytes> w1_packed;
    std::array<std::uint8_t, kCTildeBytes> c_tilde;
  } s;
  WipeOnExit wipe_scratch(s);

  s.s2_hat = ks.s2;
  ntt_all(s.s2_hat);
  s.t0_hat = ks.t0;
  ntt_all(s.t0_hat);

  {
    Shake256 hash;
    hash.absorb(ks.key);
    hash.absorb(rnd);
    hash.absorb(mu);
    hash.squeeze(s.rho_pp);
  }

  for (std::size_t attempt = 0; attempt < kMaxSignAttempts; ++attempt) {
    expand_mask(s.rho_pp, static_cast<std::uint16_t>(attempt * kL), s.y);

    // w = NTT^-1(A * NTT(y)); w1 = HighBits(w).
    s.z = s.y;
    ntt_all(s.z);
    matrix_vector_ntt(s.w, ks.a_hat, s.z);
    ntt_inverse_all(s.w);
    for (std::size_t i = 0; i < kK; ++i) {
      for (auto& v : s.w[i].c) v = freeze(v);
      for (std::size_t n = 0; n < kN; ++n) s.w1[i].c[n] = high_bits(s.w[i].c[n]);
    }
    w1_encode(s.w1, s.w1_packed);
    {
      Shake256 hash;
      hash.absorb(mu);
      hash.absorb(s.w1_packed);
      hash.squeeze(s.c_tilde);
    }
    sample_in_ball(s.c_tilde, s.c);
    ntt(s.c);

    // z = y + c s1; the products are small, so their centred
    // representatives are exact.
    for (std::size_t i = 0; i < kL; ++i) {
      multiply_ntt(s.z[i], s.c, ks.s1_hat[i]);
      ntt_inverse(s.z[i]);
      for (std::size_t n = 0; n < kN; ++n) s.z[i].c[n] = s.y[i].c[n] + centered(s.z[i].c[n]);
    }
    for (std::size_t i = 0; i < kK; ++i) {
      multiply_ntt(s.cs2[i], s.c, s.s2_hat[i]);
      ntt_inverse(s.cs2[i]);
      multiply_ntt(s.ct0[i], s.c, s.t0_hat[i]);
      ntt_inverse(s.ct0[i]);
    }

    // Every bound is evaluated in full; only their conjunction is revealed.
    std::int32_t reject = 0;
    for (const auto& p : s.z) {
      for (const std::int32_t v : p.c) reject |= sign_mask(kGamma1 - kBeta - 1 - ct_abs(v));
    }
    std::int32_t hints = 0;
    for (std::size_t i = 0; i < kK; ++i) {
      for (std::size_t n = 0; n < kN; ++n) {
        // r = w - c s2 in [0, q); r0 = LowBits(r).
        const std::int32_t r = freeze(s.w[i].c[n] - centered(s.cs2[i].c[n]));
        const std::int32_t ct0 = centered(s.ct0[i].c[n]);
        const Split parts = decompose(r);
        reject |= sign_mask(kGamma2 - kBeta - 1 - ct_abs(parts.low));
        reject |= sign_mask(kGamma2 - 1 - ct_abs(ct0));
        // h = MakeHint(-c t0, w - c s2 + c t0): do the high bits of r + c t0
        // and of r differ?
        const std::int32_t h = make_hint(parts.high, freeze(r + ct0));
        s.h[i].c[n] = h;
        hints += h;
      }
    }
    reject |= sign_mask(static_cast<std::int32_t>(kOmega) - hints);
    std::uint8_t accept = static_cast<std::uint8_t>(~reject & 1);
    declassify(&accept, sizeof accept);
    if (accept != 0) {
      // The hint vector is part of the signature from here on.
      declassify(&s.h, sizeof s.h);
      sig_encode(s.c_tilde, s.z, s.h, sig);
      return;
    }
  }
  qv::stop("signing rejection loop exceeded its bound");
}

// mu = H(tr || M', 64) with M' = 0 || |ctx| || ctx || M (ML-DSA.Sign and
// ML-DSA.Verify, Algorithms 2 and 3, pure form).
void message_representative(std::span<const std::uint8_t, kTrBytes> tr,
                            std::span<const std::uint8_t> message,
                            std::span<const std::uint8_t> context,
                            std::span<std::uint8_t, kMuBytes> mu) noexcept {
  Shake256 hash;
  hash.absorb(tr);
  const std::array<std::uint8_t, 2> prefix{0, static_cast<std::uint8_t>(context.size())};
  hash.absorb(prefix);
  hash.absorb(context);
  hash.absorb(message);
  hash.squeeze(mu);
}

// ML-DSA.Verify_internal (Algorithm 8) from mu; pk and sig are public.
bool verify_internal(std::span<const std::uint8_t, kPublicKeyBytes> pk,
                     std::span<const std::uint8_t, kMuBytes> mu,
                     std::span<const std::uint8_t, kSignatureBytes> sig) noexcept {
  std::array<std::uint8_t, kRhoBytes> rho{};
  std::array<std::uint8_t, kCTildeBytes> c_tilde{};
  Matrix a_hat;
  VecK t1;
  VecL z;
  VecK h;
  Poly c;
  pk_decode(pk, rho, t1);
  if (!sig_decode(sig, c_tilde, z, h)) return false;
  for (const auto& p : z) {
    for (const std::int32_t v : p.c) {
      if (ct_abs(v) >= kGamma1 - kBeta) return false;
    }
  }

  expand_a(rho, a_hat);
  sample_in_ball(c_tilde, c);
  ntt(c);
  ntt_all(z);
  VecK w;
  matrix_vector_ntt(w, a_hat, z);
  for (std::size_t i = 0; i < kK; ++i) {
    for (auto& v : t1[i].c) v <<= kD;
    ntt(t1[i]);
    multiply_ntt(t1[i], c, t1[i]);
    for (std::size_t n = 0; n < kN; ++n) w[i].c[n] = reduce32(w[i].c[n] - t1[i].c[n]);
    ntt_inverse(w[i]);
    for (std::size_t n = 0; n < kN; ++n) w[i].c[n] = use_hint(h[i].c[n], freeze(w[i].c[n]));
  }
  std::array<std::uint8_t, kW1Bytes> w1_packed{};
  w1_encode(w, w1_packed);
  std::array<std::uint8_t, kCTildeBytes> c_tilde_check{};
  Shake256 hash;
  hash.absorb(mu);
  hash.absorb(w1_packed);
  hash.squeeze(c_tilde_check);
  return c_tilde == c_tilde_check;
}

}  // namespace

void keygen(std::span<const std::uint8_t, kSeedBytes> seed,
            std::span<std::uint8_t, kPublicKeyBytes> pk) noexcept {
  KeyState ks;
  WipeOnExit wipe_key(ks);
  keygen_internal(seed, ks, pk);
}

void keygen_expanded(std::span<const std::uint8_t, kSeedBytes> seed,
                     std::span<std::uint8_t, kPublicKeyBytes> pk,
                     std::span<std::uint8_t, kSecretKeyBytes> sk) noexcept {
  KeyState ks;
  WipeOnExit wipe_key(ks);
  keygen_internal(seed, ks, pk);
  sk_encode(ks.rho, ks.key, ks.tr, ks.s1, ks.s2, ks.t0, sk);
}

std::expected<void, Error> sign(std::span<const std::uint8_t> seed,
                                std::span<const std::uint8_t> message,
                                std::span<const std::uint8_t> context,
                                std::span<const std::uint8_t, kRandomBytes> rnd,
                                std::span<std::uint8_t, kSignatureBytes> sig) {
  if (seed.size() != kSeedBytes) return std::unexpected(Error::BadLength);
  if (context.size() > kMaxContextBytes) return std::unexpected(Error::ContextTooLong);
  KeyState ks;
  WipeOnExit wipe_key(ks);
  std::array<std::uint8_t, kPublicKeyBytes> pk{};
  keygen_internal(seed.first<kSeedBytes>(), ks, pk);
  std::array<std::uint8_t, kMuBytes> mu{};
  message_representative(ks.tr, message, context, mu);
  sign_internal(ks, mu, rnd, sig);
  return {};
}

void sign_mu(std::span<const std::uint8_t, kSeedBytes> seed,
             std::span<const std::uint8_t, kMuBytes> mu,
             std::span<const std::uint8_t, kRandomBytes> rnd,
             std::span<std::uint8_t, kSignatureBytes> sig) {
  KeyState ks;
  WipeOnExit wipe_key(ks);
  std::array<std::uint8_t, kPublicKeyBytes> pk{};
  keygen_internal(seed, ks, pk);
  sign_internal(ks, mu, rnd, sig);
}

bool verify(std::span<const std::uint8_t> pk, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> context, std::span<const std::uint8_t> sig) noexcept {
  if (pk.size() != kPublicKeyBytes || sig.size() != kSignatureBytes ||
      context.size() > kMaxContextBytes) {
    return false;
  }
  const auto pk_fixed = pk.first<kPublicKeyBytes>();
  std::array<std::uint8_t, kTrBytes> tr{};
  shake256(pk_fixed, tr);
  std::array<std::uint8_t, kMuBytes> mu{};
  message_representative(tr, message, context, mu);
  return verify_internal(pk_fixed, mu, sig.first<kSignatureBytes>());
}

}  // namespace qv::pq::mldsa65
