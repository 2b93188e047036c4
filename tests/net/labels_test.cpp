/*
 * Pins the exact text and length of three labels, so changing even one character fails here.
 */
#include "net/labels.hpp"

#include <gtest/gtest.h>

namespace qv::net {
namespace {

TEST(NetLabelsTest, EveryLabelHasItsFixedLength) {
  // 10 + 4 + 3 characters; a terminating NUL would make it 18 and fail.
  EXPECT_EQ(kPowLabel.size(), 17u);
  EXPECT_EQ(kPowLabel, "Quorvantis-v2-pow");
  EXPECT_EQ(kStoreLabel.size(), 19u);
  EXPECT_EQ(kStoreLabel, "Quorvantis-v2-store");
  // As long as kStoreLabel, so only the text tells the two apart.
  EXPECT_EQ(kStoreSealLabel.size(), 19u);
  EXPECT_EQ(kStoreSealLabel, "Quorvantis-v2-fseal");
}

}  // namespace
}  // namespace qv::net
