/*
 * Exercises the signed prekey bundle from creation to refusal: building it from a store and an
 * identity, encoding and decoding it, and verifying its signature. The tests share one lazily made
 * identity, store and reference bundle, and work on copies whenever they change a bundle. Decoding
 * and verification are separate gates here: from_bytes reports bad structure, while verify reports
 * bad signatures and a wrong device KEM key length in the certificate. A test that edits a signed
 * field and still wants verify to pass must therefore sign the body again.
 */
#include "core/bundle.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace qv {
namespace {

constexpr std::uint64_t kTs = 1'700'000'000;

// One identity and store for the suite: generation is the slow part.
class BundleTest : public ::testing::Test {
 protected:
  // The three accessors hold function-local statics, so each value is made on first use and
  // with_one_time() can call the other two in whatever order the tests run. The objects are shared
  // by the whole suite, so a test that changed one would alter what later tests see.
  static const Identity& identity() {
    static const Identity id = Identity::generate(kTs);
    return id;
  }
  static PrekeyStore& store() {
    static PrekeyStore s = [] {
      PrekeyStore st = PrekeyStore::create(1, kTs);
      st.generate_one_time_prekey();
      st.generate_one_time_prekey();
      return st;
    }();
    return s;
  }
  static const PrekeyBundle& with_one_time() {
    // Asks for the second of the two stored prekeys, so that picking by id is tested: a builder
    // that simply took the front entry would fail the comparison with one_time[1].
    static const PrekeyBundle b = build_bundle(store(), identity(), kTs, store().one_time[1].id);
    return b;
  }
};

TEST_F(BundleTest, BuiltFromTheStoreAndIdentity) {
  const PrekeyBundle& b = with_one_time();
  EXPECT_EQ(b.cert, identity().cert);
  EXPECT_EQ(b.spk_id, store().spk_id);
  // The store keeps the secret half and the bundle carries the public one, so the expected value
  // is derived here again.
  EXPECT_EQ(b.spk_pub, x25519_public_key(store().spk_secret.view()));
  EXPECT_EQ(b.spk_kem_pub, store().spk_kem.public_key);
  EXPECT_EQ(b.fixed_inbox_key, store().fixed_inbox_signing_key().public_key);
  EXPECT_EQ(b.ts, kTs);
  ASSERT_TRUE(b.one_time.has_value());
  EXPECT_EQ(*b.one_time, store().one_time[1].public_part());
  EXPECT_TRUE(b.verify().has_value());
}

TEST_F(BundleTest, RoundTripWithAndWithoutOneTimePart) {
  const PrekeyBundle fallback = build_bundle(store(), identity(), kTs, std::nullopt);
  // An id the store does not hold is no error: the bundle has no one-time part.
  const PrekeyBundle unknown = build_bundle(store(), identity(), kTs, 0xdeadbeefu);
  for (const PrekeyBundle* b : {&with_one_time(), &fallback, &unknown}) {
    const Bytes bytes = b->to_bytes();
    // to_bytes must agree with the generic record encoder, so both routes yield the same wire
    // form.
    EXPECT_EQ(bytes, encode_record(*b));
    const auto back = PrekeyBundle::from_bytes(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, *b);
    // Encoding the decoded bundle again must give identical bytes, which shows that decoding loses
    // nothing.
    EXPECT_EQ(back->to_bytes(), bytes);
    EXPECT_TRUE(back->verify().has_value());
  }
  EXPECT_FALSE(fallback.one_time.has_value());
  EXPECT_FALSE(unknown.one_time.has_value());
  // The one-time part adds its id varint, 32 + 2 + 1184 bytes of keys; both carry the tag byte.
  EXPECT_EQ(with_one_time().to_bytes().size(),
            fallback.to_bytes().size() + encode_record(*with_one_time().one_time).size());
}

TEST_F(BundleTest, EveryTamperedFieldIsRefused) {
  using Mutation = std::function<void(PrekeyBundle&)>;
  // A complete second identity whose certificate is well formed in itself. Swapping it in must
  // still fail, because the bundle was signed by the first identity's device key.
  const Identity other = Identity::generate(kTs);
  struct Case {
    const char* name;
    Mutation mutate;
    CoreError error;
  };
  // Each row makes one change and names the exact error. Shortening the certificate's KEM key also
  // spoils what was signed, yet malformed is expected, so the length check has to come before the
  // signature result. The one_time rows dereference the optional and so need a base bundle that
  // has that part.
  const Case cases[] = {
      {"cert device_id", [](PrekeyBundle& b) { b.cert.device_id[0] ^= 1; },
       CoreError::bad_signature()},
      {"cert of another account", [&](PrekeyBundle& b) { b.cert = other.cert; },
       CoreError::bad_signature()},
      {"cert device KEM key length", [](PrekeyBundle& b) { b.cert.device_kem.pop_back(); },
       CoreError::malformed("device KEM key length")},
      {"spk_id", [](PrekeyBundle& b) { b.spk_id += 1; }, CoreError::bad_signature()},
      {"spk_pub", [](PrekeyBundle& b) { b.spk_pub[31] ^= 1; }, CoreError::bad_signature()},
      {"spk_kem_pub", [](PrekeyBundle& b) { b.spk_kem_pub[500] ^= 1; }, CoreError::bad_signature()},
      {"fixed_inbox_key", [](PrekeyBundle& b) { b.fixed_inbox_key[5] ^= 1; },
       CoreError::bad_signature()},
      {"ts", [](PrekeyBundle& b) { b.ts += 1; }, CoreError::bad_signature()},
      {"one_time id", [](PrekeyBundle& b) { b.one_time->id ^= 1; }, CoreError::bad_signature()},
      {"one_time x25519", [](PrekeyBundle& b) { b.one_time->x25519_pub[0] ^= 1; },
       CoreError::bad_signature()},
      {"one_time kem", [](PrekeyBundle& b) { b.one_time->kem_pub[0] ^= 1; },
       CoreError::bad_signature()},
      {"one_time removed", [](PrekeyBundle& b) { b.one_time.reset(); }, CoreError::bad_signature()},
      {"sig ed25519", [](PrekeyBundle& b) { b.sig.ed25519[10] ^= 1; }, CoreError::bad_signature()},
      {"sig mldsa", [](PrekeyBundle& b) { b.sig.mldsa[10] ^= 1; }, CoreError::bad_signature()},
      {"sig ed25519 length", [](PrekeyBundle& b) { b.sig.ed25519.pop_back(); },
       CoreError::bad_signature()},
      {"sig mldsa length", [](PrekeyBundle& b) { b.sig.mldsa.push_back(0); },
       CoreError::bad_signature()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per row keeps changes from piling up and leaves the shared bundle intact.
    PrekeyBundle b = with_one_time();
    c.mutate(b);
    const auto r = b.verify();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(BundleTest, FlippedBytesNeverVerify) {
  const Bytes good = with_one_time().to_bytes();
  // Samples offsets 0, 89, 178 and so on rather than each byte, and flips one bit at each.
  for (std::size_t at = 0; at < good.size(); at += 89) {
    Bytes bad = good;
    bad[at] ^= 0x10;
    const auto b = PrekeyBundle::from_bytes(bad);
    // A flip in a tag or length may already stop the decoder, which is an accepted outcome. What
    // must not happen is that a bundle decodes and then verifies.
    if (b) {
      EXPECT_FALSE(b->verify().has_value()) << at;
    }
  }
}

TEST_F(BundleTest, SignedWithTheAccountKeyInsteadOfTheDeviceKey) {
  PrekeyBundle b = with_one_time();
  // Both signatures in this test are genuine hybrid signatures over the right body. The first has
  // the wrong key, the second the wrong context, so verify has to bind both.
  b.sig = hybrid_sign(*identity().account_keys, bundle_context(), b.body());
  EXPECT_EQ(b.verify().error(), CoreError::bad_signature());
  // Under the certificate context instead of the bundle context.
  PrekeyBundle c = with_one_time();
  c.sig = hybrid_sign(identity().device_keys, device_cert_context(), c.body());
  EXPECT_EQ(c.verify().error(), CoreError::bad_signature());
}

TEST_F(BundleTest, MalformedBytes) {
  const Bytes good = with_one_time().to_bytes();

  Bytes longer = good;
  longer.push_back(0);
  EXPECT_EQ(PrekeyBundle::from_bytes(longer).error(), CoreError::malformed("trailing bytes"));

  // Every truncation, down to nothing, is "encoding"; ASan checks that none
  // reads past the end.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    // cut stays below good.size(), so the complete encoding is left out and each prefix has to
    // fail.
    const auto r = PrekeyBundle::from_bytes(ByteView(good).first(cut));
    ASSERT_FALSE(r.has_value()) << cut;
    ASSERT_EQ(r.error(), CoreError::malformed("encoding")) << cut;
  }

  // The option tag follows the body's ts varint: find it through a fallback
  // bundle, whose tag 0 is followed only by the signature.
  const PrekeyBundle fallback = build_bundle(store(), identity(), kTs, std::nullopt);
  Bytes tagged = fallback.to_bytes();
  // Counts back from the end: with a total of N bytes and a signature of S bytes, the tag is at N
  // - S - 1. The assertion on the next line confirms the position before the byte is overwritten.
  const std::size_t tag_at = tagged.size() - encode_record(fallback.sig).size() - 1;
  ASSERT_EQ(tagged[tag_at], 0);
  // 0 stands for absent and 1 for present, so 2 is the first value with no meaning.
  tagged[tag_at] = 2;
  EXPECT_EQ(PrekeyBundle::from_bytes(tagged).error(), CoreError::malformed("encoding"));

  // A byte string that claims more than the input holds, and an overlong varint.
  Writer w;
  fallback.cert.encode(w);
  w.u32(1);
  w.raw(fallback.spk_pub);
  // This length stands where spk_kem_pub begins, after the certificate, spk_id and spk_pub. It
  // claims 2^62 bytes while none follow.
  w.length(std::size_t{1} << 62);
  EXPECT_EQ(PrekeyBundle::from_bytes(w.take_public()).error(), CoreError::malformed("encoding"));
  Writer v;
  fallback.cert.encode(v);
  // Takes the place of spk_id. Five varint bytes of 7 bits carry 35 bits, enough for a u32, so a
  // sixth byte is too many.
  const Bytes overlong_u32 = {0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
  v.raw(overlong_u32);
  EXPECT_EQ(PrekeyBundle::from_bytes(v.take_public()).error(), CoreError::malformed("encoding"));

  EXPECT_EQ(PrekeyBundle::from_bytes({}).error(), CoreError::malformed("encoding"));
}

TEST_F(BundleTest, KemKeyLengthsAreLeftToEncapsulation) {
  PrekeyBundle b = with_one_time();
  b.spk_kem_pub.resize(100);
  // The body covers spk_kem_pub, so after the resize the old signature would fail. Signing again
  // with the device key leaves the odd length of 100 bytes as the one thing out of order, and it
  // surfaces in kem_encapsulate.
  b.sig = hybrid_sign(identity().device_keys, bundle_context(), b.body());
  const auto back = PrekeyBundle::from_bytes(b.to_bytes());
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->verify().has_value());
  EXPECT_EQ(kem_encapsulate(back->spk_kem_pub).error(),
            CoreError::malformed("kem public key length"));
}

}  // namespace
}  // namespace qv
