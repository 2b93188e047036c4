/*
 * Holds the strict Ed25519 functions against libsodium, the Wycheproof vectors, and points,
 * scalars and signatures built by hand. libsodium's group and scalar arithmetic supplies expected
 * values and the special inputs. Points, scalars and public keys are all 32-byte little-endian
 * strings, which is why the group order can share the Point type. The fixture further down signs a
 * random message under a random key; its tests then damage that input, or build a signature that
 * satisfies the verification equation, and expect a refusal.
 */
#include "core/ed25519.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "core/rng.hpp"
#include "tests/support/vectors.hpp"

namespace qv {
namespace {

using test::unhex;

using Point = std::array<std::uint8_t, kEd25519PublicKeyBytes>;

// The hex must give at most 32 bytes, since the copy has no bound of its own. Shorter input would
// leave the high bytes zero.
Point point_of(std::string_view hex) {
  Point p{};
  const auto bytes = unhex(hex);
  std::copy(bytes.begin(), bytes.end(), p.begin());
  return p;
}

// The group order L, little-endian.
const Point kOrder = point_of("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

// The sum stays within the lowest byte, which is 0xed in L: 0xed + 1 = 0xee, and 18 is the largest
// value that fits (0xed + 0x12 = 0xff).
Point order_plus(std::uint8_t add) {
  Point p = kOrder;
  p[0] = static_cast<std::uint8_t>(p[0] + add);  // no carry for the small values used
  return p;
}

// An order-8 point of the curve.
const Point kOrder8 = point_of("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  fill_random(b);
  return b;
}

// Ed25519 signatures are deterministic, so the two signatures can be compared byte for byte
// instead of only being verified. The message length i * 13 runs from 0 to 195, so the first round
// signs an empty message.
TEST(Ed25519Test, SigningWithTheExpandedSeedMatchesLibsodium) {
  for (int i = 0; i < 16; ++i) {
    SecretArray<kEd25519SeedBytes> seed;
    fill_random(seed.span());
    const Bytes message = random_bytes(static_cast<std::size_t>(i * 13));

    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    Ed25519Signature expected{};
    // The null pointer leaves out the reported length; a detached Ed25519 signature is 64 bytes
    // whatever the message.
    crypto_sign_detached(expected.data(), nullptr, message.data(), message.size(), sk.data());

    const ExpandedSigningKey key = ed25519_expand_seed(seed.view());
    EXPECT_EQ(key.public_key, pk);
    EXPECT_EQ(ed25519_public_key(seed.view()), pk);
    EXPECT_EQ(ed25519_sign(key, message), expected);
    EXPECT_TRUE(ed25519_verify_strict(pk, message, expected));
    // sk is a plain array that holds a copy of the secret, so it has to be wiped by hand.
    sodium_memzero(sk.data(), sk.size());
  }
}

TEST(Ed25519Test, WycheproofThroughStrictVerification) {
  // Strict verification gives every "valid" case true and every "invalid"
  // case false. Wycheproof marks as "acceptable" only signatures whose
  // acceptance depends on lax rules (small-order public keys or R,
  // non-canonical encodings); strict verification refuses each of them by
  // one of those rules, so they are expected to fail. This edition of the
  // file has none.
  const auto doc = test::load_wycheproof("ed25519_test.json");
  // Counts the vectors that were run. Without the bound after the loops, a file whose groups came
  // out empty would pass with nothing checked.
  int checked = 0;
  for (const auto& group : doc["testGroups"]) {
    const auto pk = unhex(group["publicKey"]["pk"].get<std::string>());
    for (const auto& t : group["tests"]) {
      const auto msg = unhex(t["msg"].get<std::string>());
      const auto sig = unhex(t["sig"].get<std::string>());
      const std::string result = t["result"].get<std::string>();
      const bool accepted = ed25519_verify_strict(pk, msg, sig);
      EXPECT_EQ(accepted, result == "valid")
          << "tcId " << t["tcId"].get<int>() << " (" << result << ") " << t["comment"];
      ++checked;
    }
  }
  EXPECT_GT(checked, 100);
}

// small_order is read only when valid is true; for a refused encoding its value has no effect.
struct PointCase {
  const char* name;
  Point point;
  bool valid;
  bool small_order;
};

// With p = 2^255 - 19, the little-endian bytes of p are ed, thirty times ff, then 7f. So ec... is
// p - 1, that is -1, a proper encoding, while ed... and ee... are 0 and 1 written unreduced and
// must be refused. The top bit of the last byte is not part of y: it holds the sign of x.
TEST(Ed25519Test, PointChecks) {
  // At y = 1 the only x is 0, which has no negative, so a set sign bit makes a second spelling of
  // the neutral element.
  const Point negative_zero =
      point_of("0100000000000000000000000000000000000000000000000000000000000080");
  Point mixed{};
  const Point base = ed25519_public_key(std::array<std::uint8_t, 32>{7});
  // The sum lies on the curve but outside the prime-order subgroup. The last case uses it to show
  // that validity does not ask for subgroup membership, and that a torsion part alone does not
  // make a point small-order.
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), base.data(), kOrder8.data()), 0);

  const PointCase cases[] = {
      {"neutral element",
       point_of("0100000000000000000000000000000000000000000000000000000000000000"), true, true},
      {"order 2 (y = -1)",
       point_of("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), true, true},
      {"order 4 (y = 0)",
       point_of("0000000000000000000000000000000000000000000000000000000000000000"), true, true},
      {"order 4, other sign",
       point_of("0000000000000000000000000000000000000000000000000000000000000080"), true, true},
      {"order 8", kOrder8, true, true},
      {"neutral element with the sign bit", negative_zero, false, false},
      {"y = p (non-canonical 0)",
       point_of("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), false, false},
      {"y = p + 1 (non-canonical 1)",
       point_of("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), false, false},
      {"y = 2 (no x exists)",
       point_of("0200000000000000000000000000000000000000000000000000000000000000"), false, false},
      {"a public key", base, true, false},
      {"a public key plus an order-8 point", mixed, true, false},
  };
  for (const PointCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ed25519_point_is_valid(c.point), c.valid);
    // The small-order question is put only to points that passed the validity check; this test
    // fixes no answer for the others.
    if (c.valid) {
      EXPECT_EQ(ed25519_point_has_small_order(c.point), c.small_order);
    }
  }
}

// Apart from the first two points, where x is 0, the list holds pairs that differ only in the sign
// bit, such as 7a and fa in the last byte.
TEST(Ed25519Test, SmallOrderMeansEightTimesIsNeutral) {
  // The eight small-order points, found from their definition: 8P = O.
  const char* const small[] = {
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0000000000000000000000000000000000000000000000000000000000000080",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
  };
  // Doubles three times, P to 2P to 4P to 8P, in its own copy of the point. It uses EXPECT because
  // ASSERT needs a function that returns void.
  const auto eight_times = [](Point p) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(crypto_core_ed25519_add(p.data(), p.data(), p.data()), 0);
    return p;
  };
  const Point neutral = point_of(small[0]);
  for (const char* hex : small) {
    SCOPED_TRACE(hex);
    const Point p = point_of(hex);
    ASSERT_TRUE(ed25519_point_is_valid(p));
    EXPECT_EQ(eight_times(p), neutral);
    EXPECT_TRUE(ed25519_point_has_small_order(p));
    // Adding one to a public key gives a valid point of large order.
    Point sum{};
    // The public key has the large prime order L, so 8(A + P) = 8A + 8P = 8A, which is not
    // neutral. That holds for the neutral element as P too.
    const Point a = ed25519_public_key(std::array<std::uint8_t, 32>{42});
    ASSERT_EQ(crypto_core_ed25519_add(sum.data(), a.data(), p.data()), 0);
    EXPECT_TRUE(ed25519_point_is_valid(sum));
    EXPECT_NE(eight_times(sum), neutral);
    EXPECT_FALSE(ed25519_point_has_small_order(sum));
  }
}

// Canonical means below L. The cases sit on both sides of that limit: 0 and L - 1 pass, while L, L
// + 1 and 2^256 - 1 are refused.
TEST(Ed25519Test, ScalarCanonicity) {
  Point order_minus_one = kOrder;
  // No borrow is needed: the lowest byte goes from 0xed to 0xec.
  order_minus_one[0] = static_cast<std::uint8_t>(order_minus_one[0] - 1);
  Point all_ones{};
  all_ones.fill(0xff);
  EXPECT_TRUE(ed25519_scalar_is_canonical(Point{}));
  EXPECT_TRUE(ed25519_scalar_is_canonical(order_minus_one));
  EXPECT_FALSE(ed25519_scalar_is_canonical(order_plus(0)));
  EXPECT_FALSE(ed25519_scalar_is_canonical(order_plus(1)));
  EXPECT_FALSE(ed25519_scalar_is_canonical(all_ones));
}

// Members are initialised before the constructor body runs, so message_ already holds its 40
// random bytes when it is signed. The body must keep its order: seed, then key, then signature.
class Ed25519StrictTest : public ::testing::Test {
 protected:
  Ed25519StrictTest() {
    fill_random(seed_.span());
    key_ = ed25519_expand_seed(seed_.view());
    sig_ = ed25519_sign(key_, message_);
  }
  // Returns a fresh copy of variable length, so a test can flip bits or change the size while sig_
  // stays good.
  Bytes sig() const { return Bytes(sig_.begin(), sig_.end()); }

  SecretArray<kEd25519SeedBytes> seed_;
  ExpandedSigningKey key_;
  Bytes message_ = random_bytes(40);
  Ed25519Signature sig_{};
};

TEST_F(Ed25519StrictTest, RefusesEveryFlippedBit) {
  // The untouched signature must pass first; otherwise the refusals below would prove nothing.
  ASSERT_TRUE(ed25519_verify_strict(key_.public_key, message_, sig_));
  for (std::size_t bit = 0; bit < 8 * sig_.size(); ++bit) {
    Bytes bad = sig();
    // Visits all 512 bits of R and S. Bit 9, for example, is mask 0x02 in byte 1.
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(ed25519_verify_strict(key_.public_key, message_, bad)) << "bit " << bit;
  }
  Bytes other = message_;
  other[0] ^= 1;
  EXPECT_FALSE(ed25519_verify_strict(key_.public_key, other, sig_));
}

TEST_F(Ed25519StrictTest, RefusesWrongLengths) {
  Bytes longer = sig();
  // The first 64 bytes are still a good signature, so a verifier that ignored the extra byte would
  // accept it.
  longer.push_back(0);
  Bytes shorter = sig();
  shorter.pop_back();
  EXPECT_FALSE(ed25519_verify_strict(key_.public_key, message_, longer));
  EXPECT_FALSE(ed25519_verify_strict(key_.public_key, message_, shorter));
  EXPECT_FALSE(ed25519_verify_strict(key_.public_key, message_, Bytes{}));
  const Bytes short_key(key_.public_key.begin(), key_.public_key.end() - 1);
  EXPECT_FALSE(ed25519_verify_strict(short_key, message_, sig_));
}

TEST_F(Ed25519StrictTest, RefusesSPlusTheGroupOrder) {
  // [S + L]B = [S]B, so a verifier that skips the range check accepts this.
  Bytes bad = sig();
  unsigned carry = 0;
  // S is the second half of the signature, least significant byte first, so the carry moves
  // upwards. For example 0x20 + 0xed = 0x10d stores 0x0d and carries 1.
  for (std::size_t i = 0; i < kEd25519ScalarBytes; ++i) {
    const unsigned sum = bad[32 + i] + kOrder[i] + carry;
    bad[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // S is below L and L is below 2^253, so S + L stays below 2^254 and fits in the 32 bytes.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(ed25519_verify_strict(key_.public_key, message_, bad));
}

TEST_F(Ed25519StrictTest, RefusesSmallOrderKeysAndR) {
  // With A the neutral element, R = [r]B and S = r satisfy [S]B - [k]A = R
  // for every message: both the cofactorless and the cofactored equations hold.
  const Point neutral =
      point_of("0100000000000000000000000000000000000000000000000000000000000000");
  std::array<std::uint8_t, 32> r{};
  crypto_core_ed25519_scalar_random(r.data());
  Bytes forged(64);
  // The unclamped call multiplies by exactly r. Clamping would alter the scalar, and S = r would
  // no longer match R.
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(forged.data(), r.data()), 0);
  std::copy(r.begin(), r.end(), forged.begin() + 32);
  EXPECT_FALSE(ed25519_verify_strict(neutral, message_, forged));

  // A key with a torsion part, A = [a]B + T (T of order 8), and R the neutral
  // element: with S = k*a, [S]B - [k]A = -[k]T, the neutral element whenever
  // 8 divides k. Such a signature satisfies the cofactorless equation; only
  // the small-order rule on R refuses it.
  Point mixed{};
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), key_.public_key.data(), kOrder8.data()), 0);
  bool found = false;
  // About one message in eight gives a k divisible by 8, so the last byte is varied until one
  // turns up. The chance that 200 tries all miss is (7/8)^200, far below one in a billion.
  for (std::uint8_t n = 0; n < 200 && !found; ++n) {
    Bytes m = message_;
    m.push_back(n);
    std::array<std::uint8_t, 64> h{};
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    // The hash input must follow the order R, A, message, as in verification; otherwise k is not
    // the value the verifier computes.
    crypto_hash_sha512_update(&st, neutral.data(), neutral.size());
    crypto_hash_sha512_update(&st, mixed.data(), mixed.size());
    crypto_hash_sha512_update(&st, m.data(), m.size());
    crypto_hash_sha512_final(&st, h.data());
    std::array<std::uint8_t, 32> k{};
    crypto_core_ed25519_scalar_reduce(k.data(), h.data());
    // The test is made on the reduced k, because L is odd and reduction changes the remainder
    // modulo 8. The low three bits of the first byte are that remainder.
    if ((k[0] & 7) != 0) continue;
    found = true;
    Bytes sig(64);
    std::copy(neutral.begin(), neutral.end(), sig.begin());
    crypto_core_ed25519_scalar_mul(sig.data() + 32, k.data(), key_.scalar.data());
    EXPECT_FALSE(ed25519_verify_strict(mixed, m, sig));
  }
  // If no suitable k was found, the refusal above was never exercised, so the test must fail.
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace qv
