#include "net/sha256_block.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <cstring>

namespace qv::net {
namespace {

// The constants are derived here from their definition instead of being
// copied in as a table: K are the first 32 bits of the fractional parts of
// the cube roots of the first 64 primes (FIPS 180-4, 4.2.2), H(0) those of
// the square roots of the first 8 primes (5.3.3).
__extension__ using Wide = unsigned __int128;

constexpr std::size_t kRounds = 64;

constexpr std::array<std::uint32_t, kRounds> first_primes() {
  std::array<std::uint32_t, kRounds> primes{};
  std::size_t found = 0;
  for (std::uint32_t n = 2; found < kRounds; ++n) {
    bool prime = true;
    for (std::uint32_t d = 2; d * d <= n; ++d) {
      if (n % d == 0) {
        prime = false;
        break;
      }
    }
    if (prime) primes[found++] = n;
  }
  return primes;
}

// The largest x with x^power <= value, by bisection.
constexpr std::uint64_t integer_root(Wide value, int power) {
  std::uint64_t low = 0;
  std::uint64_t high = std::uint64_t{1} << 43;  // enough for p * 2^96 with p < 2^10
  while (low < high) {
    const std::uint64_t mid = low + (high - low + 1) / 2;
    Wide raised = 1;
    for (int i = 0; i < power; ++i) raised *= mid;
    if (raised <= value) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  return low;
}

// The first 32 bits of the fraction of the root of p: the root of p * 2^(32
// * power), taken modulo 2^32.
constexpr std::uint32_t root_fraction_bits(std::uint32_t p, int power) {
  const Wide scaled = Wide{p} << (32 * power);
  return static_cast<std::uint32_t>(integer_root(scaled, power));
}

constexpr std::array<std::uint32_t, kRounds> round_constants() {
  const auto primes = first_primes();
  std::array<std::uint32_t, kRounds> k{};
  for (std::size_t i = 0; i < kRounds; ++i) k[i] = root_fraction_bits(primes[i], 3);
  return k;
}

constexpr Sha256State initial_state() {
  const auto primes = first_primes();
  Sha256State h{};
  for (std::size_t i = 0; i < kSha256StateWords; ++i) h[i] = root_fraction_bits(primes[i], 2);
  return h;
}

alignas(16) constexpr std::array<std::uint32_t, kRounds> kRoundConstants = round_constants();
constexpr Sha256State kInitialState = initial_state();

// Spot checks against the values printed in the standard.
static_assert(kRoundConstants[0] == 0x428a2f98U && kRoundConstants[63] == 0xc67178f2U);
static_assert(kInitialState[0] == 0x6a09e667U && kInitialState[7] == 0x5be0cd19U);

#if defined(__x86_64__)

// CPUID leaf 1, ECX; leaf 7 subleaf 0, EBX (Intel SDM volume 2A, CPUID).
constexpr unsigned kLeafFeatures = 1;
constexpr unsigned kLeafExtendedFeatures = 7;
constexpr unsigned kSsse3Bit = 1U << 9;
constexpr unsigned kSse41Bit = 1U << 19;
constexpr unsigned kShaBit = 1U << 29;

bool detect_extensions() noexcept {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(kLeafFeatures, &a, &b, &c, &d) == 0) return false;
  const bool shuffles = (c & kSsse3Bit) != 0 && (c & kSse41Bit) != 0;
  if (__get_cpuid_count(kLeafExtendedFeatures, 0, &a, &b, &c, &d) == 0) return false;
  return shuffles && (b & kShaBit) != 0;
}

#define QV_SHA_TARGET __attribute__((target("sha,ssse3,sse4.1")))

// The message words are big-endian in the block; this reverses the bytes of
// each 32-bit lane.
QV_SHA_TARGET inline __m128i load_words(const std::uint8_t* p) noexcept {
  const __m128i swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), swap);
}

#endif

}  // namespace

Sha256State sha256_initial_state() noexcept { return kInitialState; }

bool sha256_extensions_available() noexcept {
#if defined(__x86_64__)
  static const bool available = detect_extensions();
  return available;
#else
  return false;
#endif
}

#if defined(__x86_64__)

// The SHA extensions keep the eight working variables in two registers, lanes
// from high to low: (a, b, e, f) and (c, d, g, h). SHA256RNDS2 runs two
// rounds, taking W+K for them from the low two lanes of its third operand,
// and returns the new (a, b, e, f); the old (a, b, e, f) is the new
// (c, d, g, h). SHA256MSG1 and SHA256MSG2 compute the sigma0 and sigma1
// parts of the message schedule (FIPS 180-4, 6.2.2 step 1) four words at a
// time.
QV_SHA_TARGET void sha256_block_on_extensions(Sha256State& state, Sha256Block block) noexcept {
  // H0..H3 and H4..H7 as loaded (H0 in the lowest lane) to the two registers.
  const __m128i h0123 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state.data()));
  const __m128i h4567 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state.data() + 4));
  const __m128i h1032 = _mm_shuffle_epi32(h0123, 0xB1);  // lanes low to high: H1 H0 H3 H2
  const __m128i h7654 = _mm_shuffle_epi32(h4567, 0x1B);  // H7 H6 H5 H4
  __m128i abef = _mm_alignr_epi8(h1032, h7654, 8);       // H5 H4 H1 H0: f e b a
  __m128i cdgh = _mm_blend_epi16(h7654, h1032, 0xF0);    // H7 H6 H3 H2: h g d c
  const __m128i abef_in = abef;
  const __m128i cdgh_in = cdgh;

  // Four words of the schedule per register, the last sixteen in a ring.
  __m128i w[4];
  for (std::size_t i = 0; i < 4; ++i) w[i] = load_words(block.data() + 16 * i);

#pragma GCC unroll 16
  for (std::size_t group = 0; group < kRounds / 4; ++group) {
    __m128i& words = w[group % 4];
    if (group >= 4) {
      // W[t] = sigma1(W[t-2]) + W[t-7] + sigma0(W[t-15]) + W[t-16] for the
      // four t of this group; the register being replaced holds W[t-16].
      const __m128i& next = w[(group + 1) % 4];
      const __m128i& older = w[(group + 2) % 4];
      const __m128i& newest = w[(group + 3) % 4];
      const __m128i partial =
          _mm_add_epi32(_mm_sha256msg1_epu32(words, next), _mm_alignr_epi8(newest, older, 4));
      words = _mm_sha256msg2_epu32(partial, newest);
    }
    const __m128i wk = _mm_add_epi32(
        words,
        _mm_load_si128(reinterpret_cast<const __m128i*>(kRoundConstants.data() + 4 * group)));
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
  }

  abef = _mm_add_epi32(abef, abef_in);
  cdgh = _mm_add_epi32(cdgh, cdgh_in);
  const __m128i baef = _mm_shuffle_epi32(abef, 0x1B);  // a b e f, low to high
  const __m128i ghcd = _mm_shuffle_epi32(cdgh, 0xB1);  // g h c d
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state.data()), _mm_blend_epi16(baef, ghcd, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state.data() + 4), _mm_alignr_epi8(ghcd, baef, 8));
}

#else

void sha256_block_on_extensions(Sha256State&, Sha256Block) noexcept {}

#endif

std::array<std::uint8_t, 4 * kSha256StateWords> sha256_digest_bytes(
    const Sha256State& state) noexcept {
  std::array<std::uint8_t, 4 * kSha256StateWords> out{};
  for (std::size_t i = 0; i < kSha256StateWords; ++i) {
    for (std::size_t j = 0; j < 4; ++j) {
      out[4 * i + j] = static_cast<std::uint8_t>(state[i] >> (24 - 8 * j));
    }
  }
  return out;
}

}  // namespace qv::net
