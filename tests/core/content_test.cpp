/*
 * Pins down the wire form of content records and the rules for reading text and display names out
 * of them. Records made by a helper or by hand go through to_bytes and from_bytes, and the
 * accessors text() and profile_name() then give a value only for their own kind and valid UTF-8.
 * Decoding is more lenient than the accessors: an unknown kind still decodes. Name cleaning runs
 * when profile_name() is called, so a stored body keeps its raw bytes.
 */
#include "core/content.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/clock.hpp"
#include "tests/support/vectors.hpp"

namespace qv {
namespace {

using test::unhex;

// Builds a record with a fixed id and time, so its encoding is predictable. The body is taken as
// raw bytes without a UTF-8 check, which lets tests store invalid text.
Content record(ContentKind kind, std::string_view body) {
  Content c;
  c.id.fill(0x11);
  c.ts_ms = 1000;
  c.kind = kind;
  c.body.assign(body.begin(), body.end());
  return c;
}

Bytes public_copy(const SecretBytes& b) { return Bytes(b.begin(), b.end()); }

TEST(ContentTest, EncodesTheExampleRecord) {
  // Layout: 16 id bytes, the time as a varint, the aux tag, the kind, then the body behind its
  // length. e8 07 is 0x68 + (7 << 7) = 104 + 896 = 1000, and 16 + 2 + 1 + 1 + 3 gives 23 bytes.
  const Bytes expected = unhex("11111111111111111111111111111111" "e807" "00" "01" "026869");
  ASSERT_EQ(expected.size(), 23u);
  EXPECT_EQ(public_copy(record(ContentKind::Text, "hi").to_bytes()), expected);

  const auto decoded = Content::from_bytes(expected);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->id, record(ContentKind::Text, "").id);
  EXPECT_EQ(decoded->ts_ms, 1000u);
  EXPECT_FALSE(decoded->aux.has_value());
  EXPECT_EQ(decoded->kind, ContentKind::Text);
  EXPECT_EQ(decoded->text(), "hi");
}

TEST(ContentTest, NewRecordsCarryFreshIdAndCurrentTime) {
  // Clock readings on both sides of the calls bound the record's time without assuming how long
  // the calls take.
  const std::uint64_t before = unix_millis();
  const Content a = Content::new_text("  hello \n");
  const Content b = Content::new_text("  hello \n");
  const Content name = Content::new_profile_name("Ada");
  const std::uint64_t after = unix_millis();

  EXPECT_NE(a.id, b.id);
  EXPECT_GE(a.ts_ms, before);
  EXPECT_LE(a.ts_ms, after);
  EXPECT_FALSE(a.aux.has_value());
  EXPECT_EQ(a.kind, ContentKind::Text);
  // Text comes back exactly as given, white space and all.
  EXPECT_EQ(a.text(), "  hello \n");
  EXPECT_EQ(a.profile_name(), std::nullopt);
  EXPECT_EQ(name.kind, ContentKind::ProfileName);
  EXPECT_EQ(name.profile_name(), "Ada");
  EXPECT_EQ(name.text(), std::nullopt);

  const auto round = Content::from_bytes(public_copy(a.to_bytes()));
  ASSERT_TRUE(round.has_value());
  EXPECT_EQ(round->id, a.id);
  EXPECT_EQ(round->ts_ms, a.ts_ms);
  EXPECT_EQ(round->text(), a.text());
}

TEST(ContentTest, PresentAuxDecodesAndPlaysNoPart) {
  // The example with aux present: tag 01 and the varint 300.
  const Bytes bytes = unhex("11111111111111111111111111111111" "e807" "01ac02" "01" "026869");
  const auto decoded = Content::from_bytes(bytes);
  ASSERT_TRUE(decoded.has_value());
  // ac 02 decodes as 44 + (2 << 7) = 300.
  EXPECT_EQ(decoded->aux, 300u);
  EXPECT_EQ(decoded->text(), "hi");
}

TEST(ContentTest, OtherKindsAndBadUtf8GiveNothing) {
  // None of these numbers is the kind that text() or profile_name() looks for. The body is valid
  // UTF-8, so the empty results can come only from the kind.
  for (const std::uint16_t kind : std::initializer_list<std::uint16_t>{0, 2, 7, 65535}) {
    // Encoded by hand: any 16-bit kind decodes.
    Writer w;
    w.raw(Bytes(kContentIdBytes, 0));
    w.u64(5);
    w.u8(0);
    w.u16(kind);
    w.bytes(Bytes{0x41, 0x64, 0x61});  // Ada
    const auto decoded = Content::from_bytes(w.take_public());
    ASSERT_TRUE(decoded.has_value()) << kind;
    EXPECT_EQ(decoded->text(), std::nullopt) << kind;
    EXPECT_EQ(decoded->profile_name(), std::nullopt) << kind;
  }
  // C3 opens a two-byte sequence, but 28 is no continuation byte. FF cannot occur in UTF-8 at all,
  // and the whole name is refused rather than just the bad byte dropped.
  EXPECT_EQ(record(ContentKind::Text, "\xC3\x28").text(), std::nullopt);
  EXPECT_EQ(record(ContentKind::ProfileName, "Ada\xFF").profile_name(), std::nullopt);
}

// A name of nullopt means that profile_name() must yield nothing, which differs from yielding an
// empty string.
struct NameCase {
  const char* what;
  std::string body;
  std::optional<std::string> name;
};

TEST(ContentTest, DisplayNameCleaning) {
  const std::string letters70(70, 'x');
  std::string with_controls;  // ten control characters among the first 64
  for (int i = 0; i < 70; ++i) {
    with_controls += static_cast<char>('a' + i % 26);
    // Puts a control character after each of the first ten letters. If controls counted towards
    // the limit of 64, only 54 letters would survive instead of 64.
    if (i < 10) with_controls += '\x01';
  }
  std::string keep64;
  for (int i = 0; i < 64; ++i) keep64 += static_cast<char>('a' + i % 26);
  std::string emoji70, emoji64;
  // Each of these takes four UTF-8 bytes or two UTF-16 units but counts as one character, so 64 of
  // them, 256 bytes, must remain.
  for (int i = 0; i < 70; ++i) emoji70 += "\xF0\x9F\x98\x80";  // U+1F600
  for (int i = 0; i < 64; ++i) emoji64 += "\xF0\x9F\x98\x80";

  // The order is trim, then drop controls, then cut. In "\x07 Ada" the control character shields
  // the space from trimming and is dropped afterwards, which leaves " Ada". U+0085 is both white
  // space and a control, so it is trimmed at the ends and filtered inside. Some literals are split
  // because a hex escape would otherwise swallow the letters A, B and d as digits.
  const NameCase cases[] = {
      {"spaces around", "  Ada  ", "Ada"},
      {"only spaces", "   ", std::nullopt},
      {"only controls", "\x01\x02\x7f\xC2\x9F", std::nullopt},
      {"empty", "", std::nullopt},
      {"70 letters", letters70, std::string(64, 'x')},
      {"controls do not use up the limit", with_controls, keep64},
      {"trim before filter", "\x07 Ada", " Ada"},
      {"not trimmed again", "Ada \x01", "Ada "},
      {"unicode white space at both ends",
       "\xE3\x80\x80\xC2\xA0\t\xE2\x80\xA8" "Ada\xC2\x85\xE2\x80\x8A\xE1\x9A\x80\xE2\x81\x9F", "Ada"},
      {"C1 control inside is dropped", "A\xC2\x85" "B", "AB"},
      {"zero width space is not white space", "\xE2\x80\x8B" "Ada", "\xE2\x80\x8B" "Ada"},
      {"characters beyond the BMP count once", emoji70, emoji64},
      {"inner white space stays", "Ada  Lovelace", "Ada  Lovelace"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(record(ContentKind::ProfileName, c.body).profile_name(), c.name) << c.what;
  }
}

TEST(ContentTest, SanitizeTextHonoursItsLimit) {
  // The dropped newline uses up none of the limit, so c still fits as the third character. The
  // next case counts characters too: two of them are four bytes.
  EXPECT_EQ(sanitize_text("ab\ncd", 3), "abc");
  EXPECT_EQ(sanitize_text("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(sanitize_text("abc", 0), "");
}

TEST(ContentTest, MalformedRecords) {
  const Bytes valid = unhex("11111111111111111111111111111111" "e807" "00" "01" "026869");
  Bytes trailing = valid;
  trailing.push_back(0x00);
  const auto t = Content::from_bytes(trailing);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(), CoreError::malformed("trailing bytes"));

  for (std::size_t n = 0; n < valid.size(); ++n) {
    const auto r = Content::from_bytes(ByteView(valid).first(n));
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error(), CoreError::malformed("encoding")) << n;
  }
  // Each field's own failure: bad option tag, oversized kind.
  const Bytes bad_tag = unhex("11111111111111111111111111111111" "e807" "02" "01" "026869");
  // ff ff 04 is 127 + (127 << 7) + (4 << 14) = 81919, above the 16-bit maximum of 65535. The
  // closing 00 is an empty body, so the kind is the sole fault.
  const Bytes wide_kind = unhex("11111111111111111111111111111111" "e807" "00" "ffff04" "00");
  for (const auto& bytes : {bad_tag, wide_kind}) {
    const auto r = Content::from_bytes(bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), CoreError::malformed("encoding"));
  }
}

}  // namespace
}  // namespace qv
