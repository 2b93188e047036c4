#include "core/labels.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace qv {
namespace {

struct LabelCase {
  std::string_view text;
  std::size_t length;
};

TEST(LabelsTest, EveryLabelHasItsLengthAndIsDistinct) {
  const LabelCase cases[] = {
      {labels::kRatchetRoot, labels::kRatchetRootBytes},
      {labels::kChainMessage, labels::kChainMessageBytes},
      {labels::kChainNext, labels::kChainNextBytes},
      {labels::kHeaderKeyA, labels::kHeaderKeyABytes},
      {labels::kHeaderKeyB, labels::kHeaderKeyBBytes},
      {labels::kMessage, labels::kMessageBytes},
      {labels::kConfirm, labels::kConfirmBytes},
      {labels::kTranscript, labels::kTranscriptBytes},
      {labels::kSessionKey, labels::kSessionKeyBytes},
      {labels::kFirstSeal, labels::kFirstSealBytes},
      {labels::kReplay, labels::kReplayBytes},
      {labels::kDirectory, labels::kDirectoryBytes},
      {labels::kDirectoryWrite, labels::kDirectoryWriteBytes},
      {labels::kVerify, labels::kVerifyBytes},
      {labels::kInviteLinkPrefix, labels::kInviteLinkPrefixBytes},
  };
  // The lengths the protocol fixes for each place of use.
  const std::size_t expected[] = {18, 23, 24, 25, 25, 17, 21, 19, 22, 24, 24, 17, 23, 23, 18};
  std::set<std::string_view> seen;
  std::size_t i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.text.size(), c.length);
    EXPECT_EQ(c.length, expected[i++]);
    for (const char ch : c.text) EXPECT_LT(static_cast<unsigned char>(ch), 0x80);
    EXPECT_TRUE(seen.insert(c.text).second) << "label used twice";
  }
  for (std::size_t k = 0; k + 1 < std::size(cases); ++k) {
    EXPECT_TRUE(cases[k].text.starts_with("Quorvantis-v2-"));
  }
  EXPECT_TRUE(labels::kInviteLinkPrefix.starts_with("https://"));
  EXPECT_TRUE(labels::kInviteLinkPrefix.ends_with("/s#"));
}

}  // namespace
}  // namespace qv
