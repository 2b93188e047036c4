#include "core/pq/keccak.hpp"

#include <sodium.h>

#include <bit>

namespace qv::pq {
namespace {

constexpr std::size_t kLanes = 25;
constexpr std::size_t kRounds = 24;
constexpr std::size_t kLaneBytes = 8;
constexpr std::uint8_t kPadLast = 0x80;

constexpr std::size_t lane(std::size_t x, std::size_t y) { return x + 5 * y; }

// FIPS 202, Algorithm 5: one output bit of the degree-8 LFSR behind iota.
constexpr bool rc_bit(std::size_t t) {
  if (t % 255 == 0) return true;
  unsigned r = 1;  // bit i holds R[i]
  for (std::size_t i = 1; i <= t % 255; ++i) {
    r <<= 1;
    const unsigned r8 = (r >> 8) & 1;
    r ^= r8 | (r8 << 4) | (r8 << 5) | (r8 << 6);
    r &= 0xFF;
  }
  return (r & 1) != 0;
}

// FIPS 202, Algorithm 6: the round constants, with bit 2^j - 1 from rc(j + 7 ir).
constexpr std::array<std::uint64_t, kRounds> make_round_constants() {
  std::array<std::uint64_t, kRounds> rc{};
  for (std::size_t ir = 0; ir < kRounds; ++ir) {
    for (std::size_t j = 0; j <= 6; ++j) {
      if (rc_bit(j + 7 * ir)) rc[ir] |= std::uint64_t{1} << ((std::size_t{1} << j) - 1);
    }
  }
  return rc;
}

// FIPS 202, Algorithm 2: the rho rotation of each lane.
constexpr std::array<int, kLanes> make_rho_offsets() {
  std::array<int, kLanes> off{};
  std::size_t x = 1;
  std::size_t y = 0;
  for (std::size_t t = 0; t < 24; ++t) {
    off[lane(x, y)] = static_cast<int>(((t + 1) * (t + 2) / 2) % 64);
    const std::size_t nx = y;
    y = (2 * x + 3 * y) % 5;
    x = nx;
  }
  return off;
}

// FIPS 202, Algorithm 3: pi moves lane (x, y) to (y, 2x + 3y); this table
// gives the destination of each source lane.
constexpr std::array<std::size_t, kLanes> make_pi_targets() {
  std::array<std::size_t, kLanes> dst{};
  for (std::size_t x = 0; x < 5; ++x) {
    for (std::size_t y = 0; y < 5; ++y) dst[lane(x, y)] = lane(y, (2 * x + 3 * y) % 5);
  }
  return dst;
}

constexpr auto kRoundConstants = make_round_constants();
constexpr auto kRhoOffsets = make_rho_offsets();
constexpr auto kPiTargets = make_pi_targets();

static_assert(kRoundConstants[0] == 0x0000000000000001ULL);
static_assert(kRoundConstants[23] == 0x8000000080008008ULL);
static_assert(kRhoOffsets[lane(4, 4)] == 14);

std::uint64_t load_le64(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < kLaneBytes; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

void store_le64(std::uint8_t* p, std::uint64_t v) noexcept {
  for (std::size_t i = 0; i < kLaneBytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

void keccak_f1600(std::array<std::uint64_t, 25>& a) noexcept {
  std::array<std::uint64_t, kLanes> b;
  std::array<std::uint64_t, 5> c;
  for (std::size_t round = 0; round < kRounds; ++round) {
    // theta
#pragma GCC unroll 5
    for (std::size_t x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (std::size_t x = 0; x < 5; ++x) {
      const std::uint64_t d = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
      for (std::size_t y = 0; y < 5; ++y) a[lane(x, y)] ^= d;
    }
    // rho and pi together
#pragma GCC unroll 25
    for (std::size_t i = 0; i < kLanes; ++i) b[kPiTargets[i]] = std::rotl(a[i], kRhoOffsets[i]);
      // chi
#pragma GCC unroll 5
    for (std::size_t y = 0; y < 5; ++y) {
#pragma GCC unroll 5
      for (std::size_t x = 0; x < 5; ++x) {
        a[lane(x, y)] = b[lane(x, y)] ^ (~b[lane((x + 1) % 5, y)] & b[lane((x + 2) % 5, y)]);
      }
    }
    // iota
    a[0] ^= kRoundConstants[round];
  }
}

KeccakSponge::KeccakSponge(std::size_t rate_bytes, std::uint8_t domain) noexcept
    : rate_(rate_bytes), domain_(domain) {}

KeccakSponge::~KeccakSponge() { sodium_memzero(state_.data(), sizeof(state_)); }

void KeccakSponge::absorb(std::span<const std::uint8_t> data) noexcept {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  // Bytes up to a lane boundary, then whole lanes, then the tail.
  while (n > 0 && pos_ % kLaneBytes != 0) {
    state_[pos_ / kLaneBytes] ^= std::uint64_t{*p++} << (8 * (pos_ % kLaneBytes));
    --n;
    if (++pos_ == rate_) {
      keccak_f1600(state_);
      pos_ = 0;
    }
  }
  while (n >= kLaneBytes) {
    state_[pos_ / kLaneBytes] ^= load_le64(p);
    p += kLaneBytes;
    n -= kLaneBytes;
    pos_ += kLaneBytes;
    if (pos_ == rate_) {
      keccak_f1600(state_);
      pos_ = 0;
    }
  }
  for (; n > 0; --n, ++pos_) {
    state_[pos_ / kLaneBytes] ^= std::uint64_t{*p++} << (8 * (pos_ % kLaneBytes));
  }
}

void KeccakSponge::finalize() noexcept {
  if (squeezing_) return;
  // pad10*1 after the domain bits; both ends may land in the same byte.
  state_[pos_ / kLaneBytes] ^= std::uint64_t{domain_} << (8 * (pos_ % kLaneBytes));
  state_[(rate_ - 1) / kLaneBytes] ^= std::uint64_t{kPadLast} << (8 * ((rate_ - 1) % kLaneBytes));
  keccak_f1600(state_);
  pos_ = 0;
  squeezing_ = true;
}

void KeccakSponge::squeeze(std::span<std::uint8_t> out) noexcept {
  finalize();
  std::uint8_t* p = out.data();
  std::size_t n = out.size();
  while (n > 0) {
    if (pos_ == rate_) {
      keccak_f1600(state_);
      pos_ = 0;
    }
    if (pos_ % kLaneBytes == 0 && n >= kLaneBytes) {
      store_le64(p, state_[pos_ / kLaneBytes]);
      p += kLaneBytes;
      n -= kLaneBytes;
      pos_ += kLaneBytes;
    } else {
      *p++ = static_cast<std::uint8_t>(state_[pos_ / kLaneBytes] >> (8 * (pos_ % kLaneBytes)));
      --n;
      ++pos_;
    }
  }
}

void KeccakSponge::reset() noexcept {
  sodium_memzero(state_.data(), sizeof(state_));
  pos_ = 0;
  squeezing_ = false;
}

namespace {

void one_shot(std::size_t rate, std::uint8_t domain, std::span<const std::uint8_t> data,
              std::span<std::uint8_t> out) noexcept {
  KeccakSponge sponge(rate, domain);
  sponge.absorb(data);
  sponge.squeeze(out);
}

}  // namespace

void sha3_256(std::span<const std::uint8_t> data, std::span<std::uint8_t, 32> out) noexcept {
  one_shot(kSha3_256Rate, kSha3Domain, data, out);
}

void sha3_512(std::span<const std::uint8_t> data, std::span<std::uint8_t, 64> out) noexcept {
  one_shot(kSha3_512Rate, kSha3Domain, data, out);
}

void shake128(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) noexcept {
  one_shot(kShake128Rate, kShakeDomain, data, out);
}

void shake256(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) noexcept {
  one_shot(kShake256Rate, kShakeDomain, data, out);
}

}  // namespace qv::pq
