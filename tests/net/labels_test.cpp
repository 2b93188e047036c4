#include "net/labels.hpp"

#include <gtest/gtest.h>

namespace qv::net {
namespace {

TEST(NetLabelsTest, EveryLabelHasItsFixedLength) {
  EXPECT_EQ(kPowLabel.size(), 17u);
  EXPECT_EQ(kPowLabel, "Quorvantis-v2-pow");
}

}  // namespace
}  // namespace qv::net
