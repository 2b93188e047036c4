/*
 * Key derivation, hashing and sealing are tested here, first through rules that tie the functions
 * to one another and then with the public Wycheproof vectors. A key and a label give either a key
 * or a key with a nonce; the labelled seal uses that pair, while the other form draws a random
 * nonce and puts it before the ciphertext. Opening gives the plaintext or one and the same error
 * for the mismatches tried. Expected values are rebuilt from a lower layer, HMAC for HKDF and the
 * raw AEAD for the sealed forms.
 */
#include "core/kdf.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/stop.hpp"
#include "tests/support/vectors.hpp"

namespace qv {
namespace {

using test::unhex;

// Gives a key of counting bytes, wrapping from 255 to 0 through the cast. Two different fills
// differ at every position.
Key32 key_of(std::uint8_t fill) {
  Key32 k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(fill + i);
  return k;
}

// The views may point into temporaries, as in concat({unhex(...), unhex(...)}), because those live
// until the end of the full expression and the bytes are copied out before then.
Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (const ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Borrows the bytes without copying them, so the result is valid just as long as b is alive and
// unchanged.
ByteView view(const SecretBytes& b) { return ByteView(b.data(), b.size()); }

TEST(KdfTest, ExpandLabelAndDeriveKeyNonceAreOneHkdfExpand) {
  const Key32 key = key_of(0x40);
  const ByteView label = ascii("expand label");
  const std::uint8_t one = 1, two = 2;

  // HKDF-Expand written out by hand: the first block is the HMAC of the label and a counter byte
  // 1, and the second is the HMAC of the first block, the label and 2.
  const auto t1 = hmac_sha256(key.view(), concat({label, ByteView(&one, 1)}));
  const auto t2 = hmac_sha256(key.view(), concat({t1, label, ByteView(&two, 1)}));

  const Key32 expanded = hkdf_expand_label(key.view(), label);
  // A 32-byte key and a 24-byte nonce need 56 bytes, so the key is the whole first block and the
  // nonce the start of the second. It follows that one label gives the same key through either
  // function.
  const KeyNonce kn = derive_key_nonce(key.view(), label);
  EXPECT_TRUE(std::ranges::equal(expanded.view(), t1));
  EXPECT_TRUE(kn.key == expanded);
  EXPECT_TRUE(std::ranges::equal(kn.nonce.view(), ByteView(t2).first(kAeadNonceBytes)));

  // Another label gives unrelated output.
  EXPECT_FALSE(hkdf_expand_label(key.view(), ascii("expand labem")) == expanded);
}

TEST(KdfTest, ExpandRefusesMoreThan255Blocks) {
  const Key32 prk = key_of(1);
  // The block counter is a single byte that starts at 1, so 255 blocks of 32 bytes, 8160 in all,
  // are the most that can be produced.
  std::vector<std::uint8_t> largest(255 * kHashBytes);
  // The buffer starts as zeros, so a tail that is no longer zero shows that the last block was
  // written.
  hkdf_expand(prk.view(), {}, largest);
  // Filled to the very end: the last block, counter 255, was written.
  EXPECT_NE(Bytes(largest.end() - 32, largest.end()), Bytes(32, 0));

  std::vector<std::uint8_t> too_long(255 * kHashBytes + 1);
  // Written as try and catch because EXPECT_THROW would check the type of the exception but not
  // its message.
  try {
    hkdf_expand(prk.view(), {}, too_long);
    ADD_FAILURE() << "no stop";
  } catch (const Stop& s) {
    EXPECT_EQ(s.message(), "HKDF output length is valid");
  }
}

TEST(KdfTest, SealedFormsHaveTheirLengths) {
  const Key32 key = key_of(7);
  // The sizes around 16 would reveal padding to a block, which this cipher does not add. The
  // labelled form stores no nonce, since the opener derives it again, and is therefore 24 bytes
  // shorter than the other.
  for (const std::size_t n : {0u, 1u, 15u, 16u, 17u, 1000u}) {
    const Bytes pt(n, 0xAB);
    EXPECT_EQ(seal_with_label(key.view(), ascii("l"), pt, {}).size(), n + kAeadTagBytes) << n;
    EXPECT_EQ(seal_random_nonce(key.view(), pt, {}).size(), n + kAeadNonceBytes + kAeadTagBytes)
        << n;
  }
}

TEST(KdfTest, LabelledSealIsDeterministicAndUsesTheDerivedNonce) {
  const Key32 key = key_of(9);
  const ByteView label = ascii("body label");
  const Bytes pt = {'h', 'e', 'l', 'l', 'o'};
  const Bytes ad = {1, 2, 3};

  const Bytes a = seal_with_label(key.view(), label, pt, ad);
  // Equal input gives equal output, because key and nonce both follow from the key and the label.
  // Sealing two different plaintexts under one key and label would therefore reuse a nonce, so a
  // pair may serve for one message.
  EXPECT_EQ(a, seal_with_label(key.view(), label, pt, ad));
  const KeyNonce kn = derive_key_nonce(key.view(), label);
  EXPECT_EQ(a, xchacha_seal(kn.key.view(), kn.nonce.view(), pt, ad));

  // Here the nonce is drawn for each call, so the same message gives different bytes and one key
  // can seal many messages.
  const Bytes r1 = seal_random_nonce(key.view(), pt, ad);
  const Bytes r2 = seal_random_nonce(key.view(), pt, ad);
  EXPECT_NE(r1, r2);
  // The random-nonce form is the plain AEAD under the key itself.
  const auto nonce = ByteView(r1).first<kAeadNonceBytes>();
  EXPECT_EQ(Bytes(r1.begin() + kAeadNonceBytes, r1.end()), xchacha_seal(key.view(), nonce, pt, ad));
}

TEST(KdfTest, OpeningFailsOnAnyMismatch) {
  const Key32 key = key_of(3);
  const Key32 other = key_of(4);
  const ByteView label = ascii("label A");
  const Bytes pt = {'s', 'e', 'c', 'r', 'e', 't'};
  const Bytes ad = {'a', 'd'};
  const Bytes sealed = seal_with_label(key.view(), label, pt, ad);
  const Bytes sealed_r = seal_random_nonce(key.view(), pt, ad);

  // Both forms are first opened with the right input, so that the failures below can be put down
  // to the one thing changed in each.
  auto opened = open_with_label(key.view(), label, sealed, ad);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(std::ranges::equal(view(*opened), pt));
  auto opened_r = open_random_nonce(key.view(), sealed_r, ad);
  ASSERT_TRUE(opened_r.has_value());
  EXPECT_TRUE(std::ranges::equal(view(*opened_r), pt));

  // Requires the same error whatever the mismatch was, so a caller cannot tell a wrong key from
  // changed data.
  const auto failed = [](const CoreResult<SecretBytes>& r) {
    return !r.has_value() && r.error() == CoreError::decrypt_failed();
  };
  EXPECT_TRUE(failed(open_with_label(other.view(), label, sealed, ad)));
  EXPECT_TRUE(failed(open_with_label(key.view(), ascii("label B"), sealed, ad)));
  EXPECT_TRUE(failed(open_with_label(key.view(), label, sealed, {})));
  EXPECT_TRUE(failed(open_random_nonce(other.view(), sealed_r, ad)));
  EXPECT_TRUE(failed(open_random_nonce(key.view(), sealed_r, Bytes{'a', 'e'})));
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes bad = sealed;
    bad[i] ^= 0x01;
    EXPECT_TRUE(failed(open_with_label(key.view(), label, bad, ad))) << "byte " << i;
  }
  // The first 24 rounds change the nonce and not the ciphertext. This must fail too, because the
  // tag depends on the nonce.
  for (std::size_t i = 0; i < sealed_r.size(); ++i) {
    Bytes bad = sealed_r;
    bad[i] ^= 0x80;
    EXPECT_TRUE(failed(open_random_nonce(key.view(), bad, ad))) << "byte " << i;
  }
  // Cut short: every prefix fails, including those too short for a tag or nonce.
  for (std::size_t n = 0; n < sealed.size(); ++n) {
    EXPECT_TRUE(failed(open_with_label(key.view(), label, ByteView(sealed).first(n), ad))) << n;
  }
  for (std::size_t n = 0; n < sealed_r.size(); ++n) {
    EXPECT_TRUE(failed(open_random_nonce(key.view(), ByteView(sealed_r).first(n), ad))) << n;
  }
}

TEST(KdfTest, EmptyPlaintextRoundTrips) {
  const Key32 key = key_of(5);
  const Bytes tag_only = seal_with_label(key.view(), ascii("x"), {}, {});
  ASSERT_EQ(tag_only.size(), kAeadTagBytes);
  // The opened result has to be a success that holds nothing, which is different from an error.
  // Here the 16 bytes of tag are the whole message.
  auto opened = open_with_label(key.view(), ascii("x"), tag_only, {});
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());

  const Bytes forty = seal_random_nonce(key.view(), {}, {});
  ASSERT_EQ(forty.size(), kAeadNonceBytes + kAeadTagBytes);
  auto opened_r = open_random_nonce(key.view(), forty, {});
  ASSERT_TRUE(opened_r.has_value());
  EXPECT_TRUE(opened_r->empty());
}

TEST(KdfTest, HashPartsIsShaOfTheConcatenation) {
  // FIPS 180-2 appendix B.1 and the empty message.
  const Bytes abc_digest =
      unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const Bytes empty_digest =
      unhex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const auto as_bytes = [](const Hash32& h) { return Bytes(h.begin(), h.end()); };

  // The parts are joined without lengths between them, so "ab" + "c" and "abc" hash alike and
  // empty parts leave no trace. A caller for whom the boundaries matter has to put fixed or
  // encoded lengths into the parts.
  EXPECT_EQ(as_bytes(hash_parts({ascii("ab"), ascii("c")})), abc_digest);
  EXPECT_EQ(as_bytes(hash_parts({ascii("abc")})), abc_digest);
  EXPECT_EQ(as_bytes(hash_parts({{}, ascii("a"), {}, ascii("bc"), {}})), abc_digest);
  EXPECT_EQ(as_bytes(sha256(ascii("abc"))), abc_digest);
  EXPECT_EQ(as_bytes(hash_parts({})), empty_digest);
  EXPECT_EQ(as_bytes(hash_parts({{}, {}})), empty_digest);
}

// Wycheproof vectors through our own wrappers.

TEST(KdfWycheproofTest, HkdfSha256) {
  const auto doc = test::load_wycheproof("hkdf_sha256_test.json");
  int checked = 0;
  for (const auto& group : doc["testGroups"]) {
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      const Bytes ikm = unhex(t["ikm"].get<std::string>());
      const Bytes salt = unhex(t["salt"].get<std::string>());
      const Bytes info = unhex(t["info"].get<std::string>());
      const auto size = t["size"].get<std::size_t>();
      const Key32 prk = hkdf_extract(salt, ikm);
      std::vector<std::uint8_t> okm(size);
      // Extraction accepts any input, so it runs for both kinds of case; a valid or invalid result
      // concerns the expansion alone.
      if (t["result"] == "valid") {
        hkdf_expand(prk.view(), info, okm);
        EXPECT_EQ(test::tohex(okm), t["okm"].get<std::string>());
        // hkdf32() gives one block, which equals the start of any longer output because the
        // requested length does not enter the HMAC. Outputs below 32 bytes have too little to
        // compare.
        if (size >= kKeyBytes) {
          const Key32 first = hkdf32(salt, ikm, info);
          EXPECT_TRUE(std::ranges::equal(first.view(), ByteView(okm).first(kKeyBytes)));
        }
      } else {
        // The only invalid case is an output longer than 255 blocks.
        EXPECT_THROW(hkdf_expand(prk.view(), info, okm), Stop);
      }
      ++checked;
    }
  }
  // Compares with the count that the vector file states, so a loop that ran over too few cases, or
  // none, cannot pass.
  EXPECT_EQ(checked, doc["numberOfTests"].get<int>());
}

TEST(KdfWycheproofTest, HmacSha256) {
  const auto doc = test::load_wycheproof("hmac_sha256_test.json");
  int checked = 0;
  for (const auto& group : doc["testGroups"]) {
    // The file gives the tag size in bits.
    const auto tag_bytes = group["tagSize"].get<std::size_t>() / 8;
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      const auto mac = hmac_sha256(unhex(t["key"].get<std::string>()),
                                   unhex(t["msg"].get<std::string>()));
      // Truncated tags are compared as a prefix of the full HMAC.
      const bool match = test::tohex(ByteView(mac).first(tag_bytes)) == t["tag"].get<std::string>();
      // Works in both directions: a valid case has to match, and an invalid one must not.
      EXPECT_EQ(match, t["result"] == "valid");
      ++checked;
    }
  }
  EXPECT_EQ(checked, doc["numberOfTests"].get<int>());
}

TEST(KdfWycheproofTest, XChaCha20Poly1305) {
  const auto doc = test::load_wycheproof("xchacha20_poly1305_test.json");
  int checked = 0;
  for (const auto& group : doc["testGroups"]) {
    // The key below is built from exactly 32 bytes of the decoded data, so the key size has to be
    // confirmed before any case is read.
    ASSERT_EQ(group["keySize"].get<int>(), 256);
    ASSERT_EQ(group["tagSize"].get<int>(), 128);
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      const Bytes key_bytes = unhex(t["key"].get<std::string>());
      const Key32 key(std::span<const std::uint8_t, kKeyBytes>(key_bytes.data(), kKeyBytes));
      const Bytes iv = unhex(t["iv"].get<std::string>());
      const Bytes aad = unhex(t["aad"].get<std::string>());
      const Bytes msg = unhex(t["msg"].get<std::string>());
      const Bytes sealed = concat({unhex(t["ct"].get<std::string>()),
                                   unhex(t["tag"].get<std::string>())});
      // The layout that open_random_nonce() expects: nonce, ciphertext, tag.
      const Bytes with_nonce = concat({iv, sealed});
      const bool valid = t["result"] == "valid";
      // Counted before the nonce length is looked at, because the continue below would otherwise
      // leave those cases out of the total.
      ++checked;

      auto opened_r = open_random_nonce(key.view(), with_nonce, aad);
      if (iv.size() != kAeadNonceBytes) {
        // Our nonce is always 24 bytes, so the raw AEAD cannot even be asked;
        // in the random-nonce form such input reads a different nonce and fails.
        EXPECT_FALSE(valid);
        EXPECT_FALSE(opened_r.has_value());
        continue;
      }
      // A span of fixed length built from a pointer is undefined if the count does not match, so
      // this has to come after the check of the nonce length.
      const auto nonce = std::span<const std::uint8_t, kAeadNonceBytes>(iv.data(), kAeadNonceBytes);
      auto opened = xchacha_open(key.view(), nonce, sealed, aad);
      if (valid) {
        EXPECT_EQ(xchacha_seal(key.view(), nonce, msg, aad), sealed);
        ASSERT_TRUE(opened.has_value());
        EXPECT_TRUE(std::ranges::equal(view(*opened), msg));
        ASSERT_TRUE(opened_r.has_value());
        EXPECT_TRUE(std::ranges::equal(view(*opened_r), msg));
      } else {
        // Sealing the message again gives the correct ciphertext and tag, which must differ from
        // the altered ones in the file.
        EXPECT_NE(xchacha_seal(key.view(), nonce, msg, aad), sealed);
        EXPECT_FALSE(opened.has_value());
        EXPECT_FALSE(opened_r.has_value());
      }
    }
  }
  EXPECT_EQ(checked, doc["numberOfTests"].get<int>());
}

}  // namespace
}  // namespace qv
