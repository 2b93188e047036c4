#include "net/base64.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/vectors.hpp"

namespace qv::net {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// RFC 4648, section 10, and both letters beyond the alphanumerics.
TEST(Base64Test, EncodesAndDecodesTheRfcVectors) {
  const std::pair<Bytes, std::string> cases[] = {
      {bytes_of(""), ""},
      {bytes_of("f"), "Zg=="},
      {bytes_of("fo"), "Zm8="},
      {bytes_of("foo"), "Zm9v"},
      {bytes_of("foob"), "Zm9vYg=="},
      {bytes_of("fooba"), "Zm9vYmE="},
      {bytes_of("foobar"), "Zm9vYmFy"},
      {test::unhex("fbff"), "+/8="},
      {test::unhex("fbefbe"), "++++"},
      {test::unhex("ffffff"), "////"},
  };
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(base64_encode(raw), text);
    const auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded.has_value()) << text;
    EXPECT_EQ(*decoded, raw) << text;
  }
}

TEST(Base64Test, DecodingRefusesEverythingButTheCanonicalForm) {
  const char* const refused[] = {
      "Zg",          // padding missing
      "Zg=",         // padding short
      "Zm8",         // padding missing
      "Zg===",       // padding too long
      "Zm9v=",       // padding after a full group
      "Zm9v====",    // a group of padding only
      "====",        //
      "Z===",        // one character carries no whole byte
      "Zh==",        // bits beyond the data are not zero
      "Zm9=",        // bits beyond the data are not zero
      "Zg==Zg==",    // padding in the middle
      "Zm9v\n",      // line break
      "Zm9v\r\n",    //
      " Zm9v",       // white space
      "Zm 9v",       //
      "Zm9v\t",      //
      "-_8=",        // URL-safe letters
      "Zm9v.A==",    // other punctuation
      "Zm9v\x8b\x90m\x8c",  // bytes beyond ASCII
      "\xe5\xe5\xe5\xe5",
      "Zm9\xff",
  };
  for (const char* text : refused) {
    const auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error(), kBase64Error);
  }
  // A NUL inside the text is a character like any other.
  EXPECT_FALSE(base64_decode(std::string_view("Zg=\0", 4)).has_value());
}

TEST(Base64Test, RoundTripsEveryLengthAndByte) {
  Bytes data;
  for (std::size_t n = 0; n < 300; ++n) {
    const auto decoded = base64_decode(base64_encode(data));
    ASSERT_TRUE(decoded.has_value()) << n;
    ASSERT_EQ(*decoded, data) << n;
    data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

TEST(Base64Test, ListKeepsTheOrder) {
  const Bytes items[] = {bytes_of("revoked"), bytes_of(""), bytes_of("fo")};
  EXPECT_EQ(base64_list(items), (std::vector<std::string>{"cmV2b2tlZA==", "", "Zm8="}));
}

}  // namespace
}  // namespace qv::net
