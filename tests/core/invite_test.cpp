#include "core/invite.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/base32.hpp"
#include "core/labels.hpp"

namespace qv {
namespace {

Bytes ascii_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// RFC 4648 section 10 vectors, without the padding.
TEST(Base32Test, Rfc4648VectorsBothWays) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},          {"f", "MY"},           {"fo", "MZXQ"},          {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& [plain, code] : cases) {
    EXPECT_EQ(base32_encode(ascii_bytes(plain)), code);
    EXPECT_EQ(base32_decode(code), ascii_bytes(plain));
  }
}

TEST(Base32Test, RefusesBadSymbolsCountsAndTrailingBits) {
  // "=", lower case and "1" are outside the alphabet; "M", "MZX" and "MZXW6Y"
  // have symbol counts that no byte count gives; "MZ" and "MZXR" carry
  // nonzero unused bits.
  for (const std::string_view bad : {"MZXW6YQ=", "mzxw", "MZ1W", "M", "MZX", "MZXW6Y", "MZ",
                                     "MZXR"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base32_decode(bad));
  }
  EXPECT_TRUE(base32_decode("MY"));
}

TEST(CodeTest, GroupsOfFiveInLowerCase) {
  const Bytes data(24, 0xAB);
  const std::string code = encode_code(data);
  EXPECT_EQ(code.size(), 46u);  // 39 symbols in 8 groups
  for (std::size_t i = 5; i < code.size(); i += 6) EXPECT_EQ(code[i], '-');
  EXPECT_EQ(decode_code(code), data);
  EXPECT_EQ(encode_code(ascii_bytes("foobar")), "mzxw6-ytboi");
  EXPECT_EQ(chunk_text("abcdefg", 3), (std::vector<std::string>{"abc", "def", "g"}));
  EXPECT_EQ(strip_code_separators(" a-b c-\t"), "abc\t");
}

struct ParseCase {
  std::string name;
  std::string input;
  std::string error;  // empty: parses to the reference invite with `mailbox`
  std::optional<std::string> mailbox;
};

class InviteParseTest : public testing::Test {
 protected:
  InviteParseTest() {
    for (std::size_t i = 0; i < kFingerprintPrefixBytes; ++i) {
      prefix_[i] = static_cast<std::uint8_t>(0x10 + i);
    }
    invite_ = Invite::create(prefix_, std::nullopt);
  }
  std::string code() const { return invite_.text().substr(kInviteTextPrefix.size()); }
  std::string upper(std::string s) const {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  std::string code_of(std::size_t bytes) const { return encode_code(Bytes(bytes, 0x42)); }

  FingerprintPrefix prefix_{};
  Invite invite_;
};

TEST_F(InviteParseTest, TableOfTexts) {
  const std::string text = invite_.text();
  const std::string mailbox255(255, 'm');
  const std::string mailbox256(256, 'm');
  const ParseCase cases[] = {
      {"bare code", text, "", std::nullopt},
      {"link", invite_.link(), "", std::nullopt},
      {"link with white space", " \t\n" + invite_.link() + "\r\n ", "", std::nullopt},
      {"code with no-break spaces", "\u00a0\u3000" + text + "\u2028", "", std::nullopt},
      {"any host before #", "https://elsewhere.example/x#" + text, "", std::nullopt},
      {"upper-case code", "qv2-" + upper(code()), "", std::nullopt},
      {"no separators", "qv2-" + strip_code_separators(code()), "", std::nullopt},
      {"spaces between groups", "qv2-" + std::string(code()).replace(5, 1, " "), "",
       std::nullopt},
      {"tab inside the code", "qv2-" + std::string(code()).replace(5, 1, "\t"),
       "malformed input: base32", std::nullopt},
      {"prefix in capitals", "QV2-" + code(), "malformed input: invite code prefix",
       std::nullopt},
      {"space after #", "https://x/s# " + text, "malformed input: invite code prefix",
       std::nullopt},
      {"nothing", "   ", "malformed input: invite code prefix", std::nullopt},
      {"prefix alone", "qv2-", "malformed input: invite code length", std::nullopt},
      {"23 bytes", "qv2-" + code_of(23), "malformed input: invite code length", std::nullopt},
      {"25 bytes", "qv2-" + code_of(25), "malformed input: invite code length", std::nullopt},
      {"mailbox", text + "@https://mail.example/", "", "https://mail.example/"},
      {"mailbox keeps later @", text + "@a@b", "", "a@b"},
      {"mailbox of 255 bytes", text + "@" + mailbox255, "", mailbox255},
      {"mailbox of 256 bytes", text + "@" + mailbox256, "malformed input: invite mailbox",
       std::nullopt},
      {"empty mailbox", text + "@", "malformed input: invite mailbox", std::nullopt},
      {"mailbox with a space", text + "@a b", "malformed input: invite mailbox", std::nullopt},
      {"mailbox with U+00A0", text + "@a\u00a0b", "malformed input: invite mailbox",
       std::nullopt},
      {"mailbox with #", text + "@a#b", "malformed input: invite code prefix", std::nullopt},
      {"bad code before mailbox", "qv2-!!@m", "malformed input: base32", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = Invite::parse(c.input);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->fingerprint_prefix, prefix_);
    EXPECT_EQ(parsed->nonce, invite_.nonce);
    EXPECT_EQ(parsed->mailbox, c.mailbox);
  }
}

TEST_F(InviteParseTest, TextAndLinkForms) {
  const std::string text = invite_.text();
  EXPECT_EQ(text.size(), 50u);
  EXPECT_TRUE(text.starts_with("qv2-"));
  EXPECT_EQ(invite_.link(), std::string(labels::kInviteLinkPrefix) + text);
  // Formatting a parsed invite gives the canonical code and the mailbox as it was.
  const auto parsed = Invite::parse("  qv2-" + upper(strip_code_separators(code())) + "@M@x ");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->text(), text + "@M@x");
  // Two invites of one account name different directory entries.
  const Invite other = Invite::create(prefix_, std::nullopt);
  EXPECT_NE(other.nonce, invite_.nonce);
  EXPECT_NE(other.directory_key(), invite_.directory_key());
  EXPECT_EQ(Invite::parse(text)->directory_key(), invite_.directory_key());
}

}  // namespace
}  // namespace qv
