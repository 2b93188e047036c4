// Keccak-f[1600] (FIPS 202, section 3) written once over a lane type, so that
// the same rounds serve one state in 64-bit registers and four states in
// AVX2 registers. Internal to core/pq: included by the files that instantiate
// it, each under its own target, and given internal linkage so that no
// instantiation compiled for one target can stand in for another.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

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

// The 25 lanes live in named locals, lane (x, y) in axy, so that the compiler
// can keep them in registers. Each round is theta, then rho and pi together
// (lane (x, y) moves to (y, 2x + 3y), named bxy there), then chi and iota.
// Always inlined, so that each caller compiles it for its own target.
template <class Ops>
[[gnu::always_inline]] inline void permute(typename Ops::Lane* s) noexcept {
  using Lane = typename Ops::Lane;
  Lane a00 = s[0], a10 = s[1], a20 = s[2], a30 = s[3], a40 = s[4];
  Lane a01 = s[5], a11 = s[6], a21 = s[7], a31 = s[8], a41 = s[9];
  Lane a02 = s[10], a12 = s[11], a22 = s[12], a32 = s[13], a42 = s[14];
  Lane a03 = s[15], a13 = s[16], a23 = s[17], a33 = s[18], a43 = s[19];
  Lane a04 = s[20], a14 = s[21], a24 = s[22], a34 = s[23], a44 = s[24];
  for (std::size_t round = 0; round < kRounds; ++round) {
    const Lane c0 = Ops::x(Ops::x(Ops::x(a00, a01), Ops::x(a02, a03)), a04);
    const Lane c1 = Ops::x(Ops::x(Ops::x(a10, a11), Ops::x(a12, a13)), a14);
    const Lane c2 = Ops::x(Ops::x(Ops::x(a20, a21), Ops::x(a22, a23)), a24);
    const Lane c3 = Ops::x(Ops::x(Ops::x(a30, a31), Ops::x(a32, a33)), a34);
    const Lane c4 = Ops::x(Ops::x(Ops::x(a40, a41), Ops::x(a42, a43)), a44);
    const Lane d0 = Ops::x(c4, Ops::template rotl<1>(c1));
    const Lane d1 = Ops::x(c0, Ops::template rotl<1>(c2));
    const Lane d2 = Ops::x(c1, Ops::template rotl<1>(c3));
    const Lane d3 = Ops::x(c2, Ops::template rotl<1>(c4));
    const Lane d4 = Ops::x(c3, Ops::template rotl<1>(c0));
    const Lane b00 = Ops::template rotl<rho(0, 0)>(Ops::x(a00, d0));
    const Lane b01 = Ops::template rotl<rho(3, 0)>(Ops::x(a30, d3));
    const Lane b02 = Ops::template rotl<rho(1, 0)>(Ops::x(a10, d1));
    const Lane b03 = Ops::template rotl<rho(4, 0)>(Ops::x(a40, d4));
    const Lane b04 = Ops::template rotl<rho(2, 0)>(Ops::x(a20, d2));
    const Lane b10 = Ops::template rotl<rho(1, 1)>(Ops::x(a11, d1));
    const Lane b11 = Ops::template rotl<rho(4, 1)>(Ops::x(a41, d4));
    const Lane b12 = Ops::template rotl<rho(2, 1)>(Ops::x(a21, d2));
    const Lane b13 = Ops::template rotl<rho(0, 1)>(Ops::x(a01, d0));
    const Lane b14 = Ops::template rotl<rho(3, 1)>(Ops::x(a31, d3));
    const Lane b20 = Ops::template rotl<rho(2, 2)>(Ops::x(a22, d2));
    const Lane b21 = Ops::template rotl<rho(0, 2)>(Ops::x(a02, d0));
    const Lane b22 = Ops::template rotl<rho(3, 2)>(Ops::x(a32, d3));
    const Lane b23 = Ops::template rotl<rho(1, 2)>(Ops::x(a12, d1));
    const Lane b24 = Ops::template rotl<rho(4, 2)>(Ops::x(a42, d4));
    const Lane b30 = Ops::template rotl<rho(3, 3)>(Ops::x(a33, d3));
    const Lane b31 = Ops::template rotl<rho(1, 3)>(Ops::x(a13, d1));
    const Lane b32 = Ops::template rotl<rho(4, 3)>(Ops::x(a43, d4));
    const Lane b33 = Ops::template rotl<rho(2, 3)>(Ops::x(a23, d2));
    const Lane b34 = Ops::template rotl<rho(0, 3)>(Ops::x(a03, d0));
    const Lane b40 = Ops::template rotl<rho(4, 4)>(Ops::x(a44, d4));
    const Lane b41 = Ops::template rotl<rho(2, 4)>(Ops::x(a24, d2));
    const Lane b42 = Ops::template rotl<rho(0, 4)>(Ops::x(a04, d0));
    const Lane b43 = Ops::template rotl<rho(3, 4)>(Ops::x(a34, d3));
    const Lane b44 = Ops::template rotl<rho(1, 4)>(Ops::x(a14, d1));
    a00 = Ops::x(b00, Ops::andn(b10, b20));
    a10 = Ops::x(b10, Ops::andn(b20, b30));
    a20 = Ops::x(b20, Ops::andn(b30, b40));
    a30 = Ops::x(b30, Ops::andn(b40, b00));
    a40 = Ops::x(b40, Ops::andn(b00, b10));
    a01 = Ops::x(b01, Ops::andn(b11, b21));
    a11 = Ops::x(b11, Ops::andn(b21, b31));
    a21 = Ops::x(b21, Ops::andn(b31, b41));
    a31 = Ops::x(b31, Ops::andn(b41, b01));
    a41 = Ops::x(b41, Ops::andn(b01, b11));
    a02 = Ops::x(b02, Ops::andn(b12, b22));
    a12 = Ops::x(b12, Ops::andn(b22, b32));
    a22 = Ops::x(b22, Ops::andn(b32, b42));
    a32 = Ops::x(b32, Ops::andn(b42, b02));
    a42 = Ops::x(b42, Ops::andn(b02, b12));
    a03 = Ops::x(b03, Ops::andn(b13, b23));
    a13 = Ops::x(b13, Ops::andn(b23, b33));
    a23 = Ops::x(b23, Ops::andn(b33, b43));
    a33 = Ops::x(b33, Ops::andn(b43, b03));
    a43 = Ops::x(b43, Ops::andn(b03, b13));
    a04 = Ops::x(b04, Ops::andn(b14, b24));
    a14 = Ops::x(b14, Ops::andn(b24, b34));
    a24 = Ops::x(b24, Ops::andn(b34, b44));
    a34 = Ops::x(b34, Ops::andn(b44, b04));
    a44 = Ops::x(b44, Ops::andn(b04, b14));
    a00 = Ops::x(a00, Ops::constant(kRoundConstants[round]));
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

// The same permutation in another order: two sets of lanes, A and E, each
// round reading one and writing the other, one output plane at a time, with
// the next round's column parities gathered as the plane is written. Fewer
// values are live at once than in permute(), which the BMI2 build turns into
// fewer spills; the baseline build does better with permute().
//
// Output plane Y of a round takes B[x'][Y] = ROT(A[x][x'] ^ D[x], r[x][x'])
// for the x with 2x + 3x' = Y (mod 5), that is x = 3 (Y - 3x') mod 5 (pi
// moves lane (x, y) to (y, 2x + 3y)), then chi along x'.
template <class Ops, std::size_t Y, std::size_t... X>
[[gnu::always_inline]] inline void round_plane(const typename Ops::Lane* a,
                                               const typename Ops::Lane* d, typename Ops::Lane* e,
                                               typename Ops::Lane* c,
                                               std::index_sequence<X...>) noexcept {
  using Lane = typename Ops::Lane;
  constexpr auto source_x = [](std::size_t xp) { return 3 * (Y + 15 - 3 * xp) % 5; };
  const Lane b[5] = {
      Ops::template rotl<rho(source_x(X), X)>(Ops::x(a[lane(source_x(X), X)], d[source_x(X)]))...};
  ((e[lane(X, Y)] = Ops::x(b[X], Ops::andn(b[(X + 1) % 5], b[(X + 2) % 5]))), ...);
  ((c[X] = Ops::x(c[X], e[lane(X, Y)])), ...);
}

// One round from a to e; c holds a's column parities on entry and e's on exit.
template <class Ops>
[[gnu::always_inline]] inline void round_by_planes(const typename Ops::Lane* a,
                                                   typename Ops::Lane* e, typename Ops::Lane* c,
                                                   std::uint64_t round_constant) noexcept {
  using Lane = typename Ops::Lane;
  const Lane d[5] = {
      Ops::x(c[4], Ops::template rotl<1>(c[1])), Ops::x(c[0], Ops::template rotl<1>(c[2])),
      Ops::x(c[1], Ops::template rotl<1>(c[3])), Ops::x(c[2], Ops::template rotl<1>(c[4])),
      Ops::x(c[3], Ops::template rotl<1>(c[0]))};
  const Lane zero = Ops::x(c[0], c[0]);
  for (std::size_t x = 0; x < 5; ++x) c[x] = zero;
  constexpr auto kColumns = std::make_index_sequence<5>{};
  round_plane<Ops, 0>(a, d, e, c, kColumns);
  round_plane<Ops, 1>(a, d, e, c, kColumns);
  round_plane<Ops, 2>(a, d, e, c, kColumns);
  round_plane<Ops, 3>(a, d, e, c, kColumns);
  round_plane<Ops, 4>(a, d, e, c, kColumns);
  const Lane iota = Ops::constant(round_constant);
  e[0] = Ops::x(e[0], iota);
  c[0] = Ops::x(c[0], iota);
}

template <class Ops>
[[gnu::always_inline]] inline void permute_by_planes(typename Ops::Lane* s) noexcept {
  using Lane = typename Ops::Lane;
  Lane a[kLanes];
  Lane e[kLanes];
  Lane c[5];
  for (std::size_t i = 0; i < kLanes; ++i) a[i] = s[i];
  for (std::size_t x = 0; x < 5; ++x) {
    c[x] = Ops::x(Ops::x(Ops::x(a[x], a[x + 5]), Ops::x(a[x + 10], a[x + 15])), a[x + 20]);
  }
  static_assert(kRounds % 2 == 0);
  for (std::size_t round = 0; round < kRounds; round += 2) {
    round_by_planes<Ops>(a, e, c, kRoundConstants[round]);
    round_by_planes<Ops>(e, a, c, kRoundConstants[round + 1]);
  }
  for (std::size_t i = 0; i < kLanes; ++i) s[i] = a[i];
}

}  // namespace
}  // namespace qv::pq
