/*
 * Tests ML-DSA-65 key generation, signing and verification. The parameterized suites run once per
 * code path: one replays Wycheproof files, the other starts from a key and signature made in its
 * SetUp and varies one input at a time. A last, plain test switches the path itself and compares
 * the outputs of both. The path is a process-wide setting, so whoever forces the portable code
 * must undo it before the next test.
 */
#include "core/pq/ml_dsa.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "core/pq/keccak.hpp"
#include "tests/core/pq/code_paths.hpp"
#include "tests/support/vectors.hpp"

namespace qv::pq::mldsa65 {
namespace {

using qv::test::unhex;
using Bytes = std::vector<std::uint8_t>;

// An absent or non-string field reads as empty bytes. A vector without ctx is therefore signed
// with the empty context, and one without mu fails the later length comparison and skips the
// sign_mu check.
Bytes field(const nlohmann::json& obj, const char* name) {
  return obj.contains(name) && obj[name].is_string() ? unhex(obj[name].get<std::string>())
                                                     : Bytes{};
}

bool has_flag(const nlohmann::json& test, const std::string& flag) {
  const auto& flags = test["flags"];
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

class MlDsa65Test : public code_paths::CodePathTest {};
QV_PQ_ON_BOTH_CODE_PATHS(MlDsa65Test);

// Key generation from each seed, then signing: hedged vectors with their rnd,
// the rest deterministically; vectors given only as mu through sign_mu.
TEST_P(MlDsa65Test, SignSeedVectors) {
  const auto doc = qv::test::load_wycheproof("mldsa_65_sign_seed_test.json");
  std::size_t checked = 0;
  for (const auto& group : doc["testGroups"]) {
    const Bytes seed = field(group, "privateSeed");
    const Bytes expected_pk = field(group, "publicKey");
    std::array<std::uint8_t, kPublicKeyBytes> pk{};
    // The fixed-size span needs exactly kSeedBytes bytes, so other lengths skip key generation and
    // leave pk zero. Tests of such a group are expected to fail in sign, before pk is used.
    if (seed.size() == kSeedBytes) {
      keygen(std::span<const std::uint8_t, kSeedBytes>(seed), pk);
      EXPECT_EQ(Bytes(pk.begin(), pk.end()), expected_pk) << "key generation";
    }
    for (const auto& test : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(test["tcId"].get<int>()));
      ++checked;
      const Bytes msg = field(test, "msg");
      const Bytes ctx = field(test, "ctx");
      const Bytes mu = field(test, "mu");
      const Bytes expected_sig = field(test, "sig");
      // Stays all zero when the vector has no rnd, which is how FIPS 204 defines deterministic
      // signing.
      std::array<std::uint8_t, kRandomBytes> rnd{};
      if (test.contains("rnd")) {
        const Bytes r = field(test, "rnd");
        ASSERT_EQ(r.size(), rnd.size());
        std::copy(r.begin(), r.end(), rnd.begin());
      }
      std::array<std::uint8_t, kSignatureBytes> sig{};
      const bool valid = test["result"] == "valid";

      // These vectors supply mu itself. They must leave the loop body here, since sign would
      // derive its own mu from msg and ctx.
      if (has_flag(test, "Internal")) {
        ASSERT_TRUE(valid);
        ASSERT_EQ(mu.size(), kMuBytes);
        sign_mu(std::span<const std::uint8_t, kSeedBytes>(seed),
                std::span<const std::uint8_t, kMuBytes>(mu), rnd, sig);
        EXPECT_EQ(Bytes(sig.begin(), sig.end()), expected_sig);
        continue;
      }

      const auto result = sign(seed, msg, ctx, rnd, sig);
      // A refusal has to match the reason the vector is flagged with: a context that is too long,
      // or else a seed of the wrong length. An invalid vector with neither flag fails the test, so
      // new kinds of refusal in the file are noticed.
      if (!valid) {
        ASSERT_FALSE(result.has_value());
        if (has_flag(test, "InvalidContext")) {
          EXPECT_EQ(result.error(), Error::ContextTooLong);
        } else {
          EXPECT_TRUE(has_flag(test, "IncorrectPrivateKeyLength"));
          EXPECT_EQ(result.error(), Error::BadLength);
        }
        continue;
      }
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(Bytes(sig.begin(), sig.end()), expected_sig);
      EXPECT_TRUE(verify(pk, msg, ctx, sig));

      // The same signature from the precomputed message representative.
      if (mu.size() == kMuBytes) {
        std::array<std::uint8_t, kSignatureBytes> sig_mu{};
        sign_mu(std::span<const std::uint8_t, kSeedBytes>(seed),
                std::span<const std::uint8_t, kMuBytes>(mu), rnd, sig_mu);
        EXPECT_EQ(sig_mu, sig);
      }
    }
  }
  // Without this, a file with no test groups would pass with nothing checked.
  EXPECT_GT(checked, 0u);
}

TEST_P(MlDsa65Test, VerifyVectors) {
  const auto doc = qv::test::load_wycheproof("mldsa_65_verify_test.json");
  std::size_t checked = 0;
  for (const auto& group : doc["testGroups"]) {
    const Bytes pk = field(group, "publicKey");
    for (const auto& test : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(test["tcId"].get<int>()) + " " +
                   test["comment"].get<std::string>());
      const std::string expected = test["result"];
      if (expected == "acceptable") continue;  // either outcome conforms
      ++checked;
      // Keys and signatures go in with whatever length the vector has, so malformed ones must come
      // back as false like any bad signature.
      EXPECT_EQ(verify(pk, field(test, "msg"), field(test, "ctx"), field(test, "sig")),
                expected == "valid");
    }
  }
  EXPECT_GT(checked, 0u);
}

class MlDsa65KeyTest : public code_paths::CodePathTest {
 protected:
  // The base SetUp runs first so that the key and signature below are made on the chosen path. Its
  // skip or fatal failure returns only from the base function, so both are looked up here before
  // going on.
  void SetUp() override {
    CodePathTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (std::size_t i = 0; i < seed_.size(); ++i) seed_[i] = static_cast<std::uint8_t>(3 * i + 1);
    keygen(seed_, pk_);
    ASSERT_TRUE(sign(seed_, message_, context_, rnd_, sig_).has_value());
  }

  std::array<std::uint8_t, kSeedBytes> seed_{};
  // Left at zero, so sig_ is the deterministic signature that RandomizedSigningVerifies compares
  // against.
  std::array<std::uint8_t, kRandomBytes> rnd_{};
  std::array<std::uint8_t, kPublicKeyBytes> pk_{};
  std::array<std::uint8_t, kSignatureBytes> sig_{};
  const Bytes message_{'h', 'e', 'l', 'l', 'o'};
  const Bytes context_{'c', 't', 'x'};
};
QV_PQ_ON_BOTH_CODE_PATHS(MlDsa65KeyTest);

// Truncated, extended and empty keys and signatures are refused before any
// decoding; the buffers are exactly as long as their spans, so a read past
// the end shows up under the address sanitizer.
TEST_P(MlDsa65KeyTest, WrongLengthsFailCleanly) {
  for (const std::size_t len :
       {std::size_t{0}, std::size_t{1}, kPublicKeyBytes - 1, kPublicKeyBytes + 1}) {
    Bytes pk(pk_.begin(), pk_.end());
    // Shortening keeps a true prefix and lengthening appends a zero byte, so the length is the
    // only thing wrong with the key.
    pk.resize(len);
    EXPECT_FALSE(verify(pk, message_, context_, sig_)) << "public key length " << len;
  }
  for (const std::size_t len :
       {std::size_t{0}, std::size_t{1}, kSignatureBytes - 1, kSignatureBytes + 1}) {
    Bytes sig(sig_.begin(), sig_.end());
    sig.resize(len);
    EXPECT_FALSE(verify(pk_, message_, context_, sig)) << "signature length " << len;
  }
  std::array<std::uint8_t, kSignatureBytes> out{};
  for (const std::size_t len : {std::size_t{0}, kSeedBytes - 1, kSeedBytes + 1, std::size_t{64}}) {
    const Bytes seed(len, 7);
    const auto result = sign(seed, message_, context_, rnd_, out);
    ASSERT_FALSE(result.has_value()) << "seed length " << len;
    EXPECT_EQ(result.error(), Error::BadLength);
  }
  // One byte over the limit. FIPS 204 encodes the context length in a single byte, so a longer
  // context has no valid encoding.
  const Bytes long_context(kMaxContextBytes + 1, 0);
  EXPECT_FALSE(verify(pk_, message_, long_context, sig_));
}

// The signature binds message, context and key.
TEST_P(MlDsa65KeyTest, SignatureBindsMessageContextAndKey) {
  EXPECT_TRUE(verify(pk_, message_, context_, sig_));
  const Bytes other_message{'h', 'e', 'l', 'l', 'O'};
  EXPECT_FALSE(verify(pk_, other_message, context_, sig_));
  // The empty context is legal in itself, so this refusal comes from the mismatch with the signed
  // context and not from a length check.
  EXPECT_FALSE(verify(pk_, message_, Bytes{}, sig_));
  std::array<std::uint8_t, kSeedBytes> other_seed = seed_;
  // One flipped seed bit gives another well-formed public key, so the refusal below rests on the
  // signature equation and not on the key's form.
  other_seed[0] ^= 1;
  std::array<std::uint8_t, kPublicKeyBytes> other_pk{};
  keygen(other_seed, other_pk);
  EXPECT_FALSE(verify(other_pk, message_, context_, sig_));
}

// Hedged signing gives a different, equally valid signature.
TEST_P(MlDsa65KeyTest, RandomizedSigningVerifies) {
  std::array<std::uint8_t, kRandomBytes> rnd{};
  // Differs from the all-zero rnd_. The value feeds the derivation of the signing mask, so the
  // signature changes while the key pair stays the same.
  rnd.fill(0xA5);
  std::array<std::uint8_t, kSignatureBytes> sig{};
  ASSERT_TRUE(sign(seed_, message_, context_, rnd, sig).has_value());
  EXPECT_NE(sig, sig_);
  EXPECT_TRUE(verify(pk_, message_, context_, sig));
}

// The expanded secret key carries rho and tr = H(pk, 64) where FIPS 204
// places them, and its s1, s2 nibbles stay within [0, 2 eta].
TEST_P(MlDsa65KeyTest, ExpandedKeyLayout) {
  std::array<std::uint8_t, kPublicKeyBytes> pk{};
  std::array<std::uint8_t, kSecretKeyBytes> sk{};
  keygen_expanded(seed_, pk, sk);
  EXPECT_EQ(pk, pk_);
  // Both encodings open with the 32 bytes of rho.
  EXPECT_TRUE(std::equal(pk.begin(), pk.begin() + 32, sk.begin()));
  std::array<std::uint8_t, 64> tr{};
  shake256(pk, tr);
  // tr starts at 64, after rho and the 32-byte K, and ends at 128, where s1 begins.
  EXPECT_TRUE(std::equal(tr.begin(), tr.end(), sk.begin() + 64));
  // Five polynomials of s1 and six of s2, each with 256 coefficients of 4 bits, or 128 bytes. That
  // makes 1408 bytes, so the loop covers bytes 128 to 1535 of sk.
  constexpr std::size_t kEtaBytes = (5 + 6) * 128;
  for (std::size_t i = 128; i < 128 + kEtaBytes; ++i) {
    // With eta = 4 a coefficient c is stored as 4 - c, so -4 becomes 8 and 4 becomes 0. Nibbles 9
    // to 15 encode nothing.
    ASSERT_LE(sk[i] & 15, 8) << "byte " << i;
    ASSERT_LE(sk[i] >> 4, 8) << "byte " << i;
  }
}

// Both code paths give the same keys and signatures for many seeds, messages
// and rnd values, and each verifies the other's signatures: wider than the
// vectors, so that rare rejection-loop paths meet on both sides.
TEST(MlDsa65PathsTest, VectorAndPortablePathsAgree) {
  // Without the vector units both runs would take the portable code and agree trivially.
  if (!vector_path()) GTEST_SKIP() << "no AVX2 and BMI2 on this processor";
  constexpr int kCases = 100;
  struct Outputs {
    std::array<std::uint8_t, kPublicKeyBytes> pk{};
    std::array<std::uint8_t, kSecretKeyBytes> sk{};
    std::array<std::uint8_t, kSignatureBytes> sig{};
  };
  // Uses EXPECT because the ASSERT macros return without a value, which a lambda returning Outputs
  // cannot do.
  const auto run = [](const std::array<std::uint8_t, kSeedBytes>& seed, const Bytes& message,
                      const std::array<std::uint8_t, kRandomBytes>& rnd) {
    Outputs out;
    keygen_expanded(seed, out.pk, out.sk);
    EXPECT_TRUE(sign(seed, message, {}, rnd, out.sig).has_value());
    return out;
  };
  // Seeds, rnd values and messages all come from one SHAKE256 stream over a fixed label, so a
  // failing case number can be reproduced. The order of the squeezes is part of that: changing it
  // changes all the inputs.
  Shake256 stream;
  stream.absorb(std::array<std::uint8_t, 4>{'p', 'a', 't', 'h'});
  for (int i = 0; i < kCases; ++i) {
    std::array<std::uint8_t, kSeedBytes> seed{};
    std::array<std::uint8_t, kRandomBytes> rnd{};
    // Lengths run 0, 50, up to 300 and start over. With the 64 bytes of tr in front, the hashed
    // input spans one to three SHAKE256 blocks of 136 bytes.
    Bytes message(static_cast<std::size_t>(i % 7) * 50);
    stream.squeeze(seed);
    stream.squeeze(rnd);
    stream.squeeze(message);
    const Outputs vector = run(seed, message, rnd);
    force_portable(true);
    const Outputs portable = run(seed, message, rnd);
    // Runs while the portable code is still forced, so that it judges the vector signature; the
    // opposite check waits until the vector path is back. Both results are kept and asserted
    // later, because a failed ASSERT leaves the test at once and would leave the portable code
    // forced for the tests that follow.
    const bool portable_verifies_vector = verify(vector.pk, message, {}, vector.sig);
    force_portable(false);
    const bool vector_verifies_portable = verify(portable.pk, message, {}, portable.sig);
    ASSERT_EQ(vector.pk, portable.pk) << "case " << i;
    ASSERT_EQ(vector.sk, portable.sk) << "case " << i;
    ASSERT_EQ(vector.sig, portable.sig) << "case " << i;
    ASSERT_TRUE(portable_verifies_vector) << "case " << i;
    ASSERT_TRUE(vector_verifies_portable) << "case " << i;
  }
}

}  // namespace
}  // namespace qv::pq::mldsa65
