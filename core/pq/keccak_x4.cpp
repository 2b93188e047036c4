#include "core/pq/keccak_x4.hpp"

#include <immintrin.h>
#include <sodium.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/pq/avx2_target.hpp"
#include "core/stop.hpp"

// Everything below, the shared rounds included, is compiled for AVX2; only
// callers on the vector path reach it.
QV_PQ_BEGIN_AVX2
#include "core/pq/keccak_rounds.hpp"

namespace qv::pq {
namespace {

static_assert(std::endian::native == std::endian::little, "AVX2 processors are little-endian");

constexpr std::size_t kMaxRate = 168;  // SHAKE128's

struct Avx2Lanes {
  using Lane = __m256i;
  static Lane x(Lane a, Lane b) noexcept { return _mm256_xor_si256(a, b); }
  static Lane andn(Lane a, Lane b) noexcept { return _mm256_andnot_si256(a, b); }
  template <int N>
  static Lane rotl(Lane a) noexcept {
    if constexpr (N == 0) {
      return a;
    } else if constexpr (N == 1) {
      // a + a is the left shift by one, on more execution ports than a shift.
      return _mm256_or_si256(_mm256_add_epi64(a, a), _mm256_srli_epi64(a, 63));
    } else if constexpr (N == 8 || N == 56) {
      // Whole-byte rotations are a single byte shuffle.
      constexpr std::int64_t kLow = N == 8 ? 0x0605040302010007 : 0x0007060504030201;
      constexpr std::int64_t kHigh = kLow + 0x0808080808080808;
      return _mm256_shuffle_epi8(a, _mm256_set_epi64x(kHigh, kLow, kHigh, kLow));
    } else {
      return _mm256_or_si256(_mm256_slli_epi64(a, N), _mm256_srli_epi64(a, 64 - N));
    }
  }
  static Lane constant(std::uint64_t c) noexcept {
    return _mm256_set1_epi64x(static_cast<std::int64_t>(c));
  }
};

void permute_x4(std::array<std::uint64_t, 25 * kKeccakWays>& lanes) noexcept {
  __m256i s[25];
  for (std::size_t i = 0; i < 25; ++i) {
    s[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(&lanes[kKeccakWays * i]));
  }
  permute<Avx2Lanes>(s);
  for (std::size_t i = 0; i < 25; ++i) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(&lanes[kKeccakWays * i]), s[i]);
  }
}

}  // namespace

KeccakX4::KeccakX4(std::size_t rate_bytes, std::uint8_t domain) noexcept
    : rate_(rate_bytes), domain_(domain) {}

KeccakX4::~KeccakX4() { sodium_memzero(lanes_.data(), sizeof(lanes_)); }

void KeccakX4::absorb_once(std::span<const std::uint8_t> prefix,
                           const std::array<std::span<const std::uint8_t>, kKeccakWays>& suffixes) {
  // Every caller absorbs a seed and a few index bytes, less than one block,
  // so each sponge takes a single padded block.
  const std::size_t length = prefix.size() + suffixes[0].size();
  if (length >= rate_) qv::stop("four-way Keccak input longer than a block");
  std::array<std::uint8_t, kMaxRate> block;
  for (std::size_t w = 0; w < kKeccakWays; ++w) {
    if (suffixes[w].size() != suffixes[0].size())
      qv::stop("four-way Keccak inputs differ in length");
    block.fill(0);
    std::copy(prefix.begin(), prefix.end(), block.begin());
    std::copy(suffixes[w].begin(), suffixes[w].end(), block.begin() + prefix.size());
    block[length] ^= domain_;
    block[rate_ - 1] ^= 0x80;
    for (std::size_t i = 0; i < rate_ / kLaneBytes; ++i) {
      std::uint64_t v;
      std::memcpy(&v, &block[i * kLaneBytes], kLaneBytes);
      lanes_[kKeccakWays * i + w] ^= v;
    }
  }
  sodium_memzero(block.data(), block.size());
}

// The permutation runs before each block rather than after it, so that the
// last block squeezed costs no permutation that nobody reads.
void KeccakX4::squeeze_block(const std::array<std::uint8_t*, kKeccakWays>& out) noexcept {
  permute_x4(lanes_);
  const std::size_t lanes = rate_ / kLaneBytes;
  std::size_t i = 0;
  // Four lanes of the four sponges at a time: a 4 x 4 transpose of 64-bit
  // values turns them into 32 consecutive output bytes of each sponge.
  for (; i + 4 <= lanes; i += 4) {
    const auto* at = reinterpret_cast<const __m256i*>(&lanes_[kKeccakWays * i]);
    const __m256i r0 = _mm256_load_si256(at);
    const __m256i r1 = _mm256_load_si256(at + 1);
    const __m256i r2 = _mm256_load_si256(at + 2);
    const __m256i r3 = _mm256_load_si256(at + 3);
    const __m256i ways02_lanes01 = _mm256_unpacklo_epi64(r0, r1);
    const __m256i ways13_lanes01 = _mm256_unpackhi_epi64(r0, r1);
    const __m256i ways02_lanes23 = _mm256_unpacklo_epi64(r2, r3);
    const __m256i ways13_lanes23 = _mm256_unpackhi_epi64(r2, r3);
    const __m256i rows[kKeccakWays] = {
        _mm256_permute2x128_si256(ways02_lanes01, ways02_lanes23, 0x20),
        _mm256_permute2x128_si256(ways13_lanes01, ways13_lanes23, 0x20),
        _mm256_permute2x128_si256(ways02_lanes01, ways02_lanes23, 0x31),
        _mm256_permute2x128_si256(ways13_lanes01, ways13_lanes23, 0x31)};
    for (std::size_t w = 0; w < kKeccakWays; ++w) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[w] + i * kLaneBytes), rows[w]);
    }
  }
  for (; i < lanes; ++i) {
    for (std::size_t w = 0; w < kKeccakWays; ++w) {
      std::memcpy(out[w] + i * kLaneBytes, &lanes_[kKeccakWays * i + w], kLaneBytes);
    }
  }
}

}  // namespace qv::pq

QV_PQ_END_AVX2
