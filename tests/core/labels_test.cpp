/*
 * Holds the label constants to a table of fixed lengths and forms. One test walks kLabels row by
 * row for length, characters and prefix, the other compares the rows with each other. Both see
 * only what the table lists, so a new label needs a row here to be covered.
 */
#include "core/labels.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace qv {
namespace {

struct LabelCase {
  std::string_view text;
  std::size_t length;  // the length the protocol fixes for this label
  bool context;        // signature contexts are short and carry no prefix
};

constexpr LabelCase kLabels[] = {
    {labels::kSignature, 18, false},      {labels::kDeviceCertContext, 11, true},
    {labels::kBundleContext, 13, true},   {labels::kFingerprint, 16, false},
    {labels::kSafetyFirst, 20, false},    {labels::kSafetySecond, 22, false},
    {labels::kDirectory, 17, false},      {labels::kDirectoryWrite, 23, false},
    {labels::kVerify, 23, false},         {labels::kBlinding, 19, false},
    {labels::kBlindedPrefix, 26, false},  {labels::kInbox, 19, false},
    {labels::kFetch, 19, false},          {labels::kTranscript, 19, false},
    {labels::kSessionKey, 22, false},     {labels::kIntroSeal, 24, false},
    {labels::kReplay, 24, false},         {labels::kRoot, 18, false},
    {labels::kChainMessage, 23, false},   {labels::kChainNext, 24, false},
    {labels::kHeaderKeyA, 25, false},     {labels::kHeaderKeyB, 25, false},
    {labels::kMessage, 17, false},        {labels::kConfirm, 21, false},
    // The invite-link prefix has no product-name prefix either.
    {labels::kInviteLinkPrefix, 18, true},
};

TEST(LabelsTest, EveryLabelHasItsFixedLengthAndForm) {
  for (const LabelCase& c : kLabels) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.text.size(), c.length);
    for (const char ch : c.text) {
      // The range starts just above the space (0x20) and ends just below DEL (0x7f).
      EXPECT_TRUE(ch >= 0x21 && ch <= 0x7e) << "not printable ASCII without spaces";
    }
    if (!c.context) {
      EXPECT_TRUE(c.text.starts_with("Quorvantis-v2-"));
    }
  }
  EXPECT_TRUE(labels::kInviteLinkPrefix.starts_with("https://"));
  // Ending in # puts whatever follows the prefix into the URL fragment, which browsers leave out
  // of the request they send.
  EXPECT_TRUE(labels::kInviteLinkPrefix.ends_with("/s#"));
}

TEST(LabelsTest, AllLabelsAreDistinct) {
  std::set<std::string_view> seen;
  for (const LabelCase& c : kLabels) EXPECT_TRUE(seen.insert(c.text).second) << c.text;
  // No label is a prefix of another: each hash input starts unambiguously.
  for (const LabelCase& a : kLabels) {
    for (const LabelCase& b : kLabels) {
      // Equal texts are skipped because a string is a prefix of itself. The loops meet each pair
      // in both orders, so one direction per step is enough.
      if (a.text != b.text) {
        EXPECT_FALSE(b.text.starts_with(a.text)) << a.text << " / " << b.text;
      }
    }
  }
}

}  // namespace
}  // namespace qv
