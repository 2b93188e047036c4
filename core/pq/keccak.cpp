/*
 * Implements the Keccak permutation and the sponge on top of it. Input is xored into the state at
 * pos_, which runs from 0 to rate_ and triggers a permutation when a block is full. finalize()
 * pads, permutes and rewinds pos_, after which squeeze() reads output through the same counter.
 * The order is therefore absorb, finalize, squeeze, with reset() before a new message; the
 * one-shot functions run it on a local sponge.
 */
#include "core/pq/keccak.hpp"

#include <sodium.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/pq/keccak_rounds.hpp"
#include "core/pq/vector_path.hpp"

namespace qv::pq {
namespace {

// Lanes are little-endian (FIPS 202, B.1); on a little-endian processor a
// lane is one unaligned load.
std::uint64_t load_le64(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, kLaneBytes);
  } else {
    for (std::size_t i = 0; i < kLaneBytes; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  }
  return v;
}

struct ScalarLanes {
  using Lane = std::uint64_t;
  static Lane x(Lane a, Lane b) noexcept { return a ^ b; }
  // Negates the first operand, as chi needs; swapping the two changes the permutation.
  static Lane andn(Lane a, Lane b) noexcept { return ~a & b; }
  template <int N>
  static Lane rotl(Lane a) noexcept {
    return std::rotl(a, N);
  }
  static Lane constant(std::uint64_t c) noexcept { return c; }
};

void permute_portable(std::array<std::uint64_t, 25>& s) noexcept { permute<ScalarLanes>(s.data()); }

// The rounds plane by plane with BMI1's and-not and BMI2's three-operand
// rotate, which save a move or a negation for most of chi's and rho's
// operations.
[[gnu::target("bmi,bmi2")]] void permute_bmi2(std::array<std::uint64_t, 25>& s) noexcept {
  permute_by_planes<ScalarLanes>(s.data());
}
}  // namespace

void keccak_f1600(std::array<std::uint64_t, 25>& s) noexcept {
  // BMI instructions fault on a processor that lacks them, so permute_bmi2() may be reached only
  // through this check. Both branches compute the same permutation.
  if (vector_path()) {
    permute_bmi2(s);
  } else {
    permute_portable(s);
  }
}

// The rate must be a multiple of 8 and below 200: absorb() steps by whole lanes and tests pos_ for
// equality, so it would step over any other rate.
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
  // With pos_ = 5 and 20 bytes, the first loop takes 3 to reach 8, this one takes two lanes to
  // reach 24, and the tail leaves pos_ at 25.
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
  // At most 7 bytes remain and they start on a lane boundary, so they cannot fill the block; pos_
  // stays below rate_, which finalize() relies on.
  for (; n > 0; --n, ++pos_) {
    state_[pos_ / kLaneBytes] ^= std::uint64_t{*p++} << (8 * (pos_ % kLaneBytes));
  }
}

void KeccakSponge::finalize() noexcept {
  // squeeze() calls this every time; padding twice would corrupt the output stream.
  if (squeezing_) return;
  // pad10*1 after the domain bits; both ends may land in the same byte.
  state_[pos_ / kLaneBytes] ^= std::uint64_t{domain_} << (8 * (pos_ % kLaneBytes));
  // For SHA-3 with one free byte in the block, 0x06 and 0x80 merge into 0x86.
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
    // The permutation waits until more output is wanted, so reading exactly one block does not run
    // it.
    if (pos_ == rate_) {
      keccak_f1600(state_);
      pos_ = 0;
    }
    const std::size_t take = std::min(n, rate_ - pos_);
    if constexpr (std::endian::native == std::endian::little) {
      // The lanes in memory are the output bytes in order.
      std::memcpy(p, reinterpret_cast<const std::uint8_t*>(state_.data()) + pos_, take);
    } else {
      for (std::size_t i = 0; i < take; ++i) {
        p[i] = static_cast<std::uint8_t>(state_[(pos_ + i) / kLaneBytes] >>
                                         (8 * ((pos_ + i) % kLaneBytes)));
      }
    }
    p += take;
    n -= take;
    pos_ += take;
  }
}

void KeccakSponge::reset() noexcept {
  // All zeros is also the starting state; rate and domain are kept.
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
  // The output length does not enter the hash, so a shorter output is a prefix of a longer one.
  one_shot(kShake128Rate, kShakeDomain, data, out);
}

void shake256(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) noexcept {
  one_shot(kShake256Rate, kShakeDomain, data, out);
}

}  // namespace qv::pq
