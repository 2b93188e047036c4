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

constexpr auto kRoundConstants = make_round_constants();
constexpr auto kRhoOffsets = make_rho_offsets();

constexpr int rho(std::size_t x, std::size_t y) { return kRhoOffsets[lane(x, y)]; }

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

// The 25 lanes live in named locals, lane (x, y) in axy, so that the compiler
// can keep them in registers. Each round is theta, then rho and pi together
// (lane (x, y) moves to (y, 2x + 3y), named bxy there), then chi and iota.
void keccak_f1600(std::array<std::uint64_t, 25>& s) noexcept {
  std::uint64_t a00 = s[0], a10 = s[1], a20 = s[2], a30 = s[3], a40 = s[4];
  std::uint64_t a01 = s[5], a11 = s[6], a21 = s[7], a31 = s[8], a41 = s[9];
  std::uint64_t a02 = s[10], a12 = s[11], a22 = s[12], a32 = s[13], a42 = s[14];
  std::uint64_t a03 = s[15], a13 = s[16], a23 = s[17], a33 = s[18], a43 = s[19];
  std::uint64_t a04 = s[20], a14 = s[21], a24 = s[22], a34 = s[23], a44 = s[24];
  for (std::size_t round = 0; round < kRounds; ++round) {
    const std::uint64_t c0 = a00 ^ a01 ^ a02 ^ a03 ^ a04;
    const std::uint64_t c1 = a10 ^ a11 ^ a12 ^ a13 ^ a14;
    const std::uint64_t c2 = a20 ^ a21 ^ a22 ^ a23 ^ a24;
    const std::uint64_t c3 = a30 ^ a31 ^ a32 ^ a33 ^ a34;
    const std::uint64_t c4 = a40 ^ a41 ^ a42 ^ a43 ^ a44;
    const std::uint64_t d0 = c4 ^ std::rotl(c1, 1);
    const std::uint64_t d1 = c0 ^ std::rotl(c2, 1);
    const std::uint64_t d2 = c1 ^ std::rotl(c3, 1);
    const std::uint64_t d3 = c2 ^ std::rotl(c4, 1);
    const std::uint64_t d4 = c3 ^ std::rotl(c0, 1);
    const std::uint64_t b00 = std::rotl(a00 ^ d0, rho(0, 0));
    const std::uint64_t b01 = std::rotl(a30 ^ d3, rho(3, 0));
    const std::uint64_t b02 = std::rotl(a10 ^ d1, rho(1, 0));
    const std::uint64_t b03 = std::rotl(a40 ^ d4, rho(4, 0));
    const std::uint64_t b04 = std::rotl(a20 ^ d2, rho(2, 0));
    const std::uint64_t b10 = std::rotl(a11 ^ d1, rho(1, 1));
    const std::uint64_t b11 = std::rotl(a41 ^ d4, rho(4, 1));
    const std::uint64_t b12 = std::rotl(a21 ^ d2, rho(2, 1));
    const std::uint64_t b13 = std::rotl(a01 ^ d0, rho(0, 1));
    const std::uint64_t b14 = std::rotl(a31 ^ d3, rho(3, 1));
    const std::uint64_t b20 = std::rotl(a22 ^ d2, rho(2, 2));
    const std::uint64_t b21 = std::rotl(a02 ^ d0, rho(0, 2));
    const std::uint64_t b22 = std::rotl(a32 ^ d3, rho(3, 2));
    const std::uint64_t b23 = std::rotl(a12 ^ d1, rho(1, 2));
    const std::uint64_t b24 = std::rotl(a42 ^ d4, rho(4, 2));
    const std::uint64_t b30 = std::rotl(a33 ^ d3, rho(3, 3));
    const std::uint64_t b31 = std::rotl(a13 ^ d1, rho(1, 3));
    const std::uint64_t b32 = std::rotl(a43 ^ d4, rho(4, 3));
    const std::uint64_t b33 = std::rotl(a23 ^ d2, rho(2, 3));
    const std::uint64_t b34 = std::rotl(a03 ^ d0, rho(0, 3));
    const std::uint64_t b40 = std::rotl(a44 ^ d4, rho(4, 4));
    const std::uint64_t b41 = std::rotl(a24 ^ d2, rho(2, 4));
    const std::uint64_t b42 = std::rotl(a04 ^ d0, rho(0, 4));
    const std::uint64_t b43 = std::rotl(a34 ^ d3, rho(3, 4));
    const std::uint64_t b44 = std::rotl(a14 ^ d1, rho(1, 4));
    a00 = b00 ^ (~b10 & b20);
    a10 = b10 ^ (~b20 & b30);
    a20 = b20 ^ (~b30 & b40);
    a30 = b30 ^ (~b40 & b00);
    a40 = b40 ^ (~b00 & b10);
    a01 = b01 ^ (~b11 & b21);
    a11 = b11 ^ (~b21 & b31);
    a21 = b21 ^ (~b31 & b41);
    a31 = b31 ^ (~b41 & b01);
    a41 = b41 ^ (~b01 & b11);
    a02 = b02 ^ (~b12 & b22);
    a12 = b12 ^ (~b22 & b32);
    a22 = b22 ^ (~b32 & b42);
    a32 = b32 ^ (~b42 & b02);
    a42 = b42 ^ (~b02 & b12);
    a03 = b03 ^ (~b13 & b23);
    a13 = b13 ^ (~b23 & b33);
    a23 = b23 ^ (~b33 & b43);
    a33 = b33 ^ (~b43 & b03);
    a43 = b43 ^ (~b03 & b13);
    a04 = b04 ^ (~b14 & b24);
    a14 = b14 ^ (~b24 & b34);
    a24 = b24 ^ (~b34 & b44);
    a34 = b34 ^ (~b44 & b04);
    a44 = b44 ^ (~b04 & b14);
    a00 ^= kRoundConstants[round];
  }
  s[0] = a00;
  s[1] = a10;
  s[2] = a20;
  s[3] = a30;
  s[4] = a40;
  s[5] = a01;
  s[6] = a11;
  s[7] = a21;
  s[8] = a31;
  s[9] = a41;
  s[10] = a02;
  s[11] = a12;
  s[12] = a22;
  s[13] = a32;
  s[14] = a42;
  s[15] = a03;
  s[16] = a13;
  s[17] = a23;
  s[18] = a33;
  s[19] = a43;
  s[20] = a04;
  s[21] = a14;
  s[22] = a24;
  s[23] = a34;
  s[24] = a44;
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
