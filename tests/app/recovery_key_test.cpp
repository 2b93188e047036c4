/*
 * Checks the text form of the account key in both directions: recovery_key_text writes 32 bytes as
 * grouped base32, and read_recovery_key takes back what a person typed or refuses it. Random and
 * fixed keys cover the round trip, and altered texts cover the refusals. The two helpers,
 * normalizing and splitting into chunks, are also tested on their own.
 */
#include "app/recovery_key.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/rng.hpp"
#include "core/stop.hpp"

namespace qv::app {
namespace {

// Gives repeatable bytes that wrap at 256: key_of(3, 37) starts 3, 40, 77 and its eighth byte is 3
// + 259 = 262, stored as 6.
net::AccountKey key_of(std::uint8_t first, std::uint8_t step) {
  net::AccountKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i * step);
  return key;
}

TEST(RecoveryKeyTest, TextIsThirteenGroupsOfFourUpperCaseSymbols) {
  for (int round = 0; round < 16; ++round) {
    net::AccountKey key;
    fill_random(key.span());
    const std::string text = recovery_key_text(key.view());
    ASSERT_EQ(text.size(), kRecoveryKeyChars);
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Hyphens sit at indexes 4, 9 and so on up to 59. The text ends at index 63, where 63 % 5 is
      // 3, so no hyphen trails.
      if (i % 5 == 4) {
        EXPECT_EQ(text[i], '-') << text;
      } else {
        const char c = text[i];
        EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << text;
      }
    }
    // The last symbol holds one bit of key and four zero bits.
    EXPECT_TRUE(text.back() == 'A' || text.back() == 'Q') << text;
    auto back = read_recovery_key(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == key);
  }
}

TEST(RecoveryKeyTest, KnownKeyGivesKnownText) {
  // RFC 4648 base32 of 32 zero bytes, and of 0xff..ff.
  EXPECT_EQ(recovery_key_text(net::AccountKey{}.view()),
            "AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA");
  // 256 one bits fill 51 symbols of five bits, each 31 and written '7'. The bit left over is
  // padded to 10000, which is 16 and written 'Q'.
  net::AccountKey ones;
  std::fill(ones.data(), ones.data() + ones.size(), std::uint8_t{0xFF});
  EXPECT_EQ(recovery_key_text(ones.view()),
            "7777-7777-7777-7777-7777-7777-7777-7777-7777-7777-7777-7777-777Q");
}

// Every way a person may type the key back reads as the same key.
TEST(RecoveryKeyTest, TypedFormsReadAsTheShownKey) {
  const net::AccountKey key = key_of(3, 37);
  const std::string shown = recovery_key_text(key.view());
  std::string lower = shown;
  // Plain range checks instead of tolower, so the locale plays no part; digits and hyphens stay as
  // they are.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  std::string bare;
  std::copy_if(shown.begin(), shown.end(), std::back_inserter(bare),
               [](char c) { return c != '-'; });
  std::string blanks = shown;
  std::replace(blanks.begin(), blanks.end(), '-', ' ');
  std::string lines = shown;
  std::replace(lines.begin(), lines.end(), '-', '\n');
  // Hyphens in the wrong places, one of them doubled: grouping carries no meaning when reading.
  const std::string moved = bare.substr(0, 7) + "-" + bare.substr(7, 30) + "--" + bare.substr(37);
  // The quotation marks around the key are not ASCII, so they take several bytes each and must be
  // dropped whole.
  const std::string decorated = "  «" + lower + "»\r\n";

  for (const std::string& typed : {shown, lower, bare, blanks, lines, moved, decorated}) {
    auto read = read_recovery_key(typed);
    ASSERT_TRUE(read.has_value()) << typed;
    EXPECT_TRUE(*read == key) << typed;
  }
}

TEST(RecoveryKeyTest, MalformedKeysAreRefused) {
  // Without hyphens an index counts symbols, which the cuts below rely on.
  const std::string bare = normalize_recovery_key(recovery_key_text(key_of(9, 11).view()));
  ASSERT_EQ(bare.size(), 52u);
  std::string wrong_tail = bare;
  // The last byte of this key is 9 + 31 * 11 = 350, stored as 94, which is even, so the true last
  // symbol is 'A'. 'B' has the value 1 and changes only a padding bit.
  wrong_tail.back() = 'B';  // unused low bits not zero
  struct Case {
    const char* what;
    std::string typed;
  };
  // The digit cases replace one symbol and keep the length at 52, so only the alphabet can refuse
  // them. The length cases use valid symbols throughout.
  const Case cases[] = {
      {"empty", ""},
      {"blanks only", " - - "},
      {"51 symbols", bare.substr(0, 51)},
      {"53 symbols (33 bytes)", bare + "A"},
      {"last symbol not A or Q", wrong_tail},
      {"digit 0", "0" + bare.substr(1)},
      {"digit 1", bare.substr(0, 10) + "1" + bare.substr(11)},
      {"digit 8", bare.substr(0, 20) + "8" + bare.substr(21)},
      {"digit 9", bare.substr(0, 51) + "9"},
      {"56 symbols (35 bytes)", bare + "AAAA"},
  };
  for (const Case& c : cases) {
    auto read = read_recovery_key(c.typed);
    ASSERT_FALSE(read.has_value()) << c.what;
    EXPECT_EQ(read.error(), kBadRecoveryKeyText) << c.what;
  }
}

TEST(RecoveryKeyTest, NormalizeKeepsAsciiLettersAndDigitsOnly) {
  // 0, 1 and 9 are kept although base32 has no such symbols. A mistyped digit therefore reaches
  // the reader and is refused, instead of vanishing silently.
  EXPECT_EQ(normalize_recovery_key("ab-CD 01\t9z\u00e9\u0416_+x"), "ABCD019ZX");
  EXPECT_EQ(normalize_recovery_key(""), "");
}

TEST(RecoveryKeyTest, SplitCutsWholePiecesFromTheStart) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_ascii_chunks("", 4), V{});
  EXPECT_EQ(split_ascii_chunks("ABCDEFGH", 4), (V{"ABCD", "EFGH"}));
  EXPECT_EQ(split_ascii_chunks("ABCDEFGHIJ", 4), (V{"ABCD", "EFGH", "IJ"}));
  EXPECT_EQ(split_ascii_chunks("AB", 4), (V{"AB"}));
  // A cut inside a two-byte character is a broken invariant.
  EXPECT_THROW(split_ascii_chunks("ABC\u00e9D", 4), qv::Stop);
  // The size counts bytes: A, B and the two bytes of é make four, so the cut falls just behind the
  // character.
  EXPECT_EQ(split_ascii_chunks("AB\u00e9D", 4), (V{"AB\u00e9", "D"}));
}

}  // namespace
}  // namespace qv::app
