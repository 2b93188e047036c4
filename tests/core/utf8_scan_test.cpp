#include <gtest/gtest.h>

#include <string>

#include "core/hex.hpp"
#include "core/wire.hpp"

namespace qv {
namespace {

// The check skips ASCII in chunks and looks at a short rest through the last
// chunk of the text, so a sequence must be judged the same wherever it falls:
// at the start, across a chunk's edge, inside the overlapped rest, at the end.
TEST(Utf8ScanTest, ASequenceIsJudgedTheSameAtEveryPosition) {
  struct Case {
    const char* hex;
    bool valid;
  };
  const Case cases[] = {
      {"c3a9", true},    {"e282ac", true},    {"f09f9880", true}, {"f48fbfbf", true},
      {"c328", false},   {"c0af", false},     {"e080af", false},  {"f08282ac", false},
      {"eda080", false}, {"f4908080", false}, {"e282", false},    {"80", false},
      {"ff", false},
  };
  for (const Case& c : cases) {
    const auto sequence = from_hex(c.hex);
    ASSERT_TRUE(sequence.has_value()) << c.hex;
    for (std::size_t before = 0; before <= 40; ++before) {
      for (const std::size_t after : {0u, 1u, 7u, 8u, 15u, 16u, 17u}) {
        std::string text(before, 'a');
        text.append(sequence->begin(), sequence->end());
        text.append(after, 'z');
        EXPECT_EQ(is_valid_utf8(text), c.valid)
            << c.hex << " after " << before << " and before " << after << " ASCII bytes";
      }
    }
  }
}

}  // namespace
}  // namespace qv
