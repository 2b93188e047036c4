/*
 * Checks the keys that change by day: a sender blinds an inbox's public key, the owner blinds the
 * seed, and both must arrive at the same key and mailbox id. The owner then signs fetch requests
 * with the blinded key over a message that binds key, time and ids. Several tests recompute the
 * results directly with libsodium, so a change to a label, byte order or reduction step shows up
 * as a mismatch. Inbox keys of small order are refused, while a key with a mere torsion component
 * is accepted and blinded as it stands.
 */
#include "core/day_keys.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <limits>

#include "core/labels.hpp"
#include "core/rng.hpp"
#include "tests/support/vectors.hpp"

namespace qv {
namespace {

using test::unhex;
using Point = std::array<std::uint8_t, 32>;

// Expects 64 hex digits. The copy is not bounded by p, so a longer string must not be passed, and
// a shorter one would leave zeros at the end.
Point point_of(std::string_view hex) {
  Point p{};
  const auto bytes = unhex(hex);
  std::copy(bytes.begin(), bytes.end(), p.begin());
  return p;
}

// A point of order 8, added to an ordinary key below to push it out of the prime-order subgroup.
const Point kOrder8 = point_of("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");

SecretArray<kEd25519SeedBytes> random_seed() {
  SecretArray<kEd25519SeedBytes> s;
  fill_random(s.span());
  return s;
}

TEST(DayKeysTest, BothSidesMeetAndSignaturesVerify) {
  // The sender blinds the public key, the owner the seed: for every seed and
  // day they reach the same key, and the owner's requests verify under it.
  const std::uint64_t days[] = {0, 1, 20'000, 20'001, std::numeric_limits<std::uint64_t>::max()};
  for (int i = 0; i < 40; ++i) {
    const auto seed = random_seed();
    const Ed25519PublicKey inbox_key = ed25519_public_key(seed.view());
    for (const std::uint64_t day : days) {
      SCOPED_TRACE(day);
      const BlindedSigningKey key = blinded_signing_key(seed.view(), day);
      const auto blinded = blinded_public_key(inbox_key, day);
      ASSERT_TRUE(blinded.has_value());
      EXPECT_EQ(*blinded, key.public_key);
      EXPECT_EQ(inbox_id(*blinded), inbox_id(key.public_key));

      const std::uint64_t ids[] = {5, 1, 5};
      // Cycles through 0 to 3 ids, so the empty list and, at 3, a list with a repeated id are both
      // signed.
      const std::size_t n = static_cast<std::size_t>(i % 4);
      // The modulo keeps the time from overflowing on the largest day, where day % 1000 is 615.
      const SignedRequest req =
          sign_fetch_request(key, 1'700'000'000u + day % 1000, std::span(ids, n));
      EXPECT_EQ(req.public_key, key.public_key);
      const Bytes m = fetch_request_message(req.public_key, req.ts, std::span(ids, n));
      // The signature comes from a blinded scalar, not from a seed, but must still pass a stock
      // Ed25519 verifier. libsodium returns 0 for a valid signature; the project's strict check
      // runs on the same input.
      EXPECT_EQ(
          crypto_sign_verify_detached(req.sig.data(), m.data(), m.size(), req.public_key.data()),
          0);
      EXPECT_TRUE(ed25519_verify_strict(req.public_key, m, req.sig));
    }
  }
}

TEST(DayKeysTest, KeysAreStablePerDayAndDifferAcrossDays) {
  const auto seed = random_seed();
  // Two calls with the same seed and day must match in scalar, prefix and public key, so the
  // derivation takes no randomness.
  const BlindedSigningKey a = blinded_signing_key(seed.view(), 19'000);
  const BlindedSigningKey again = blinded_signing_key(seed.view(), 19'000);
  const BlindedSigningKey next = blinded_signing_key(seed.view(), 19'001);
  EXPECT_TRUE(a.scalar == again.scalar);
  EXPECT_TRUE(a.prefix == again.prefix);
  EXPECT_EQ(a.public_key, again.public_key);
  EXPECT_FALSE(a.scalar == next.scalar);
  EXPECT_FALSE(a.prefix == next.prefix);
  EXPECT_NE(a.public_key, next.public_key);
  // Neither equals the unblinded key.
  EXPECT_NE(a.public_key, ed25519_public_key(seed.view()));
}

TEST(DayKeysTest, BlindingFollowsItsDefinition) {
  // b = clamp(SHA-256(label || K || day)) mod L; the blinded key is b*K and the
  // prefix the first half of SHA-512(label || prefix || day).
  const auto seed = random_seed();
  // Eight different byte values, so that a wrong byte order in the day encoding changes the hash.
  const std::uint64_t day = 0x0102030405060708u;
  const ExpandedSigningKey plain = ed25519_expand_seed(seed.view());
  const Bytes day_be = {1, 2, 3, 4, 5, 6, 7, 8};

  Bytes in(labels::kBlinding.begin(), labels::kBlinding.end());
  in.insert(in.end(), plain.public_key.begin(), plain.public_key.end());
  in.insert(in.end(), day_be.begin(), day_be.end());
  // 59 is a 19-byte label, the 32-byte key and the 8-byte day.
  ASSERT_EQ(in.size(), 59u);
  // The reduction below reads 64 bytes. SHA-256 fills the first 32 and the rest stay zero, so the
  // little-endian value is unchanged.
  std::array<std::uint8_t, 64> wide{};
  crypto_hash_sha256(wide.data(), in.data(), in.size());
  // Ed25519 clamping: the low three bits are cleared, making the number a multiple of 8, then bit
  // 255 is cleared and bit 254 set.
  wide[0] &= 0xf8;
  wide[31] = static_cast<std::uint8_t>((wide[31] & 0x3f) | 0x40);
  Point b{};
  crypto_core_ed25519_scalar_reduce(b.data(), wide.data());
  Point expected_pub{};
  // The noclamp variant is needed because b has already been reduced mod L. Clamping it again
  // would give a different scalar and so a different key.
  ASSERT_EQ(
      crypto_scalarmult_ed25519_noclamp(expected_pub.data(), b.data(), plain.public_key.data()), 0);

  Bytes pin(labels::kBlindedPrefix.begin(), labels::kBlindedPrefix.end());
  pin.insert(pin.end(), plain.prefix.data(), plain.prefix.data() + 32);
  pin.insert(pin.end(), day_be.begin(), day_be.end());
  // 66 is a 26-byte label, the 32-byte prefix and the 8-byte day.
  ASSERT_EQ(pin.size(), 66u);
  std::array<std::uint8_t, 64> prefix_hash{};
  crypto_hash_sha512(prefix_hash.data(), pin.data(), pin.size());

  const BlindedSigningKey key = blinded_signing_key(seed.view(), day);
  EXPECT_EQ(key.public_key, expected_pub);
  EXPECT_TRUE(std::equal(key.prefix.data(), key.prefix.data() + 32, prefix_hash.begin()));
  EXPECT_EQ(blinded_public_key(plain.public_key, day).value(), expected_pub);
}

TEST(DayKeysTest, RefusesInboxKeysThatAreNoPointOrOfSmallOrder) {
  // Multiples of a small-order point stay among at most eight points, so blinding one could not
  // give a usable key. Encodings are little-endian y with the sign of x in the top bit, hence the
  // pairs that differ only in the last byte. The rows with y = p and p + 1 are non-canonical
  // spellings of 0 and 1.
  const char* const bad[] = {
      "0100000000000000000000000000000000000000000000000000000000000000",  // neutral element
      "0100000000000000000000000000000000000000000000000000000000000080",  // neutral, sign bit
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
      "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
      "0000000000000000000000000000000000000000000000000000000000000080",  // order 4
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",  // order 8
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",  // order 8
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 1
      "0200000000000000000000000000000000000000000000000000000000000000",  // no such point
  };
  for (const char* hex : bad) {
    SCOPED_TRACE(hex);
    const auto r = blinded_public_key(point_of(hex), 19'000);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "malformed input: inbox key");
  }
}

// b*P by double-and-add on libsodium's point addition, which accepts points
// outside the prime-order subgroup.
Point slow_multiply(const Point& scalar, const Point& p) {
  // Starts from the neutral element, so doublings before the first set bit change nothing. For
  // scalar 5, binary 101, acc goes P, 2P, 4P, 5P.
  Point acc = point_of("0100000000000000000000000000000000000000000000000000000000000000");
  // The test runs before the decrement, so the body sees bits 255 down to 0 and the unsigned index
  // does not wrap inside it.
  for (std::size_t bit = 256; bit-- > 0;) {
    EXPECT_EQ(crypto_core_ed25519_add(acc.data(), acc.data(), acc.data()), 0);
    if ((scalar[bit / 8] >> (bit % 8)) & 1) {
      EXPECT_EQ(crypto_core_ed25519_add(acc.data(), acc.data(), p.data()), 0);
    }
  }
  return acc;
}

TEST(DayKeysTest, KeyWithATorsionPartIsBlindedAsThePointItEncodes) {
  const auto seed = random_seed();
  Point mixed{};
  const Ed25519PublicKey a = ed25519_public_key(seed.view());
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), a.data(), kOrder8.data()), 0);
  // Here 0 means not valid, since libsodium accepts only points of the prime-order subgroup. That
  // is why the expected value below comes from slow_multiply and not from its scalar
  // multiplication.
  ASSERT_EQ(crypto_core_ed25519_is_valid_point(mixed.data()), 0);  // outside the subgroup

  for (std::uint64_t day = 0; day < 16; ++day) {
    const auto blinded = blinded_public_key(mixed, day);
    ASSERT_TRUE(blinded.has_value());
    // The blinding factor of the received bytes, recomputed.
    Bytes in(labels::kBlinding.begin(), labels::kBlinding.end());
    // The hash takes the key bytes as received, torsion part included.
    in.insert(in.end(), mixed.begin(), mixed.end());
    for (int i = 7; i >= 0; --i) in.push_back(static_cast<std::uint8_t>(day >> (8 * i)));
    std::array<std::uint8_t, 64> wide{};
    crypto_hash_sha256(wide.data(), in.data(), in.size());
    wide[0] &= 0xf8;
    wide[31] = static_cast<std::uint8_t>((wide[31] & 0x3f) | 0x40);
    Point b{};
    // Reduction matters for this key. The clamped number is a multiple of 8 and would cancel the
    // order-8 part, but subtracting 3 to 7 times the odd L leaves a number that is not. An
    // implementation that skipped the reduction would reach another point.
    crypto_core_ed25519_scalar_reduce(b.data(), wide.data());
    EXPECT_EQ(*blinded, slow_multiply(b, mixed)) << day;
  }
}

TEST(DayKeysTest, FetchMessageLayout) {
  const Point pub = ed25519_public_key(random_seed().view());
  const std::uint64_t ids[] = {0x1122334455667788u, 1, 1};
  // The fixed part is 19 label bytes, 32 key bytes and 8 time bytes, 59 in all. Each id adds 8, so
  // one id makes 67 and three make 83; no count is stored.
  EXPECT_EQ(fetch_request_message(pub, 0, {}).size(), 59u);
  EXPECT_EQ(fetch_request_message(pub, 0, std::span(ids, 1)).size(), 67u);
  const Bytes m = fetch_request_message(pub, 0x0a0b0c0d0e0f1011u, ids);
  ASSERT_EQ(m.size(), 83u);
  EXPECT_EQ(Bytes(m.begin(), m.begin() + 19), Bytes(labels::kFetch.begin(), labels::kFetch.end()));
  EXPECT_EQ(Bytes(m.begin() + 19, m.begin() + 51), Bytes(pub.begin(), pub.end()));
  EXPECT_EQ(Bytes(m.begin() + 51, m.begin() + 59),
            (Bytes{0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11}));
  // Ids in the given order, repeats kept.
  EXPECT_EQ(Bytes(m.begin() + 59, m.end()),
            (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0, 0, 0, 0,
                   0,    0,    0,    1,    0,    0,    0,    0,    0, 0, 0, 1}));
  const std::vector<std::uint64_t> many(100, 7);
  EXPECT_EQ(fetch_request_message(pub, 0, many).size(), 59u + 8 * 100);
}

TEST(DayKeysTest, SignedRequestBindsTimeAndIds) {
  const auto seed = random_seed();
  const BlindedSigningKey key = blinded_signing_key(seed.view(), 3);
  const std::uint64_t ids[] = {4, 5};
  const SignedRequest req = sign_fetch_request(key, 1234, ids);
  EXPECT_EQ(req.ts, 1234u);
  // The same ids in another order make a different message, so the signature covers the order too.
  // The unchanged request is verified last, which shows that the two refusals come from the
  // changes.
  const std::uint64_t swapped[] = {5, 4};
  EXPECT_FALSE(ed25519_verify_strict(
      req.public_key, fetch_request_message(req.public_key, 1234, swapped), req.sig));
  EXPECT_FALSE(ed25519_verify_strict(req.public_key,
                                     fetch_request_message(req.public_key, 1235, ids), req.sig));
  EXPECT_TRUE(ed25519_verify_strict(req.public_key,
                                    fetch_request_message(req.public_key, 1234, ids), req.sig));
}

TEST(DayKeysTest, InboxIdIsTheLabelledHashOfTheKey) {
  const Point key = ed25519_public_key(random_seed().view());
  Bytes in(labels::kInbox.begin(), labels::kInbox.end());
  in.insert(in.end(), key.begin(), key.end());
  // SHA-256 writes 32 bytes here, so MailboxId has to be at least that long.
  MailboxId expected{};
  crypto_hash_sha256(expected.data(), in.data(), in.size());
  EXPECT_EQ(inbox_id(key), expected);
}

}  // namespace
}  // namespace qv
