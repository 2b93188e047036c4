/*
 * Generated identities are tested here: their device certificate, their encodings, the wiping of
 * their secrets and their inbox keys. The fixture hands out two identities that the tests share by
 * const reference, so a test that has to change something works on a copied certificate or on an
 * identity passed through reload(). The certificate tests alter such a copy and look at which
 * error verify() reports, the KEM key length coming before the signature. The encoding tests
 * decode records that are whole, cut short or extended, and show that a record can decode well and
 * still not be a valid certificate.
 */
#include "core/identity.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>

namespace qv {
namespace {

// A time whose varint takes five bytes (2023).
constexpr std::uint64_t kCreated = 1'700'000'000;

// std::all_of is true for an empty view, so a buffer that was emptied rather than overwritten
// would pass too. The zeroize test therefore checks device_kem.seed with empty() instead.
bool all_zero(ByteView b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

// A deliberate copy of an identity, through its encoding.
Identity reload(const Identity& id) {
  // The reader works on a view of this buffer, so the buffer has to stay alive until decode() has
  // returned.
  const SecretBytes encoded = encode_secret_record(id);
  Reader r(ByteView(encoded.data(), encoded.size()));
  return Identity::decode(r).value();
}

class IdentityTest : public ::testing::Test {
 protected:
  // Built on the first call and kept for the rest of the process, so key generation is paid for
  // once. A change to this object would reach the tests that run later, which the const reference
  // prevents.
  static const Identity& alice() {
    static const Identity id = Identity::generate(kCreated);
    return id;
  }
  // Has the same creation time as alice(), so the two differ by their random parts and not by the
  // clock.
  static const Identity& bob() {
    static const Identity id = Identity::generate(kCreated);
    return id;
  }
};

TEST_F(IdentityTest, CertificateNamesTheIdentitysKeys) {
  const Identity& id = alice();
  // The account key pair is optional, and reading through an empty option is undefined, so the
  // test has to end here if it is missing.
  ASSERT_TRUE(id.account_keys.has_value());
  EXPECT_EQ(id.cert.identity, id.account_keys->public_key());
  EXPECT_EQ(id.cert.device_dh, x25519_public_key(id.device_dh_secret.view()));
  EXPECT_EQ(id.cert.device_kem, id.device_kem.public_key);
  EXPECT_EQ(id.cert.device_signing, id.device_keys.public_key());
  EXPECT_EQ(id.cert.created, kCreated);
  EXPECT_TRUE(id.cert.verify().has_value());

  // Without an argument the creation time comes from the clock. Five seconds allow for the gap
  // between the two readings, and the casts avoid an unsigned difference, which would wrap when
  // the certificate is the earlier one.
  const Identity now = Identity::generate();
  EXPECT_NEAR(static_cast<double>(now.cert.created), static_cast<double>(unix_seconds()), 5.0);
}

TEST_F(IdentityTest, TwoIdentitiesShareNothing) {
  const Identity& a = alice();
  const Identity& b = bob();
  EXPECT_NE(a.cert.identity, b.cert.identity);
  EXPECT_NE(a.cert.device_id, b.cert.device_id);
  EXPECT_NE(a.cert.device_dh, b.cert.device_dh);
  EXPECT_NE(a.cert.device_kem, b.cert.device_kem);
  EXPECT_NE(a.cert.device_signing, b.cert.device_signing);
  EXPECT_FALSE(a.inbox_seed == b.inbox_seed);
  // Within one identity, the account and device key pairs differ too.
  EXPECT_NE(a.cert.identity, a.cert.device_signing);
}

TEST_F(IdentityTest, EncodedSizes) {
  const Identity& id = alice();
  EXPECT_EQ(encode_secret_record(*id.account_keys).size(), kSigningKeyPairEncodedBytes);  // 2050
  EXPECT_EQ(encode_record(id.cert.identity).size(), kPublicSigningKeyEncodedBytes);       // 1986
  EXPECT_EQ(encode_record(id.cert.sig).size(), kHybridSignatureEncodedBytes);             // 3376
  // The body is 1986 + 16 + 32 + 2 + 1184 + 1986 + 5 = 5211 bytes, where 2 is the length prefix of
  // the KEM key and 5 the varint of kCreated. Adding the 3376 bytes of the signature gives the
  // 8587 of the whole certificate.
  EXPECT_EQ(id.cert.body().size(), kDeviceCertBodyEncodedBytes);                          // 5211
  EXPECT_EQ(encode_record(id.cert).size(), kDeviceCertEncodedBytes);                      // 8587

  // 127 takes one varint byte, 128 two: the body grows by one byte.
  DeviceCert cert = id.cert;
  // The signature no longer fits after this change, which does not matter because body() leaves it
  // out.
  cert.created = 127;
  const std::size_t at_127 = cert.body().size();
  cert.created = 128;
  EXPECT_EQ(cert.body().size(), at_127 + 1);
}

TEST_F(IdentityTest, EveryTamperedFieldIsBadSignature) {
  using Mutation = std::function<void(DeviceCert&)>;
  // Indexes 15, 1183, 1951 and 63 hit the last byte of their fields, where a body or signature
  // check that stops early would miss the change. Each half of the signature is damaged alone,
  // which shows that both the Ed25519 and the ML-DSA part must hold. A signing key of the wrong
  // length also counts as a bad signature, unlike a KEM key, which has its own error.
  const std::pair<const char*, Mutation> cases[] = {
      {"identity ed25519", [](DeviceCert& c) { c.identity.ed25519 = bob().cert.identity.ed25519; }},
      {"identity mldsa", [](DeviceCert& c) { c.identity.mldsa[100] ^= 1; }},
      {"another account's identity", [](DeviceCert& c) { c.identity = bob().cert.identity; }},
      {"device_id", [](DeviceCert& c) { c.device_id[15] ^= 1; }},
      {"device_dh", [](DeviceCert& c) { c.device_dh[0] ^= 0x80; }},
      {"device_kem", [](DeviceCert& c) { c.device_kem[1183] ^= 1; }},
      {"device_signing ed25519", [](DeviceCert& c) { c.device_signing.ed25519[3] ^= 4; }},
      {"device_signing mldsa", [](DeviceCert& c) { c.device_signing.mldsa[1951] ^= 1; }},
      {"device_signing mldsa length", [](DeviceCert& c) { c.device_signing.mldsa.pop_back(); }},
      {"created", [](DeviceCert& c) { c.created += 1; }},
      {"sig ed25519", [](DeviceCert& c) { c.sig.ed25519[63] ^= 1; }},
      {"sig mldsa", [](DeviceCert& c) { c.sig.mldsa[0] ^= 1; }},
      {"signature of another certificate", [](DeviceCert& c) { c.sig = bob().cert.sig; }},
  };
  for (const auto& [name, mutate] : cases) {
    SCOPED_TRACE(name);
    // A fresh copy for each case keeps the changes from adding up, so a failure belongs to the one
    // field named in the trace.
    DeviceCert cert = alice().cert;
    mutate(cert);
    EXPECT_EQ(cert.verify().error(), CoreError::bad_signature());
  }
}

TEST_F(IdentityTest, KemKeyLengthIsCheckedBeforeTheSignature) {
  // The right length is 1184, so the first two values miss it by one byte on either side, and 0 is
  // an empty key.
  for (const std::size_t length : {std::size_t{1183}, std::size_t{1185}, std::size_t{0}}) {
    DeviceCert cert = alice().cert;
    cert.device_kem.resize(length);
    cert.sig.ed25519[0] ^= 1;  // bad as well, but never reached
    const auto r = cert.verify();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "malformed input: device KEM key length");
  }
}

TEST_F(IdentityTest, CertificateSignedByOneAccountNamingAnother) {
  // Bob's account key signs a body that names Alice as the account.
  DeviceCert cert = alice().cert;
  // The key to check against is the one in cert.identity, here Alice's, so a signature that is
  // correct under Bob's key still fails.
  cert.sig = hybrid_sign(*bob().account_keys, device_cert_context(), cert.body());
  EXPECT_EQ(cert.verify().error(), CoreError::bad_signature());
  // Signed under the bundle context instead of the certificate context.
  DeviceCert wrong_context = alice().cert;
  // Key and body are right here and just the context differs, so a signature made for one kind of
  // record does not pass for another.
  wrong_context.sig = hybrid_sign(*alice().account_keys, bundle_context(), wrong_context.body());
  EXPECT_EQ(wrong_context.verify().error(), CoreError::bad_signature());
}

TEST_F(IdentityTest, CertificateEncodingRoundTripAndMalformedInput) {
  const Bytes encoded = encode_record(alice().cert);
  const auto back = decode_record<DeviceCert>(encoded);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, alice().cert);
  EXPECT_TRUE(back->verify().has_value());

  // The cuts run from 0 to 8584 and stay below the full 8587 bytes, so none of them may decode.
  for (std::size_t cut = 0; cut < encoded.size(); cut += 37) {
    EXPECT_EQ(decode_record<DeviceCert>(ByteView(encoded).first(cut)).error(),
              CoreError::malformed("encoding"))
        << cut;
  }
  Bytes longer = encoded;
  longer.push_back(0);
  EXPECT_EQ(decode_record<DeviceCert>(longer).error(), CoreError::malformed("trailing bytes"));

  // Lengths are not checked by the decoder, only by verify().
  DeviceCert odd = alice().cert;
  // Such a certificate would fail verify() but decodes to an equal value, so code that receives
  // one has to call verify() before relying on it.
  odd.device_kem.resize(3);
  odd.identity.mldsa.clear();
  const auto odd_back = decode_record<DeviceCert>(encode_record(odd));
  ASSERT_TRUE(odd_back.has_value());
  EXPECT_EQ(*odd_back, odd);
}

void expect_same_secrets(const Identity& a, const Identity& b) {
  // A failed ASSERT leaves this helper but not the calling test. It has to come first, because the
  // block below tests one option and then reads both.
  ASSERT_EQ(a.account_keys.has_value(), b.account_keys.has_value());
  if (a.account_keys) {
    EXPECT_TRUE(a.account_keys->ed25519_seed == b.account_keys->ed25519_seed);
    EXPECT_TRUE(a.account_keys->mldsa_seed == b.account_keys->mldsa_seed);
  }
  EXPECT_TRUE(a.device_dh_secret == b.device_dh_secret);
  EXPECT_EQ(a.device_kem.seed, b.device_kem.seed);
  EXPECT_EQ(a.device_kem.public_key, b.device_kem.public_key);
  EXPECT_TRUE(a.device_keys.ed25519_seed == b.device_keys.ed25519_seed);
  EXPECT_TRUE(a.device_keys.mldsa_seed == b.device_keys.mldsa_seed);
  EXPECT_TRUE(a.inbox_seed == b.inbox_seed);
  EXPECT_EQ(a.cert, b.cert);
}

TEST_F(IdentityTest, IdentityEncodingRoundTripAndMalformedInput) {
  const SecretBytes encoded = encode_secret_record(alice());
  const ByteView all(encoded.data(), encoded.size());
  Reader r(all);
  const auto back = Identity::decode(r);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(r.remaining(), 0u);
  expect_same_secrets(alice(), *back);

  // An identity without its account key pair encodes the absent option.
  Identity without = reload(alice());
  without.account_keys.reset();
  const SecretBytes shorter = encode_secret_record(without);
  // The difference is exactly the key pair, 2050 bytes, because the option keeps its tag byte
  // either way.
  EXPECT_EQ(shorter.size(), encoded.size() - kSigningKeyPairEncodedBytes);
  Reader r2(ByteView(shorter.data(), shorter.size()));
  const auto back2 = Identity::decode(r2);
  ASSERT_TRUE(back2.has_value());
  EXPECT_FALSE(back2->account_keys.has_value());

  SecretBytes bad_tag = encoded;
  // The option's tag is the first byte of the encoding, and 2 means neither absent nor present.
  bad_tag[0] = 2;
  Reader r3(ByteView(bad_tag.data(), bad_tag.size()));
  EXPECT_FALSE(Identity::decode(r3).has_value());

  for (std::size_t cut = 0; cut < encoded.size(); cut += 53) {
    Reader cut_reader(all.first(cut));
    EXPECT_FALSE(Identity::decode(cut_reader).has_value()) << cut;
  }
}

TEST_F(IdentityTest, ZeroizeWipesSecretsAndKeepsTheCertificate) {
  Identity id = reload(alice());
  // Wiping takes three forms: the account key pair is dropped, the KEM seed is emptied, and the
  // fixed-size secrets are overwritten with zeros.
  id.zeroize();
  EXPECT_FALSE(id.account_keys.has_value());
  EXPECT_TRUE(all_zero(id.device_dh_secret.view()));
  EXPECT_TRUE(id.device_kem.seed.empty());
  EXPECT_TRUE(all_zero(id.device_keys.ed25519_seed.view()));
  EXPECT_TRUE(all_zero(id.device_keys.mldsa_seed.view()));
  EXPECT_TRUE(all_zero(id.inbox_seed.view()));
  EXPECT_EQ(id.cert, alice().cert);
}

TEST_F(IdentityTest, InboxKeys) {
  const Identity& id = alice();
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  // libsodium derives the Ed25519 pair from the seed, which gives an independent value to compare
  // with. It writes the secret half as well, so that buffer is wiped at once.
  crypto_sign_seed_keypair(pk.data(), sk.data(), id.inbox_seed.data());
  sodium_memzero(sk.data(), sk.size());
  EXPECT_EQ(id.inbox_key(), pk);
  EXPECT_EQ(id.inbox_key(), id.inbox_key());

  const BlindedSigningKey day = id.blinded_inbox_key(20'000);
  // Blinding the public key and blinding the seed lead to the same public key for the same number,
  // so knowing the inbox public key is enough to work out the blinded one.
  EXPECT_EQ(day.public_key, blinded_public_key(id.inbox_key(), 20'000).value());
  EXPECT_EQ(day.public_key, blinded_signing_key(id.inbox_seed.view(), 20'000).public_key);
}

}  // namespace
}  // namespace qv
