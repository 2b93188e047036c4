/*
 * Tests ML-KEM-768 key generation, encapsulation and decapsulation. The parameterized suite runs
 * on each code path: first against Wycheproof files, then with key pairs built from simple seeds
 * to reach implicit rejection, the expanded key's hash check and the coefficient range check.
 * Decapsulation is exercised both from the seed and from the expanded key, which must agree. A
 * last, plain test switches the path itself and compares the outputs of both.
 */
#include "core/pq/ml_kem.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/pq/keccak.hpp"
#include "tests/core/pq/code_paths.hpp"
#include "tests/support/vectors.hpp"

namespace qv::pq::mlkem768 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::tohex;
using test::unhex;

using Seed = std::array<std::uint8_t, kSeedBytes>;
using Ek = std::array<std::uint8_t, kEncapsulationKeyBytes>;
using Dk = std::array<std::uint8_t, kDecapsulationKeyBytes>;
using Ct = std::array<std::uint8_t, kCiphertextBytes>;
using Ss = std::array<std::uint8_t, kSharedSecretBytes>;

// A wrong length is recorded as a failure but does not stop the caller. Only the shorter of the
// two lengths is copied, so 40 bytes into N = 32 drop the last 8, and 20 bytes leave 12 zeros at
// the end.
template <std::size_t N>
std::array<std::uint8_t, N> fixed(const Bytes& b) {
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(b.size(), N);
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}

// Wycheproof marks each case valid, invalid or acceptable; acceptable cases
// may go either way and are only required not to misbehave.
bool expect_valid(const nlohmann::json& t) { return t["result"] == "valid"; }
// Not the negation of expect_valid: an acceptable case satisfies neither, so the branches that use
// the two leave it unchecked.
bool expect_invalid(const nlohmann::json& t) { return t["result"] == "invalid"; }

class MlKemTest : public code_paths::CodePathTest {};
QV_PQ_ON_BOTH_CODE_PATHS(MlKemTest);

TEST_P(MlKemTest, KeyGenerationFromSeedMatchesVectors) {
  const auto doc = test::load_wycheproof("mlkem_768_keygen_seed_test.json");
  int checked = 0;
  for (const auto& group : doc["testGroups"]) {
    ASSERT_EQ(group["parameterSet"], "ML-KEM-768");
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      ASSERT_TRUE(expect_valid(t));
      const Seed seed = fixed<kSeedBytes>(unhex(t["seed"].get<std::string>()));
      Ek ek{};
      Dk dk{};
      keygen_expanded(seed, ek, dk);
      EXPECT_EQ(tohex(ek), t["ek"].get<std::string>());
      EXPECT_EQ(tohex(dk), t["dk"].get<std::string>());
      // keygen must derive the same public key as keygen_expanded, since one side may publish the
      // former and later decapsulate with the latter's dk.
      Ek ek_only{};
      keygen(seed, ek_only);
      EXPECT_EQ(ek_only, ek);
      EXPECT_TRUE(check_encapsulation_key(ek));
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

TEST_P(MlKemTest, EncapsulationMatchesVectors) {
  const auto doc = test::load_wycheproof("mlkem_768_encaps_test.json");
  int checked = 0;
  for (const auto& group : doc["testGroups"]) {
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      // Kept at its own length, because some refusals are about the length; the message, in
      // contrast, must have its fixed size.
      const Bytes ek = unhex(t["ek"].get<std::string>());
      const auto m = fixed<kMessageBytes>(unhex(t["m"].get<std::string>()));
      Ct ct{};
      Ss ss{};
      // Non-zero filling makes the zero checks of the refusal branch meaningful: they pass only if
      // encapsulate itself cleared both outputs.
      ct.fill(0xEE);
      ss.fill(0xEE);
      const auto r = encapsulate(ek, m, ct, ss);
      if (expect_valid(t)) {
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(tohex(ct), t["c"].get<std::string>());
        EXPECT_EQ(tohex(ss), t["K"].get<std::string>());
      } else if (expect_invalid(t)) {
        ASSERT_FALSE(r.has_value());
        // A key of the right size can only be refused for its contents, so the expected error
        // follows from the length alone.
        EXPECT_EQ(r.error(), ek.size() == kEncapsulationKeyBytes ? Error::BadEncapsulationKey
                                                                 : Error::BadLength);
        EXPECT_EQ(check_encapsulation_key(ek), false);
        // Nothing half-written is left for a caller that ignores the error.
        EXPECT_EQ(ss, Ss{});
        EXPECT_EQ(ct, Ct{});
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

TEST_P(MlKemTest, DecapsulationMatchesVectorsFromSeedAndExpandedKey) {
  const auto doc = test::load_wycheproof("mlkem_768_test.json");
  int checked = 0;
  for (const auto& group : doc["testGroups"]) {
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      const Bytes seed = unhex(t["seed"].get<std::string>());
      const Bytes c = unhex(t["c"].get<std::string>());

      Ss ss{};
      // A damaged ciphertext of the right length is no error in ML-KEM: it yields a secret
      // unrelated to the sender's. Refusals here are therefore expected only for wrong lengths of
      // the seed or the ciphertext.
      const auto r = decapsulate(seed, c, ss);
      if (expect_invalid(t)) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), Error::BadLength);
      } else if (expect_valid(t)) {
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(tohex(ss), t["K"].get<std::string>());
      }
      ++checked;

      // A seed of another length has no expanded key, and fixed would record a failure for it.
      if (seed.size() != kSeedBytes) continue;
      // The same case through the expanded key.
      Ek ek{};
      Dk dk{};
      keygen_expanded(fixed<kSeedBytes>(seed), ek, dk);
      if (t.contains("ek")) {
        EXPECT_EQ(tohex(ek), t["ek"].get<std::string>());
      }
      Ss ss_expanded{};
      const auto re = decapsulate_expanded(dk, c, ss_expanded);
      // The seed is well formed from here on, so only the ciphertext can cause a refusal, and both
      // entry points must judge it alike.
      EXPECT_EQ(re.has_value(), r.has_value());
      if (r.has_value()) {
        EXPECT_EQ(ss_expanded, ss);
      }
    }
  }
  EXPECT_GT(checked, 0);
}

// Seeds, keys and messages of the round trips below.
struct KeyPair {
  Seed seed{};
  Ek ek{};
  Dk dk{};
};

// The seed bytes step by 7 modulo 256, so tag 200 gives 200, 207 and so on, and wraps to 0 at
// index 8. Different tags give different seeds, and the same tag gives the same key pair each
// time.
KeyPair make_key_pair(std::uint8_t tag) {
  KeyPair kp;
  for (std::size_t i = 0; i < kSeedBytes; ++i) kp.seed[i] = static_cast<std::uint8_t>(tag + 7 * i);
  keygen_expanded(kp.seed, kp.ek, kp.dk);
  return kp;
}

TEST_P(MlKemTest, RoundTripAndImplicitRejection) {
  for (const int tag : {0, 1, 200}) {
    const KeyPair kp = make_key_pair(static_cast<std::uint8_t>(tag));
    std::array<std::uint8_t, kMessageBytes> m{};
    m.fill(static_cast<std::uint8_t>(tag ^ 0x5A));
    Ct ct{};
    Ss sent{};
    ASSERT_TRUE(encapsulate(kp.ek, m, ct, sent).has_value());

    Ss got{};
    ASSERT_TRUE(decapsulate(kp.seed, ct, got).has_value());
    EXPECT_EQ(got, sent);
    ASSERT_TRUE(decapsulate_expanded(kp.dk, ct, got).has_value());
    EXPECT_EQ(got, sent);

    // A changed ciphertext, in c1 or in c2, yields J(z || c) (FIPS 203,
    // Algorithm 18) from both decapsulation paths.
    for (const std::size_t at : {std::size_t{0}, kCiphertextBytes - 1}) {
      // Byte 0 lies in c1 and the last byte in c2, so the re-encryption comparison has to cover
      // the ciphertext from end to end.
      Ct bad = ct;
      bad[at] ^= 0x01;
      Ss expected{};
      Shake256 j;
      // The 64-byte seed is d || z, so its second half is the rejection secret z. Computing J here
      // independently shows that a rejected ciphertext gives exactly the standard's value and not
      // merely a different one.
      j.absorb(std::span(kp.seed).last<32>());
      j.absorb(bad);
      j.squeeze(expected);
      // Decapsulation still reports success: the receiver learns of the damage only because the
      // secrets differ.
      ASSERT_TRUE(decapsulate(kp.seed, bad, got).has_value());
      EXPECT_EQ(got, expected) << at;
      ASSERT_TRUE(decapsulate_expanded(kp.dk, bad, got).has_value());
      EXPECT_EQ(got, expected) << at;
      EXPECT_NE(got, sent);
    }
  }
}

TEST_P(MlKemTest, ExpandedKeyChecks) {
  const KeyPair kp = make_key_pair(9);
  Ct ct{};
  Ss ss{};
  // Makes a ciphertext that fits the unmodified key, so the refusals below can only come from the
  // changed dk or the changed length.
  ASSERT_TRUE(encapsulate(kp.ek, std::array<std::uint8_t, kMessageBytes>{}, ct, ss).has_value());

  struct Case {
    const char* name;
    std::size_t flip_at;  // byte of dk to change
  };
  // dk = s-hat (1152 bytes) || ek || H(ek) || z; the embedded ek and the
  // stored hash are both covered by the hash check.
  constexpr std::size_t kEkAt = 1152;
  // 1152 + 1184 = 2336. The byte before it is the last of ek, which belongs to rho, and the hash
  // runs from 2336 to 2367, with z after it. The hash does not cover s-hat or z, so no case flips
  // a byte there.
  constexpr std::size_t kHashAt = kEkAt + kEncapsulationKeyBytes;
  const Case cases[] = {
      {"first byte of ek", kEkAt},
      {"rho in ek", kHashAt - 1},
      {"first byte of H(ek)", kHashAt},
      {"last byte of H(ek)", kHashAt + 31},
  };
  for (const auto& c : cases) {
    Dk dk = kp.dk;
    dk[c.flip_at] ^= 0x80;
    // Filled anew for each case, so that a cleared secret cannot be left over from the case
    // before.
    ss.fill(0xEE);
    const auto r = decapsulate_expanded(dk, ct, ss);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), Error::BadDecapsulationKey) << c.name;
    EXPECT_EQ(ss, Ss{}) << c.name;
  }

  // Lengths off by one in either direction, for dk and ciphertext alike.
  const Bytes dk_long = [&] {
    Bytes b(kp.dk.begin(), kp.dk.end());
    b.push_back(0);
    return b;
  }();
  const Bytes ct_long = [&] {
    Bytes b(ct.begin(), ct.end());
    b.push_back(0);
    return b;
  }();
  const std::span<const std::uint8_t> dk_view(kp.dk);
  const std::span<const std::uint8_t> ct_view(ct);
  EXPECT_EQ(decapsulate_expanded(dk_view.first(kDecapsulationKeyBytes - 1), ct, ss).error(),
            Error::BadLength);
  EXPECT_EQ(decapsulate_expanded(dk_long, ct, ss).error(), Error::BadLength);
  EXPECT_EQ(decapsulate_expanded(kp.dk, ct_view.first(kCiphertextBytes - 1), ss).error(),
            Error::BadLength);
  EXPECT_EQ(decapsulate_expanded(kp.dk, ct_long, ss).error(), Error::BadLength);
  // Decapsulation from the seed checks its lengths too: first a ciphertext that is one byte too
  // long, then an empty seed.
  EXPECT_EQ(decapsulate(kp.seed, ct_long, ss).error(), Error::BadLength);
  EXPECT_EQ(decapsulate(std::span<const std::uint8_t>{}, ct, ss).error(), Error::BadLength);
}

TEST_P(MlKemTest, ModulusCheckBoundary) {
  // Coefficient values q - 1 pass and q or more fail: at both ends of the
  // encoded vector, and where the vector decoder's 16-value groups, register
  // halves and polynomials meet (the last group of each polynomial is read
  // differently).
  const KeyPair kp = make_key_pair(3);
  struct Case {
    std::size_t coefficient;
    std::uint16_t value;
    bool ok;
  };
  // 3328 is q - 1, 3329 is the smallest value out of range and 4095 the largest that 12 bits hold.
  // Index 767 is the last of the 3 * 256 coefficients.
  const Case cases[] = {{0, 3328, true},    {0, 3329, false},   {767, 3328, true},
                        {767, 3329, false}, {767, 4095, false}, {7, 3329, false},
                        {8, 3329, false},   {17, 4095, false},  {255, 3329, false},
                        {256, 3329, false}, {511, 3328, true},  {512, 3329, false}};
  for (const auto& c : cases) {
    Ek ek = kp.ek;
    // Two 12-bit coefficients share three bytes. For 767 the group starts at 3 * 383 = 1149; being
    // odd, its value 3329 (0xD01) puts the nibble 1 into the upper half of byte 1150 and 0xD0 into
    // byte 1151. The masks keep the neighbour's four bits, so only the chosen coefficient changes.
    const std::size_t byte = 3 * (c.coefficient / 2);
    if (c.coefficient % 2 == 0) {
      ek[byte] = static_cast<std::uint8_t>(c.value);
      ek[byte + 1] = static_cast<std::uint8_t>((ek[byte + 1] & 0xF0) | (c.value >> 8));
    } else {
      ek[byte + 1] = static_cast<std::uint8_t>((ek[byte + 1] & 0x0F) | ((c.value & 0x0F) << 4));
      ek[byte + 2] = static_cast<std::uint8_t>(c.value >> 4);
    }
    EXPECT_EQ(check_encapsulation_key(ek), c.ok) << c.coefficient << " " << c.value;
    Ct ct{};
    Ss ss{};
    // encapsulate must apply the same range check itself, so that a caller who skips
    // check_encapsulation_key is still refused.
    const auto r = encapsulate(ek, std::array<std::uint8_t, kMessageBytes>{}, ct, ss);
    EXPECT_EQ(r.has_value(), c.ok);
  }
}

// Both code paths give the same bytes for many keys, messages and damaged
// ciphertexts: wider than the vectors, so that a rare branch on one path
// (a fourth XOF block, a sampler's tail) meets the other path's answer.
TEST(MlKemPathsTest, VectorAndPortablePathsAgree) {
  if (!vector_path()) GTEST_SKIP() << "no AVX2 and BMI2 on this processor";
  constexpr int kCases = 1000;
  struct Outputs {
    Ek ek{};
    Dk dk{};
    Ct ct{};
    Ss sent{};
    Ss received{};
    Ss rejected{};
  };
  // One run goes through the seed for the intact ciphertext and through the expanded key for the
  // damaged one, so both decapsulation entry points are compared. Failures use EXPECT, since
  // ASSERT cannot return from a lambda that yields a value.
  const auto run = [](const Seed& seed, const std::array<std::uint8_t, kMessageBytes>& m,
                      std::size_t flip_at) {
    Outputs out;
    keygen_expanded(seed, out.ek, out.dk);
    EXPECT_TRUE(encapsulate(out.ek, m, out.ct, out.sent).has_value());
    EXPECT_TRUE(decapsulate(seed, out.ct, out.received).has_value());
    Ct bad = out.ct;
    bad[flip_at] ^= 0x10;
    EXPECT_TRUE(decapsulate_expanded(out.dk, bad, out.rejected).has_value());
    return out;
  };
  // Inputs drawn from a SHAKE256 stream, so that the run is the same each time.
  Shake256 stream;
  stream.absorb(std::array<std::uint8_t, 4>{'p', 'a', 't', 'h'});
  for (int i = 0; i < kCases; ++i) {
    Seed seed{};
    std::array<std::uint8_t, kMessageBytes> m{};
    std::array<std::uint8_t, 2> at{};
    stream.squeeze(seed);
    stream.squeeze(m);
    stream.squeeze(at);
    // The shift binds tighter than the or, so the two bytes form a little-endian number: 0x40,
    // 0x05 gives 1344, and modulo 1088 that is position 256. The modulo keeps the flip inside the
    // ciphertext.
    const std::size_t flip_at = (at[0] | std::size_t{at[1]} << 8) % kCiphertextBytes;
    const Outputs vector = run(seed, m, flip_at);
    force_portable(true);
    const Outputs portable = run(seed, m, flip_at);
    // The vector path is restored before the first ASSERT, because a failing one leaves the test
    // and later tests would inherit the forced portable code.
    force_portable(false);
    ASSERT_EQ(vector.ek, portable.ek) << "case " << i;
    ASSERT_EQ(vector.dk, portable.dk) << "case " << i;
    ASSERT_EQ(vector.ct, portable.ct) << "case " << i;
    ASSERT_EQ(vector.sent, portable.sent) << "case " << i;
    // Equal outputs on both paths could still be equally wrong, so each path must also recover the
    // secret it sent.
    ASSERT_EQ(vector.received, vector.sent) << "case " << i;
    ASSERT_EQ(portable.received, portable.sent) << "case " << i;
    ASSERT_EQ(vector.rejected, portable.rejected) << "case " << i;
  }
}

}  // namespace
}  // namespace qv::pq::mlkem768
