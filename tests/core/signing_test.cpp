/*
 * Tests the hybrid signature, in which an Ed25519 and an ML-DSA-65 signature cover the same
 * message, built by signed_message from a label, the context and the payload. The first tests pin
 * that layout and the generation, encoding and wiping of key pairs. The later ones sign with one
 * shared key pair and verify after a change to the context, payload, keys, signature bytes or
 * lengths, expecting the same bad_signature whichever half was touched. Libsodium calls rebuild
 * the expected Ed25519 values without going through hybrid_sign.
 */
#include "core/signing.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "core/rng.hpp"

namespace qv {
namespace {

ByteView text(std::string_view s) { return ascii(s); }

class HybridSignatureTest : public ::testing::Test {
 protected:
  // One key pair for the suite: key generation is the slow part.
  static const SigningKeyPair& keys() {
    // A local static is built on the first call and then shared by the tests in the process. It is
    // const, and pub() returns a copy, so a test can alter its own public key without disturbing
    // the others.
    static const SigningKeyPair k = SigningKeyPair::generate();
    return k;
  }
  static PublicSigningKey pub() { return keys().public_key(); }

  const Bytes payload_ = Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9};
};

TEST(SignedMessageTest, Layout) {
  // With no payload the message is the 18 label bytes, a two-byte context length and the 11
  // context bytes: 18 + 2 + 11 = 31.
  const Bytes m = signed_message(device_cert_context(), {});
  ASSERT_EQ(m.size(), 31u);
  EXPECT_EQ(Bytes(m.begin(), m.begin() + 18),
            Bytes(labels::kSignature.begin(), labels::kSignature.end()));
  // The context length is written high byte first, so 0x00 0x0b is 11. It fixes where the context
  // ends: without it, bytes could move between context and payload and still give the same
  // message.
  EXPECT_EQ(m[18], 0x00);
  EXPECT_EQ(m[19], 0x0b);
  EXPECT_EQ(Bytes(m.begin() + 20, m.end()),
            Bytes(labels::kDeviceCertContext.begin(), labels::kDeviceCertContext.end()));

  const Bytes payload = {0xaa, 0xbb};
  // The payload follows the context directly and has no length of its own; it is whatever remains.
  const Bytes with_payload = signed_message(text("ctx"), payload);
  EXPECT_EQ(with_payload.size(), 18u + 2 + 3 + 2);
  EXPECT_EQ(with_payload[19], 3);
  EXPECT_EQ(with_payload.back(), 0xbb);
}

TEST(SigningKeyPairTest, PublicKeysFollowFromTheSeeds) {
  const SigningKeyPair keys = SigningKeyPair::generate();
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  // Libsodium derives the public key from the same seed. The secret key it also writes is not
  // needed here and is wiped at once.
  crypto_sign_seed_keypair(pk.data(), sk.data(), keys.ed25519_seed.data());
  sodium_memzero(sk.data(), sk.size());
  EXPECT_EQ(keys.ed25519_public, pk);

  Bytes mldsa(kMldsaPublicKeyBytes);
  // The span has a fixed extent, so mldsa must already hold exactly kMldsaPublicKeyBytes when it
  // is converted.
  pq::mldsa65::keygen(keys.mldsa_seed.view(), std::span<std::uint8_t, kMldsaPublicKeyBytes>(mldsa));
  EXPECT_EQ(keys.mldsa_public, mldsa);

  const SigningKeyPair other = SigningKeyPair::generate();
  // Both seeds are compared separately, so a generator that refreshed only one of them would fail.
  EXPECT_FALSE(other.ed25519_seed == keys.ed25519_seed);
  EXPECT_FALSE(other.mldsa_seed == keys.mldsa_seed);
}

TEST(SigningKeyPairTest, EncodingRoundTripAndSize) {
  const SigningKeyPair keys = SigningKeyPair::generate();
  const SecretBytes encoded = encode_secret_record(keys);
  EXPECT_EQ(encoded.size(), kSigningKeyPairEncodedBytes);

  Reader r(ByteView(encoded.data(), encoded.size()));
  const auto back = SigningKeyPair::decode(r);
  ASSERT_TRUE(back.has_value());
  // Decoding has to consume the whole encoding; a byte left over would shift whatever is read
  // after the key pair.
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_TRUE(back->ed25519_seed == keys.ed25519_seed);
  EXPECT_TRUE(back->mldsa_seed == keys.mldsa_seed);
  EXPECT_EQ(back->ed25519_public, keys.ed25519_public);
  EXPECT_EQ(back->mldsa_public, keys.mldsa_public);

  // Cut anywhere, it does not decode.
  for (std::size_t cut : {std::size_t{0}, std::size_t{31}, std::size_t{64}, std::size_t{96},
                          std::size_t{98}, encoded.size() - 1}) {
    Reader cut_reader(ByteView(encoded.data(), cut));
    EXPECT_FALSE(SigningKeyPair::decode(cut_reader).has_value()) << cut;
  }
}

// Decoding checks the framing and not the key's length: a five-byte ML-DSA key comes back as five
// bytes. The length is judged in hybrid_verify, so a decoded public key must not be taken for a
// well-formed one.
TEST(SigningKeyPairTest, DecodingTakesPublicKeysAsTheyAre) {
  SigningKeyPair keys = SigningKeyPair::generate();
  keys.mldsa_public.resize(5);
  const SecretBytes encoded = encode_secret_record(keys);
  Reader r(ByteView(encoded.data(), encoded.size()));
  const auto back = SigningKeyPair::decode(r);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->mldsa_public.size(), 5u);
}

TEST(SigningKeyPairTest, ZeroizeWipesOnlyTheSeeds) {
  SigningKeyPair keys = SigningKeyPair::generate();
  // Taken before the wipe to have something to compare with. Afterwards the pair still yields its
  // public key, but the seeds needed for signing are gone.
  const auto pub = keys.public_key();
  keys.zeroize();
  EXPECT_TRUE(keys.ed25519_seed == SecretArray<kEd25519SeedBytes>());
  EXPECT_TRUE(keys.mldsa_seed == SecretArray<kMldsaSeedBytes>());
  EXPECT_EQ(keys.public_key(), pub);
}

TEST(HybridSignatureRecordTest, EncodingSizeAndAnyLengths) {
  const HybridSignature sig{Bytes(kEd25519SignatureBytes, 1), Bytes(kMldsaSignatureBytes, 2)};
  const Bytes encoded = encode_record(sig);
  EXPECT_EQ(encoded.size(), kHybridSignatureEncodedBytes);
  EXPECT_EQ(decode_record<HybridSignature>(encoded).value(), sig);

  // Each half carries its own length, so three Ed25519 bytes and an empty ML-DSA half survive the
  // round trip. Refusing such lengths is left to hybrid_verify.
  const HybridSignature odd{Bytes(3, 1), Bytes{}};
  EXPECT_EQ(decode_record<HybridSignature>(encode_record(odd)).value(), odd);
  // The braces make one byte of value 64, not 64 bytes. It is read as the length of the first
  // half, with nothing behind it, so decoding fails.
  EXPECT_EQ(decode_record<HybridSignature>(Bytes{64}).error(), CoreError::malformed("encoding"));
}

TEST_F(HybridSignatureTest, SignAndVerifyAcrossContexts) {
  struct Case {
    const char* name;
    ByteView sign_context;
    ByteView verify_context;
    bool valid;
  };
  // A signature holds only under the context it was made with. The empty context is a context like
  // the others: it verifies against itself and does not act as a wildcard for the certificate or
  // bundle context.
  const Case cases[] = {
      {"certificate", device_cert_context(), device_cert_context(), true},
      {"bundle", bundle_context(), bundle_context(), true},
      {"empty", ByteView{}, ByteView{}, true},
      {"certificate as bundle", device_cert_context(), bundle_context(), false},
      {"bundle as certificate", bundle_context(), device_cert_context(), false},
      {"certificate as empty", device_cert_context(), ByteView{}, false},
      {"bundle as empty", bundle_context(), ByteView{}, false},
      {"empty as bundle", ByteView{}, bundle_context(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HybridSignature sig = hybrid_sign(keys(), c.sign_context, payload_);
    EXPECT_EQ(sig.ed25519.size(), kEd25519SignatureBytes);
    EXPECT_EQ(sig.mldsa.size(), kMldsaSignatureBytes);
    const auto result = hybrid_verify(pub(), c.verify_context, payload_, sig);
    if (c.valid) {
      EXPECT_TRUE(result.has_value());
    } else {
      EXPECT_EQ(result.error(), CoreError::bad_signature());
    }
  }
}

TEST_F(HybridSignatureTest, Ed25519IsDeterministicAndMlDsaHedged) {
  // Ed25519 derives its nonce from the key and the message, so signing twice gives the same bytes.
  // The hedged ML-DSA half mixes in fresh randomness and differs each time, though both results
  // verify. Two hybrid signatures of one message therefore cannot be expected to be equal.
  const HybridSignature a = hybrid_sign(keys(), bundle_context(), payload_);
  const HybridSignature b = hybrid_sign(keys(), bundle_context(), payload_);
  EXPECT_EQ(a.ed25519, b.ed25519);
  EXPECT_NE(a.mldsa, b.mldsa);
  EXPECT_TRUE(hybrid_verify(pub(), bundle_context(), payload_, a).has_value());
  EXPECT_TRUE(hybrid_verify(pub(), bundle_context(), payload_, b).has_value());

  // The Ed25519 half is the standard RFC 8032 signature of the signed message.
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), keys().ed25519_seed.data());
  // Both halves are checked against this one rebuilt message, which shows that they sign the same
  // bytes, label and context included.
  const Bytes m = signed_message(bundle_context(), payload_);
  Bytes expected(crypto_sign_BYTES);
  crypto_sign_detached(expected.data(), nullptr, m.data(), m.size(), sk.data());
  sodium_memzero(sk.data(), sk.size());
  EXPECT_EQ(a.ed25519, expected);
  // The ML-DSA-65 half verifies alone, with an empty ML-DSA context.
  EXPECT_TRUE(pq::mldsa65::verify(keys().mldsa_public, m, {}, a.mldsa));
}

TEST_F(HybridSignatureTest, EveryTamperingIsBadSignature) {
  const HybridSignature good = hybrid_sign(keys(), bundle_context(), payload_);
  // Verifies under the context used for signing, so the refusal can only come from the part that
  // the caller changed. The text in what names that part when a check fails.
  const auto expect_bad = [&](const PublicSigningKey& key, const Bytes& payload,
                              const HybridSignature& sig, const std::string& what) {
    EXPECT_EQ(hybrid_verify(key, bundle_context(), payload, sig).error(),
              CoreError::bad_signature())
        << what;
  };

  // A step of 7 shares no factor with 8, so the flips reach every bit position within a byte while
  // trying 74 of the 512 bits. Bit 7 is the top bit of byte 0, and bit 14 is bit 6 of byte 1.
  for (std::size_t bit = 0; bit < 8 * kEd25519SignatureBytes; bit += 7) {
    HybridSignature sig = good;
    sig.ed25519[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    expect_bad(pub(), payload_, sig, "Ed25519 bit " + std::to_string(bit));
  }
  // In an ML-DSA-65 signature byte 0 belongs to the challenge hash, byte 1000 to the response
  // vector and the last byte to the hint, so each part is damaged once.
  for (const std::size_t at : {std::size_t{0}, std::size_t{1000}, kMldsaSignatureBytes - 1}) {
    HybridSignature sig = good;
    sig.mldsa[at] ^= 0x01;
    expect_bad(pub(), payload_, sig, "ML-DSA byte " + std::to_string(at));
  }
  Bytes payload = payload_;
  payload.back() ^= 0x80;
  expect_bad(pub(), payload, good, "payload");

  // The Ed25519 key and signature stay genuine here, and the signed message does not contain the
  // public keys. The ML-DSA half alone must be enough to refuse the whole.
  PublicSigningKey other_mldsa = pub();
  other_mldsa.mldsa[7] ^= 0x01;
  expect_bad(other_mldsa, payload_, good, "ML-DSA public key");
  expect_bad(SigningKeyPair::generate().public_key(), payload_, good, "another key pair");
}

TEST_F(HybridSignatureTest, WrongLengthsAreBadSignature) {
  const HybridSignature good = hybrid_sign(keys(), bundle_context(), payload_);
  struct Case {
    const char* name;
    std::size_t ed_sig;
    std::size_t mldsa_sig;
    std::size_t mldsa_key;
  };
  // Each row is off by one in a single length and keeps the proper sizes of 64, 3309 and 1952
  // bytes for the rest, so no wrong length can hide behind another.
  const Case cases[] = {
      {"Ed25519 signature of 63 bytes", 63, 3309, 1952},
      {"Ed25519 signature of 65 bytes", 65, 3309, 1952},
      {"ML-DSA signature of 3308 bytes", 64, 3308, 1952},
      {"ML-DSA signature of 3310 bytes", 64, 3310, 1952},
      {"ML-DSA key of 1951 bytes", 64, 3309, 1951},
      {"ML-DSA key of 1953 bytes", 64, 3309, 1953},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HybridSignature sig = good;
    PublicSigningKey key = pub();
    // resize cuts at the end or appends zero bytes. The longer cases thus begin with a complete
    // genuine value, and accepting them would mean ignoring the extra byte.
    sig.ed25519.resize(c.ed_sig);
    sig.mldsa.resize(c.mldsa_sig);
    key.mldsa.resize(c.mldsa_key);
    EXPECT_EQ(hybrid_verify(key, bundle_context(), payload_, sig).error(),
              CoreError::bad_signature());
  }
  // A default-constructed signature has two empty halves and must get the same error as one of the
  // wrong length.
  EXPECT_EQ(hybrid_verify(pub(), bundle_context(), payload_, HybridSignature{}).error(),
            CoreError::bad_signature());
}

TEST_F(HybridSignatureTest, StrictEd25519RulesApply) {
  const HybridSignature good = hybrid_sign(keys(), bundle_context(), payload_);

  // S + L: the same point [S]B, refused as non-canonical.
  static constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                              0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                              0,    0,    0,    0,    0,    0,    0,    0,
                                              0,    0,    0,    0,    0,    0,    0,    0x10};
  HybridSignature unreduced = good;
  unsigned carry = 0;
  // S fills bytes 32 to 63, least significant byte first, so the addition runs upwards. A sum is
  // at most 255 + 255 + 1 = 511, which leaves a carry of 0 or 1. S is below L and 2L is below
  // 2^254, so nothing is carried out of the last byte.
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = unreduced.ed25519[32 + i] + kOrder[i] + carry;
    unreduced.ed25519[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // Without the rule that S is below L, a valid signature would have a second accepted form for
  // the same message.
  EXPECT_EQ(hybrid_verify(pub(), bundle_context(), payload_, unreduced).error(),
            CoreError::bad_signature());

  // The neutral element as the Ed25519 key, with R = [r]B and S = r, passes
  // the verification equation for any message; the ML-DSA half is genuine.
  PublicSigningKey small = pub();
  // The first byte is 1 and the rest are zero, which encodes y = 1 in little-endian order.
  small.ed25519 = Ed25519PublicKey{1};
  HybridSignature forged = good;
  std::array<std::uint8_t, 32> r{};
  crypto_core_ed25519_scalar_random(r.data());
  // With the neutral element as the key A, the term [k]A vanishes for every hash k, and [S]B = R +
  // [k]A shrinks to [r]B = R. The scalar must be used unclamped: clamping would change r here but
  // not in the S half copied below, and the equation would no longer hold.
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(forged.ed25519.data(), r.data()), 0);
  std::copy(r.begin(), r.end(), forged.ed25519.begin() + 32);
  EXPECT_EQ(hybrid_verify(small, bundle_context(), payload_, forged).error(),
            CoreError::bad_signature());

  // A key that is no curve point.
  PublicSigningKey not_a_point = pub();
  // No x belongs to y = 2, so the key cannot be decompressed. That must come back as an ordinary
  // bad_signature, not as an error of another kind.
  not_a_point.ed25519 = Ed25519PublicKey{2};
  EXPECT_EQ(hybrid_verify(not_a_point, bundle_context(), payload_, good).error(),
            CoreError::bad_signature());
}

}  // namespace
}  // namespace qv
