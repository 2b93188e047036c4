/*
 * Short texts for finding and checking an account are tested here: base32 codes, invites and
 * verify codes, along with the check of a bundle against an invite. Bytes become base32 in lower
 * case, split into groups of five, and parsing undoes this; the tables pin the exact error message
 * for bad texts. An invite carries a fingerprint prefix, and check_bundle_for_invite() uses it to
 * refuse a valid bundle of another account. A verify code is signed with a device key and holds
 * for a short time around its timestamp, so its tests pass the current time in instead of reading
 * the clock.
 */
#include "core/invite.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/base32.hpp"
#include "core/bundle.hpp"
#include "core/identity.hpp"
#include "core/labels.hpp"
#include "core/prekey.hpp"

namespace qv {
namespace {

Bytes ascii_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// RFC 4648 section 10 vectors, without the padding.
TEST(Base32Test, Rfc4648VectorsBothWays) {
  // Each symbol carries five bits. For "f", 0x66 is 01100110, which splits into 01100 (12, M) and
  // 110 filled up with two zeros to 11000 (24, Y).
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "MY"},
      {"fo", "MZXQ"},
      {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& [plain, code] : cases) {
    EXPECT_EQ(base32_encode(ascii_bytes(plain)), code);
    EXPECT_EQ(base32_decode(code), ascii_bytes(plain));
  }
}

// Accepting nonzero unused bits would give one byte string several codes. "MY" ends in 11000 and
// "MZ" in 11001; the last two bits are unused, so both would decode to 0x66.
TEST(Base32Test, RefusesBadSymbolsCountsAndTrailingBits) {
  // "=", lower case and "1" are outside the alphabet; "M", "MZX" and "MZXW6Y"
  // have symbol counts that no byte count gives; "MZ" and "MZXR" carry
  // nonzero unused bits.
  for (const std::string_view bad :
       {"MZXW6YQ=", "mzxw", "MZ1W", "M", "MZX", "MZXW6Y", "MZ", "MZXR"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base32_decode(bad));
  }
  // This code has the same length as the refused "MZ" and differs from it just in the unused bits,
  // so the length is not what was refused.
  EXPECT_TRUE(base32_decode("MY"));
}

TEST(CodeTest, GroupsOfFiveInLowerCase) {
  // 24 bytes are 192 bits and need 39 symbols, with three bits unused in the last. They form seven
  // groups of five and one of four, so seven hyphens, at positions 5, 11 and so on up to 41, bring
  // the length to 46.
  const Bytes data(24, 0xAB);
  const std::string code = encode_code(data);
  EXPECT_EQ(code.size(), 46u);  // 39 symbols in 8 groups
  for (std::size_t i = 5; i < code.size(); i += 6) EXPECT_EQ(code[i], '-');
  EXPECT_EQ(decode_code(code), data);
  EXPECT_EQ(encode_code(ascii_bytes("foobar")), "mzxw6-ytboi");
  EXPECT_EQ(chunk_text("abcdefg", 3), (std::vector<std::string>{"abc", "def", "g"}));
  // Spaces and hyphens go, but the tab stays and is later refused as a base32 symbol. The invite
  // table below relies on this.
  EXPECT_EQ(strip_code_separators(" a-b c-\t"), "abc\t");
}

// One row of the invite table. In a row with an error the mailbox is not looked at, because the
// loop moves on before comparing it.
struct ParseCase {
  std::string name;
  std::string input;
  std::string error;  // empty: parses to the reference invite with `mailbox`
  std::optional<std::string> mailbox;
};

class InviteParseTest : public testing::Test {
 protected:
  InviteParseTest() {
    // The bytes of the prefix all differ, so a parser that moved or swapped some would be noticed.
    // create() adds a fresh nonce, which is why the expected texts are built from invite_ and not
    // written out.
    for (std::size_t i = 0; i < kFingerprintPrefixBytes; ++i) {
      prefix_[i] = static_cast<std::uint8_t>(0x10 + i);
    }
    invite_ = Invite::create(prefix_, std::nullopt);
  }
  // The text without its prefix but with its hyphens. The first hyphen is at index 5, where the
  // table puts a space or a tab instead.
  std::string code() const { return invite_.text().substr(kInviteTextPrefix.size()); }
  std::string upper(std::string s) const {
    // std::toupper is undefined for a negative char value, hence the cast to unsigned char.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  // Gives well-formed base32 for a payload of any size, so that the length is the one thing wrong
  // with it.
  std::string code_of(std::size_t bytes) const { return encode_code(Bytes(bytes, 0x42)); }

  FingerprintPrefix prefix_{};
  Invite invite_;
};

TEST_F(InviteParseTest, TableOfTexts) {
  const std::string text = invite_.text();
  // 255 bytes is the longest mailbox that parses, and the two strings test both sides of that
  // limit.
  const std::string mailbox255(255, 'm');
  const std::string mailbox256(256, 'm');
  // The rows also fix the order of the steps. White space, Unicode kinds included, is trimmed from
  // the ends first; then the part up to # is dropped, so a space right after # stays and spoils
  // the prefix. This comes before the split at the first @, so a # in a mailbox leaves just "b" to
  // parse. The prefix is case-sensitive, while the code after it is not. A payload has to be 24
  // bytes, hence the rows with 23 and 25.
  const ParseCase cases[] = {
      {"bare code", text, "", std::nullopt},
      {"link", invite_.link(), "", std::nullopt},
      {"link with white space", " \t\n" + invite_.link() + "\r\n ", "", std::nullopt},
      {"code with no-break spaces", "\u00a0\u3000" + text + "\u2028", "", std::nullopt},
      {"any host before #", "https://elsewhere.example/x#" + text, "", std::nullopt},
      {"upper-case code", "qv2-" + upper(code()), "", std::nullopt},
      {"no separators", "qv2-" + strip_code_separators(code()), "", std::nullopt},
      {"spaces between groups", "qv2-" + std::string(code()).replace(5, 1, " "), "", std::nullopt},
      {"tab inside the code", "qv2-" + std::string(code()).replace(5, 1, "\t"),
       "malformed input: base32", std::nullopt},
      {"prefix in capitals", "QV2-" + code(), "malformed input: invite code prefix", std::nullopt},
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
      {"mailbox with U+00A0", text + "@a\u00a0b", "malformed input: invite mailbox", std::nullopt},
      {"mailbox with #", text + "@a#b", "malformed input: invite code prefix", std::nullopt},
      {"bad code before mailbox", "qv2-!!@m", "malformed input: base32", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = Invite::parse(c.input);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message(), c.error);
      // A failed result holds no invite, so the comparisons below must be skipped.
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
  // Four characters of prefix and 46 of code.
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

constexpr std::uint64_t kNow = 1'750'000'000;

// Works out the prefix without the help of Invite, as the leading bytes of the fingerprint of the
// account's public key. The count comes from the prefix, so the fingerprint has to be at least
// that long.
FingerprintPrefix prefix_of(const Identity& identity) {
  const Fingerprint fp = fingerprint(identity.cert.identity);
  FingerprintPrefix prefix{};
  std::copy_n(fp.begin(), prefix.size(), prefix.begin());
  return prefix;
}

TEST(InviteBundleTest, BundleMustVerifyAndBelongToTheInvitedAccount) {
  const Identity owner = Identity::generate(kNow);
  const Identity stranger = Identity::generate(kNow);
  const PrekeyStore store = PrekeyStore::create(1, kNow);
  const Bytes bytes = build_bundle(store, owner, kNow, std::nullopt).to_bytes();
  const Invite invite = Invite::create(prefix_of(owner), std::nullopt);

  const auto ok = check_bundle_for_invite(invite, bytes);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->to_bytes(), bytes);

  // The bundle itself is valid, so its signatures alone would not catch this case. What fails is
  // the match between its account and the prefix in the invite.
  const Invite wrong = Invite::create(prefix_of(stranger), std::nullopt);
  EXPECT_EQ(check_bundle_for_invite(wrong, bytes).error().message(),
            "the bundle belongs to a different identity than the invite code names");

  Bytes trailing = bytes;
  trailing.push_back(0);
  Bytes tampered = bytes;
  // Flipping a bit here leaves the lengths intact, so the bundle still decodes and the error comes
  // from the signature check and not from the decoder.
  tampered[tampered.size() - 100] ^= 1;  // inside the bundle's ML-DSA signature
  const std::pair<Bytes, std::string> failures[] = {
      {trailing, "malformed input: trailing bytes"},
      {Bytes(bytes.begin(), bytes.begin() + 500), "malformed input: encoding"},
      {tampered, "signature verification failed"},
  };
  for (const auto& [input, error] : failures) {
    EXPECT_EQ(check_bundle_for_invite(invite, input).error().message(), error);
  }
}

TEST(InviteBundleTest, DirectoryWriteKeyNeedsTheOwnersSecret) {
  const Identity owner = Identity::generate(kNow);
  const Identity other = Identity::generate(kNow);
  const Invite invite = Invite::create(prefix_of(owner), std::nullopt);
  const Invite next = Invite::create(prefix_of(owner), std::nullopt);
  // The key depends on the identity and on the directory key. The same pair gives it again, so it
  // can be derived when needed, while another identity or another invite of the same owner gives a
  // different key.
  const Key32 key = dir_write_key(owner, invite.directory_key());
  EXPECT_TRUE(key == dir_write_key(owner, invite.directory_key()));
  EXPECT_FALSE(key == dir_write_key(other, invite.directory_key()));
  EXPECT_FALSE(key == dir_write_key(owner, next.directory_key()));
}

// gtest builds the fixture anew for every test, so unlike the shared identities of a static
// fixture, identity_ belongs to one test alone.
class VerifyCodeTest : public testing::Test {
 protected:
  VerifyCodeTest() { nonce_.fill(0x5C); }
  Identity identity_ = Identity::generate(kNow);
  InviteNonce nonce_{};
};

TEST_F(VerifyCodeTest, TextRoundTripAndLength) {
  const VerifyCode code = VerifyCode::create(identity_, nonce_, kNow);
  const std::string text = code.text();
  // 158 bytes are 1264 bits and need 253 symbols, which make 50 groups of five and one of three.
  // With 50 hyphens that is 303 characters, and the prefix adds five.
  EXPECT_EQ(text.size(), 308u);
  EXPECT_TRUE(text.starts_with("qv2q-"));
  EXPECT_EQ(encode_record(code).size(), 158u);
  for (const std::string& pasted :
       {text, "  " + text + "\n", "qv2q-" + strip_code_separators(text.substr(5))}) {
    const auto parsed = VerifyCode::parse(pasted);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(encode_record(*parsed), encode_record(code));
  }
  EXPECT_TRUE(code.matches_cert(identity_.cert));
  // A verify code holds enough to rebuild an invite: the prefix comes from its full fingerprint
  // and the nonce is taken over. It carries no mailbox, so that part stays empty.
  const Invite invite = code.invite();
  EXPECT_FALSE(invite.mailbox);
  EXPECT_EQ(invite.fingerprint_prefix, prefix_of(identity_));
  EXPECT_EQ(invite.nonce, nonce_);
}

TEST_F(VerifyCodeTest, ParseFailures) {
  const VerifyCode code = VerifyCode::create(identity_, nonce_, kNow);
  Bytes longer = encode_record(code);
  longer.push_back(0);
  // An empty payload is good base32, so the bare prefix gets as far as the decoder before it
  // fails. Unlike an invite, a verify code is not accepted inside a link.
  const std::pair<std::string, std::string> cases[] = {
      {"qv2q-", "malformed input: encoding"},
      {"qv2q", "malformed input: verify code prefix"},
      {"QV2Q-" + code.text().substr(5), "malformed input: verify code prefix"},
      {"https://x/s#" + code.text(), "malformed input: verify code prefix"},
      {"qv2q-" + encode_code(longer), "malformed input: trailing bytes"},
      {"qv2q-" + encode_code(ByteView(longer).first(100)), "malformed input: encoding"},
      {code.text() + "!", "malformed input: base32"},
  };
  for (const auto& [text, error] : cases) {
    // A whole code is more than 300 characters long, so the trace shows just its start.
    SCOPED_TRACE(text.substr(0, 20));
    const auto parsed = VerifyCode::parse(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), error);
  }
}

TEST_F(VerifyCodeTest, SixtySecondWindowAtBothEnds) {
  const VerifyCode code = VerifyCode::create(identity_, nonce_, kNow);
  EXPECT_TRUE(code.check(kNow));
  EXPECT_TRUE(code.check(kNow + 60));
  // Both limits are inclusive. The times are unsigned, so a plain now - ts would wrap to a huge
  // number here and refuse a clock that is 60 seconds behind.
  EXPECT_TRUE(code.check(kNow - 60));
  for (const std::uint64_t now : {kNow + 61, kNow - 61, std::uint64_t{0}}) {
    EXPECT_EQ(code.check(now).error().message(), "malformed input: verify code expired");
  }
  // The window is checked before any signature work.
  VerifyCode broken = code;
  broken.sig.clear();
  EXPECT_EQ(broken.check(kNow + 61).error().message(), "malformed input: verify code expired");
}

TEST_F(VerifyCodeTest, SignatureCoversEveryField) {
  const VerifyCode code = VerifyCode::create(identity_, nonce_, kNow);
  const std::string bad = "signature verification failed";
  // Every change starts from the good code and is checked at kNow. Moving ts by one second stays
  // well inside the window, so the error has to come from the signature.
  VerifyCode c = code;
  c.ts += 1;
  EXPECT_EQ(c.check(kNow).error().message(), bad);
  c = code;
  c.nonce[0] ^= 1;
  EXPECT_EQ(c.check(kNow).error().message(), bad);
  c = code;
  c.fingerprint[31] ^= 1;
  EXPECT_EQ(c.check(kNow).error().message(), bad);
  c = code;
  c.device_id[0] ^= 1;
  EXPECT_EQ(c.check(kNow).error().message(), bad);
  c = code;
  // A signature of the wrong length is reported like any other bad signature and not as malformed
  // input. The same goes for the impossible key below.
  c.sig.pop_back();
  EXPECT_EQ(c.check(kNow).error().message(), bad);
  c = code;
  c.device_key.fill(0xFF);  // not the encoding of a point
  EXPECT_EQ(c.check(kNow).error().message(), bad);
}

TEST_F(VerifyCodeTest, AnotherDeviceOfTheSameAccountDoesNotMatchTheStoredCertificate) {
  // Builds a second device under the first account: it keeps its own device keys and receives the
  // account's key pair and public key. Its certificate is not signed again and would fail
  // verify(), but check() and matches_cert() do not depend on that.
  Identity other_device = Identity::generate(kNow);
  other_device.account_keys = identity_.account_keys->copy();
  other_device.cert.identity = identity_.cert.identity;
  const VerifyCode code = VerifyCode::create(other_device, nonce_, kNow);
  EXPECT_TRUE(code.check(kNow));
  EXPECT_EQ(code.fingerprint, fingerprint(identity_.cert.identity));
  // The account fingerprints are equal, as just shown, so the mismatch has to come from the
  // device's own part of the code.
  EXPECT_FALSE(code.matches_cert(identity_.cert));
  EXPECT_TRUE(code.matches_cert(other_device.cert));
}

}  // namespace
}  // namespace qv
