/*
 * Pins the mask helpers to fixed answers: comparing yields 0x00 or 0xFF, and such masks then steer
 * copying and selection.
 */
#include "core/pq/ct.hpp"

#include <gtest/gtest.h>

#include <array>

namespace qv::pq {
namespace {

TEST(CtTest, DifferMaskSeesEveryByteAndBit) {
  std::array<std::uint8_t, 33> a{};
  std::array<std::uint8_t, 33> b{};
  EXPECT_EQ(ct::differ_mask(a, b), 0x00);
  // First, middle and last of 33 bytes, an odd length, each with the lowest and the highest bit,
  // so that a skipped tail or a lost bit shows.
  for (const std::size_t at : {std::size_t{0}, std::size_t{16}, std::size_t{32}}) {
    for (const int bit : {0x01, 0x80}) {
      b = a;
      b[at] = static_cast<std::uint8_t>(bit);
      EXPECT_EQ(ct::differ_mask(a, b), 0xFF) << at << " " << bit;
    }
  }
}

TEST(CtTest, CmovAndSelectFollowTheMask) {
  std::array<std::uint8_t, 4> dst = {1, 2, 3, 4};
  const std::array<std::uint8_t, 4> src = {9, 8, 7, 6};
  ct::cmov(dst, src, 0x00);
  EXPECT_EQ(dst, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  ct::cmov(dst, src, 0xFF);
  EXPECT_EQ(dst, src);

  EXPECT_EQ(ct::select(ct::mask_nonzero(5), 10u, 20u), 10u);
  EXPECT_EQ(ct::select(ct::mask_nonzero(0), 10u, 20u), 20u);
  // Only the top bit is set here, which a test of the low bits would miss.
  EXPECT_EQ(ct::mask_nonzero(0x80000000u), 0xFFFFFFFFu);
  EXPECT_EQ(ct::mask_from_bit(std::uint16_t{1}), 0xFFFF);
}

}  // namespace
}  // namespace qv::pq
