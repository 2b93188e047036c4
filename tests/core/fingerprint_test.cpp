/*
 * Rebuilds fingerprints, short ids and safety numbers step by step with libsodium's SHA-256 and
 * compares them with the library's results. Keys are random, so these tests check the construction
 * and not stored values. Fixed inputs cover the two helpers that cut bytes into hex pieces and
 * digit groups.
 */
#include "core/fingerprint.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "core/labels.hpp"
#include "core/rng.hpp"

namespace qv {
namespace {

PublicSigningKey random_key(std::size_t mldsa_bytes = kMldsaPublicKeyBytes) {
  PublicSigningKey key;
  fill_random(key.ed25519);
  key.mldsa.resize(mldsa_bytes);
  fill_random(key.mldsa);
  return key;
}

// The parts are joined with nothing between them, so their order and any explicit length decide
// the hash.
Bytes sha256_of(std::initializer_list<ByteView> parts) {
  Bytes in;
  for (const ByteView p : parts) in.insert(in.end(), p.begin(), p.end());
  Bytes out(crypto_hash_sha256_BYTES);
  crypto_hash_sha256(out.data(), in.data(), in.size());
  return out;
}

TEST(FingerprintTest, HashOfLabelKeysAndLength) {
  const PublicSigningKey key = random_key();
  // The ML-DSA key length goes in as two big-endian bytes: 0x07a0 = 7 * 256 + 160 = 1952.
  const Bytes length = {0x07, 0xa0};  // 1952
  const Bytes expected = sha256_of({ascii(labels::kFingerprint), key.ed25519, length, key.mldsa});
  const Fingerprint f = fingerprint(key);
  EXPECT_EQ(Bytes(f.begin(), f.end()), expected);

  PublicSigningKey changed = key;
  // The last byte of the key, which shows that the hash reaches its end.
  changed.mldsa[1951] ^= 1;
  EXPECT_NE(fingerprint(changed), f);
  PublicSigningKey longer = key;
  longer.mldsa.push_back(0);
  EXPECT_NE(fingerprint(longer), f);
  PublicSigningKey other_ed = key;
  other_ed.ed25519[0] ^= 1;
  EXPECT_NE(fingerprint(other_ed), f);
}

TEST(FingerprintTest, ShortIdForm) {
  for (int i = 0; i < 20; ++i) {
    const PublicSigningKey key = random_key();
    const std::string id = short_fingerprint(key);
    ASSERT_EQ(id.size(), kShortIdChars);
    const Fingerprint f = fingerprint(key);
    std::string expected;
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t b = 0; b < 8; ++b) {
      // Eight bytes give 16 hex digits; a space before bytes 2, 4 and 6 makes four groups of four,
      // 19 characters in all.
      if (b > 0 && b % 2 == 0) expected += ' ';
      expected += kHex[f[b] >> 4];
      expected += kHex[f[b] & 15];
    }
    EXPECT_EQ(id, expected);
    EXPECT_EQ(id[4], ' ');
    EXPECT_EQ(id[9], ' ');
    EXPECT_EQ(id[14], ' ');
  }
}

// The piece size counts bytes, not digits, and a short remainder is kept as a last piece.
TEST(FingerprintTest, HexPieces) {
  const Bytes b = {0x00, 0x0f, 0xab, 0xcd, 0xef};
  EXPECT_EQ(hex_pieces(b, 2), (std::vector<std::string>{"000f", "abcd", "ef"}));
  EXPECT_EQ(hex_pieces(b, 5), (std::vector<std::string>{"000fabcdef"}));
  EXPECT_TRUE(hex_pieces({}, 2).empty());
}

// A piece is read as a big-endian number, reduced modulo 100000 and padded to five digits.
// 0x0186a0 is 100000, so it gives 00000.
TEST(FingerprintTest, SafetyGroupsKeepLeadingZeros) {
  struct Case {
    Bytes piece;
    const char* digits;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 42}, "00042"},
      {{0, 0, 0, 0, 0}, "00000"},
      {{0, 0, 0x01, 0x86, 0xa0}, "00000"},        // 100000
      {{0, 0, 0x01, 0x86, 0x9f}, "99999"},        // 99999
      {{0xff, 0xff, 0xff, 0xff, 0xff}, "27775"},  // 2^40 - 1 = 1099511627775
      {{0x00, 0x00, 0x00, 0x27, 0x10}, "10000"},  // 10000
  };
  for (const Case& c : cases) {
    EXPECT_EQ(safety_groups(c.piece, 5, 1), std::vector<std::string>{c.digits});
  }
  // Only whole pieces, at most count of them.
  const Bytes eleven(11, 0);
  // Eleven bytes hold two whole pieces of five; the odd byte is dropped, even though twelve groups
  // were allowed.
  EXPECT_EQ(safety_groups(eleven, 5, 12).size(), 2u);
  EXPECT_EQ(safety_groups(eleven, 5, 1).size(), 1u);
}

TEST(FingerprintTest, SafetyNumberFormAndSymmetry) {
  const PublicSigningKey a = random_key();
  const PublicSigningKey b = random_key();
  const std::string ab = safety_number(a, b);
  EXPECT_EQ(ab, safety_number(b, a));
  EXPECT_NE(ab, safety_number(a, random_key()));

  for (const std::string& s : {ab, safety_number(a, a)}) {
    ASSERT_EQ(s.size(), kSafetyNumberChars);
    for (std::size_t i = 0; i < s.size(); ++i) {
      // Each group takes five digits and one space, so the spaces fall at 5, 11, 17 and so on.
      if (i % 6 == 5) {
        EXPECT_EQ(s[i], ' ') << i;
      } else {
        EXPECT_TRUE(s[i] >= '0' && s[i] <= '9') << i;
      }
    }
  }
}

TEST(FingerprintTest, SafetyNumberFollowsItsDefinition) {
  const PublicSigningKey a = random_key();
  const PublicSigningKey b = random_key();
  Fingerprint lo = fingerprint(a);
  Fingerprint hi = fingerprint(b);
  // Sorting the two fingerprints makes the number the same whichever side computes it.
  if (hi < lo) std::swap(lo, hi);
  const Bytes s1 = sha256_of({ascii(labels::kSafetyFirst), lo, hi});
  const Bytes s2 = sha256_of({ascii(labels::kSafetySecond), s1});
  // The two hashes together give 64 bytes. Twelve groups of five use the first 60, and the last
  // four are left over.
  Bytes d = s1;
  d.insert(d.end(), s2.begin(), s2.end());
  std::string expected;
  for (std::size_t g = 0; g < 12; ++g) {
    std::uint64_t v = 0;
    // Five bytes make at most 40 bits, which fit in v without loss.
    for (std::size_t i = 0; i < 5; ++i) v = v << 8 | d[5 * g + i];
    char buf[8];
    std::snprintf(buf, sizeof buf, "%05u", static_cast<unsigned>(v % 100000));
    if (g > 0) expected += ' ';
    expected += buf;
  }
  EXPECT_EQ(safety_number(a, b), expected);

  // With itself: lo and hi are the same fingerprint.
  const Fingerprint f = fingerprint(a);
  const Bytes self1 = sha256_of({ascii(labels::kSafetyFirst), f, f});
  std::uint64_t first = 0;
  for (std::size_t i = 0; i < 5; ++i) first = first << 8 | self1[i];
  char buf[8];
  std::snprintf(buf, sizeof buf, "%05u", static_cast<unsigned>(first % 100000));
  // Only the first group is compared, so s1 alone is enough and the second hash is not needed.
  EXPECT_EQ(safety_number(a, a).substr(0, 5), buf);
}

}  // namespace
}  // namespace qv
