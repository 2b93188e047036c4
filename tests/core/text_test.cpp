#include "core/text.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(TextTest, WhiteSpaceIsExactlyTheUnicodeProperty) {
  const char32_t white[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20,   0x85,   0xA0,   0x1680,
                            0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  const char32_t other[] = {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1,
                            0x180E, 0x1FFF, 0x200B, 0x200C, 0x2027, 0x2030, 0x2060, 0xFEFF, 0x3001};
  for (const char32_t c : white) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  for (const char32_t c : other) EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
}

struct TrimCase {
  std::string_view in;
  std::string_view both;
  std::string_view end;
};

TEST(TextTest, Trimming) {
  const TrimCase cases[] = {
      {"", "", ""},
      {" \t\r\n", "", ""},
      {" a b ", "a b", " a b"},
      {"\xE3\x80\x80x\xE2\x80\xA9", "x", "\xE3\x80\x80x"},
      {"\xC2\xA0\xC2\x85", "", ""},
      // U+00E9 ends in the byte A9 and U+2029 is E2 80 A9: only whole
      // characters are white space.
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      // Stray bytes are not white space and stop the trimming.
      {" \x80 ", "\x80", " \x80"},
      {"\xC2", "\xC2", "\xC2"},
      // Overlong forms of a space, a line feed and U+00A0 are stray bytes.
      {"\xE0\x80\xA0x\xF0\x80\x80\x8A", "\xE0\x80\xA0x\xF0\x80\x80\x8A",
       "\xE0\x80\xA0x\xF0\x80\x80\x8A"},
      {"\xE0\x82\xA0", "\xE0\x82\xA0", "\xE0\x82\xA0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.in), c.both) << c.in;
    EXPECT_EQ(trim_end_white_space(c.in), c.end) << c.in;
  }
  EXPECT_TRUE(contains_white_space("a\xE2\x80\x8A" "b"));
  EXPECT_FALSE(contains_white_space("a\xE2\x80\x8B" "b"));
  EXPECT_FALSE(contains_white_space("a\xE0\x80\xA0" "b"));
}

}  // namespace
}  // namespace qv
