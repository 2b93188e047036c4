// Constant-time helpers for the post-quantum layer. Every decision that
// depends on a secret goes through a mask built here, never through a branch,
// a lookup or a division; the empty asm hides the mask's origin so that the
// compiler cannot turn the arithmetic back into a jump.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define QV_PQ_HAVE_MEMCHECK 1
#endif

namespace qv::pq::ct {

// Returns v unchanged, but opaque to the optimiser.
template <std::unsigned_integral T>
inline T barrier(T v) noexcept {
  __asm__("" : "+r"(v));
  return v;
}

// All ones when bit is 1, zero when it is 0 (bit must be 0 or 1).
template <std::unsigned_integral T>
inline T mask_from_bit(T bit) noexcept {
  return static_cast<T>(T{0} - barrier(bit));
}

// All ones when v is non-zero, zero otherwise.
inline std::uint32_t mask_nonzero(std::uint32_t v) noexcept {
  const std::uint32_t bit = (v | (std::uint32_t{0} - v)) >> 31;
  return mask_from_bit(bit);
}

// 0xFF when the two equally long strings differ anywhere, 0x00 when equal.
// Reads every byte; the lengths are public.
inline std::uint8_t differ_mask(std::span<const std::uint8_t> a,
                                std::span<const std::uint8_t> b) noexcept {
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i) acc |= static_cast<std::uint32_t>(a[i] ^ b[i]);
  return static_cast<std::uint8_t>(mask_nonzero(acc));
}

// dst = src where mask is 0xFF, unchanged where it is 0x00 (equal lengths).
inline void cmov(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src,
                 std::uint8_t mask) noexcept {
  const std::uint8_t m = barrier(mask);
  for (std::size_t i = 0; i < dst.size(); ++i) {
    dst[i] = static_cast<std::uint8_t>(dst[i] ^ (m & (dst[i] ^ src[i])));
  }
}

// a where mask is all ones, b where it is zero.
template <std::unsigned_integral T>
inline T select(T mask, T a, T b) noexcept {
  return static_cast<T>(b ^ (barrier(mask) & (a ^ b)));
}

// Marks bytes derived from a secret as public from here on: a value that is
// about to be published anyway (a public seed, a key that goes on the wire)
// and that the code may therefore branch on. The constant-time checks run
// under valgrind memcheck with secrets marked undefined; this tells memcheck
// that the value is allowed to steer control flow. Outside valgrind the
// client request is a few no-op instructions.
inline void declassify(std::span<const std::uint8_t> bytes) noexcept {
#ifdef QV_PQ_HAVE_MEMCHECK
  (void)VALGRIND_MAKE_MEM_DEFINED(bytes.data(), bytes.size());
#else
  (void)bytes;
#endif
}

}  // namespace qv::pq::ct
