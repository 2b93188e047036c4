/*
 * Checks key encapsulation and the store that holds a party's signed prekey, its one predecessor,
 * its one-time prekeys and a fixed inbox seed. The KEM tests come first, because each prekey in
 * the store carries a KEM pair next to its X25519 secret. The store tests then follow its life:
 * creation at a given time, rotation, lookup and removal by id, encoding and decoding, and wiping.
 * Each test builds its own store from fresh random keys, so nothing is shared between tests and
 * expectations compare keys with each other, not with fixed vectors. Where possible, results are
 * checked against libsodium called directly.
 */
#include "core/prekey.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <new>

#include "core/clock.hpp"

namespace qv {
namespace {

// Passed in as the creation time so that rotation tests depend on arithmetic and not on the
// machine's clock.
constexpr std::uint64_t kT0 = 1'700'000'000;

// An empty view also counts as all zero, so callers must know that the range they pass has the
// expected length.
bool all_zero(ByteView b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

TEST(KemTest, EncapsulateAndDecapsulate) {
  const KemKeyPair pair = kem_generate();
  EXPECT_EQ(pair.seed.size(), kKemSeedBytes);
  EXPECT_EQ(pair.public_key.size(), kKemPublicKeyBytes);
  const auto enc = kem_encapsulate(pair.public_key);
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(enc->ciphertext.size(), kKemCiphertextBytes);
  const auto ss = kem_decapsulate(pair, enc->ciphertext);
  ASSERT_TRUE(ss.has_value());
  EXPECT_TRUE(*ss == enc->shared_secret);

  // A ciphertext for another key: implicit rejection, an unrelated secret.
  const KemKeyPair other = kem_generate();
  // Decapsulation still succeeds here, so a caller can't learn from the result that the key was
  // wrong; the mismatch shows only when the secrets are used or compared.
  const auto wrong = kem_decapsulate(other, enc->ciphertext);
  ASSERT_TRUE(wrong.has_value());
  EXPECT_FALSE(*wrong == enc->shared_secret);
}

TEST(KemTest, LengthAndKeyChecksInOrder) {
  const KemKeyPair pair = kem_generate();
  Bytes bad_coefficient = pair.public_key;
  // The first 12-bit coefficient is byte 0 and the low nibble of byte 1: 3329.
  bad_coefficient[0] = 0x01;
  // Coefficients are packed little-endian: 0x01 + (0x0d << 8) = 1 + 3328 = 3329, the ML-KEM
  // modulus and so the smallest value out of range. The high nibble belongs to the second
  // coefficient and is kept, which leaves a single defect in the key.
  bad_coefficient[1] = static_cast<std::uint8_t>((bad_coefficient[1] & 0xf0) | 0x0d);

  struct EncCase {
    const char* name;
    Bytes key;
    const char* error;
  };
  // The two error texts tell the checks apart: a wrong length is reported as such, while a key of
  // the right length with an unreduced coefficient gets the shorter message.
  const EncCase enc_cases[] = {
      {"1183 bytes", Bytes(pair.public_key.begin(), pair.public_key.end() - 1),
       "kem public key length"},
      {"1185 bytes",
       [&] {
         Bytes k = pair.public_key;
         k.push_back(0);
         return k;
       }(),
       "kem public key length"},
      {"empty", Bytes{}, "kem public key length"},
      {"coefficient 3329", bad_coefficient, "kem public key"},
  };
  for (const EncCase& c : enc_cases) {
    SCOPED_TRACE(c.name);
    const auto r = kem_encapsulate(c.key);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), std::string("malformed input: ") + c.error);
  }

  // With both the seed and the ciphertext too short, the error must name the ciphertext, which
  // proves that its length is checked first. Only the last call, with a ciphertext of full length,
  // reaches the seed check.
  KemKeyPair short_seed = pair.copy();
  short_seed.seed.pop_back();
  const Bytes ct(kKemCiphertextBytes, 7);
  const Bytes short_ct(kKemCiphertextBytes - 1, 7);
  EXPECT_EQ(kem_decapsulate(short_seed, short_ct).error(),
            CoreError::malformed("kem ciphertext length"));
  EXPECT_EQ(kem_decapsulate(pair, Bytes(kKemCiphertextBytes + 1)).error(),
            CoreError::malformed("kem ciphertext length"));
  EXPECT_EQ(kem_decapsulate(short_seed, ct).error(), CoreError::malformed("kem seed"));
}

TEST(PrekeyStoreTest, NewStore) {
  const PrekeyStore store = PrekeyStore::create(1, kT0);
  EXPECT_EQ(store.spk_id, 1u);
  EXPECT_FALSE(store.previous.has_value());
  EXPECT_TRUE(store.one_time.empty());
  EXPECT_EQ(store.spk_created, kT0);
  EXPECT_EQ(store.spk_kem.public_key.size(), kKemPublicKeyBytes);

  // Without an explicit time the store reads the clock itself, so its stamp is bracketed between
  // one reading before and one after.
  const std::uint64_t before = unix_seconds();
  const PrekeyStore now_store = PrekeyStore::create(1);
  EXPECT_GE(now_store.spk_created, before);
  EXPECT_LE(now_store.spk_created, unix_seconds());
}

TEST(PrekeyStoreTest, RotationIsDueAfterFourteenDays) {
  struct Case {
    const char* name;
    std::uint64_t now;
    bool rotates;
  };
  // Fourteen days are 14 * 86,400 = 1,209,600 seconds, and the limit itself already counts as due.
  // With the clock set back, now minus created would wrap to a huge unsigned number and look
  // overdue, so that case must stay false.
  const Case cases[] = {
      {"one second early", kT0 + 1'209'599, false},
      {"exactly 14 days", kT0 + 1'209'600, true},
      {"clock set back", kT0 - 5, false},
      {"same second", kT0, false},
      {"40 days later", kT0 + 40 * kSecondsPerDay, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrekeyStore store = PrekeyStore::create(7, kT0);
    // Taken before the call because rotation replaces the current pair; afterwards these values
    // show that the old keys moved to `previous` intact.
    const X25519PublicKey old_pub = x25519_public_key(store.spk_secret.view());
    const Bytes old_kem = store.spk_kem.public_key;
    EXPECT_EQ(store.rotate_if_due(c.now), c.rotates);
    if (c.rotates) {
      EXPECT_EQ(store.spk_id, 8u);  // once, however many periods passed
      EXPECT_EQ(store.spk_created, c.now);
      ASSERT_TRUE(store.previous.has_value());
      EXPECT_EQ(store.previous->id, 7u);
      EXPECT_EQ(x25519_public_key(store.previous->secret.view()), old_pub);
      EXPECT_EQ(store.previous->kem.public_key, old_kem);
      EXPECT_NE(x25519_public_key(store.spk_secret.view()), old_pub);
      EXPECT_NE(store.spk_kem.public_key, old_kem);
      // The next period starts at the time of rotation, not at the old creation time plus 14 days,
      // so one second short of a full period is again too early.
      EXPECT_FALSE(store.rotate_if_due(c.now + 1'209'599));
    } else {
      EXPECT_EQ(store.spk_id, 7u);
      EXPECT_EQ(store.spk_created, kT0);
      EXPECT_FALSE(store.previous.has_value());
      EXPECT_EQ(store.spk_kem.public_key, old_kem);
    }
  }
}

TEST(PrekeyStoreTest, OnlyOnePreviousSignedPrekeyIsKept) {
  PrekeyStore store = PrekeyStore::create(1, kT0);
  const Bytes first_kem = store.spk_kem.public_key;
  // Rotation by this method is unconditional: one second after creation it still moves id 1 to
  // `previous` and makes id 2 current. The second call then overwrites that slot, so id 1 is lost.
  store.rotate_signed_prekey(kT0 + 1);
  const Bytes second_kem = store.spk_kem.public_key;
  store.rotate_signed_prekey(kT0 + 2);

  EXPECT_EQ(store.spk_id, 3u);
  ASSERT_TRUE(store.previous.has_value());
  EXPECT_EQ(store.previous->id, 2u);
  EXPECT_EQ(store.previous->kem.public_key, second_kem);

  EXPECT_FALSE(store.signed_prekey(1).has_value());
  const auto prev = store.signed_prekey(2);
  ASSERT_TRUE(prev.has_value());
  EXPECT_EQ(prev->kem.public_key, second_kem);
  const auto cur = store.signed_prekey(3);
  ASSERT_TRUE(cur.has_value());
  // Equal addresses show that the lookup refers to the store's own pair and doesn't copy it, so
  // the result must not be used after the store is rotated or destroyed.
  EXPECT_EQ(&cur->kem, &store.spk_kem);
  EXPECT_NE(store.spk_kem.public_key, first_kem);

  // The id wraps around modulo 2^32.
  PrekeyStore last = PrekeyStore::create(0xffffffffu, kT0);
  // Id 0 is therefore an ordinary id that can't serve as a mark for "no prekey".
  last.rotate_signed_prekey(kT0 + 1);
  EXPECT_EQ(last.spk_id, 0u);
  EXPECT_EQ(last.previous->id, 0xffffffffu);
}

TEST(PrekeyStoreTest, AtMost500OneTimePrekeysOldestDroppedFirst) {
  PrekeyStore store = PrekeyStore::create(1, kT0);
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < kMaxOneTimePrekeys; ++i)
    ids.push_back(store.generate_one_time_prekey());
  ASSERT_EQ(store.one_time.size(), kMaxOneTimePrekeys);
  // The key identifies the entry more reliably than its id, since ids may repeat.
  const Bytes second_kem = store.one_time[1].kem.public_key;

  const std::uint32_t newest = store.generate_one_time_prekey();
  ASSERT_EQ(store.one_time.size(), kMaxOneTimePrekeys);
  EXPECT_EQ(store.one_time.back().id, newest);
  EXPECT_EQ(store.one_time.front().kem.public_key, second_kem);
  // After one drop everything moves down a place, so slot 0 holds ids[1]. The loop stops before
  // the last slot, which holds `newest` and has no counterpart in `ids`.
  for (std::size_t i = 0; i + 1 < kMaxOneTimePrekeys; ++i) {
    EXPECT_EQ(store.one_time[i].id, ids[i + 1]);
  }
}

TEST(PrekeyStoreTest, RemovalByIdAndLookup) {
  PrekeyStore store = PrekeyStore::create(1, kT0);
  for (int i = 0; i < 4; ++i) store.generate_one_time_prekey();
  // Ids are not unique by construction; give two entries the same one.
  store.one_time[0].id = 10;
  store.one_time[1].id = 20;
  store.one_time[2].id = 10;
  store.one_time[3].id = 30;
  const Bytes kem20 = store.one_time[1].kem.public_key;

  ASSERT_NE(store.one_time_prekey(10), nullptr);
  // The pointer leads into the list itself, so it must not be kept across a call that adds or
  // removes entries.
  EXPECT_EQ(store.one_time_prekey(10), &store.one_time[0]);  // the first in list order
  EXPECT_EQ(store.one_time_prekey(99), nullptr);

  store.remove_one_time_prekey(99);
  EXPECT_EQ(store.one_time.size(), 4u);

  // Removal takes out each entry with the id, not just the one that lookup would return: positions
  // 0 and 2 go, and 20 and 30 keep their order.
  store.remove_one_time_prekey(10);
  ASSERT_EQ(store.one_time.size(), 2u);
  EXPECT_EQ(store.one_time[0].id, 20u);
  EXPECT_EQ(store.one_time[1].id, 30u);
  EXPECT_EQ(store.one_time[0].kem.public_key, kem20);

  const OneTimePrekeyPublic pub = store.one_time[0].public_part();
  EXPECT_EQ(pub.id, 20u);
  EXPECT_EQ(pub.kem_pub, kem20);
  std::array<std::uint8_t, 32> expected{};
  // Derives the public key straight from the stored secret, so `public_part` is checked against
  // libsodium and not against the project's own wrapper.
  ASSERT_EQ(crypto_scalarmult_curve25519_base(expected.data(), store.one_time[0].secret.data()), 0);
  EXPECT_EQ(pub.x25519_pub, expected);
}

TEST(PrekeyStoreTest, FixedInboxSigningKeyIsTheRfc8032KeyOfItsSeed) {
  const PrekeyStore store = PrekeyStore::create(1, kT0);
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  // The key pair depends only on the seed, which gives an independent value to compare with. Only
  // the public half is needed, and the secret half contains the seed, so it is wiped at once.
  crypto_sign_seed_keypair(pk.data(), sk.data(), store.fixed_inbox_seed.data());
  sodium_memzero(sk.data(), sk.size());

  const ExpandedSigningKey key = store.fixed_inbox_signing_key();
  EXPECT_EQ(key.public_key, pk);
  // Stable across calls and untouched by rotation.
  PrekeyStore rotated = store.copy();
  rotated.rotate_signed_prekey(kT0 + 1);
  EXPECT_EQ(rotated.fixed_inbox_signing_key().public_key, pk);

  const Bytes message = {1, 2, 3};
  const Ed25519Signature sig = ed25519_sign(key, message);
  // Zero means the signature is valid under the libsodium key, so the expanded key signs as plain
  // Ed25519 over the message itself.
  EXPECT_EQ(crypto_sign_verify_detached(sig.data(), message.data(), message.size(), pk.data()), 0);
}

// Compares two stores field by field. A failed ASSERT leaves only this helper, not the calling
// test; it stands before the loop and before the `previous` block so that `b` is never indexed or
// dereferenced where it has no element.
void expect_same_store(const PrekeyStore& a, const PrekeyStore& b) {
  EXPECT_EQ(a.spk_id, b.spk_id);
  EXPECT_TRUE(a.spk_secret == b.spk_secret);
  EXPECT_TRUE(equal_ct(ByteView(a.spk_kem.seed.data(), a.spk_kem.seed.size()),
                       ByteView(b.spk_kem.seed.data(), b.spk_kem.seed.size())));
  EXPECT_EQ(a.spk_kem.public_key, b.spk_kem.public_key);
  EXPECT_TRUE(a.fixed_inbox_seed == b.fixed_inbox_seed);
  ASSERT_EQ(a.one_time.size(), b.one_time.size());
  for (std::size_t i = 0; i < a.one_time.size(); ++i) {
    EXPECT_EQ(a.one_time[i].id, b.one_time[i].id);
    EXPECT_TRUE(a.one_time[i].secret == b.one_time[i].secret);
    EXPECT_EQ(a.one_time[i].kem.public_key, b.one_time[i].kem.public_key);
    EXPECT_EQ(a.one_time[i].kem.seed, b.one_time[i].kem.seed);
  }
  ASSERT_EQ(a.previous.has_value(), b.previous.has_value());
  if (a.previous) {
    EXPECT_EQ(a.previous->id, b.previous->id);
    EXPECT_TRUE(a.previous->secret == b.previous->secret);
    EXPECT_EQ(a.previous->kem.seed, b.previous->kem.seed);
    EXPECT_EQ(a.previous->kem.public_key, b.previous->kem.public_key);
  }
  EXPECT_EQ(a.spk_created, b.spk_created);
}

TEST(PrekeyStoreTest, EncodingRoundTrip) {
  PrekeyStore fresh = PrekeyStore::create(1, kT0);
  PrekeyStore full = PrekeyStore::create(41, kT0);
  for (int i = 0; i < 3; ++i) full.generate_one_time_prekey();
  // Together the two stores cover both shapes of the record: `fresh` has an empty list and no
  // `previous`, while `full` has three one-time entries, current id 42 and previous id 41.
  full.rotate_signed_prekey(kT0 + 99);

  for (const PrekeyStore* store : {&fresh, &full}) {
    const SecretBytes encoded = encode_secret_record(*store);
    Reader r(ByteView(encoded.data(), encoded.size()));
    const auto back = PrekeyStore::decode(r);
    ASSERT_TRUE(back.has_value());
    // The decoder must consume exactly what the encoder wrote, or a record placed after this one
    // would be read from the wrong offset.
    EXPECT_EQ(r.remaining(), 0u);
    expect_same_store(*store, *back);
  }
}

TEST(PrekeyStoreTest, DecodingRefusesMalformedInput) {
  // The store gets a one-time entry and a previous prekey so that the cuts below also fall inside
  // those optional parts.
  PrekeyStore store = PrekeyStore::create(1, kT0);
  store.generate_one_time_prekey();
  store.rotate_signed_prekey(kT0 + 1);
  const SecretBytes encoded = encode_secret_record(store);
  const ByteView all(encoded.data(), encoded.size());

  // Every truncation fails, and never reads past the end (checked under ASan).
  for (std::size_t cut = 0; cut < encoded.size(); ++cut) {
    Reader r(all.first(cut));
    EXPECT_FALSE(PrekeyStore::decode(r).has_value()) << cut;
  }

  // The option tag of `previous` sits just before the final varint.
  Writer w;
  store.spk_created = 5;  // one varint byte
  store.encode(w);
  SecretBytes tagged = w.take_secret();
  Writer prev_writer;
  store.previous->encode(prev_writer);
  // Counted from the end: one byte for the varint, then the encoded `previous`, then the tag
  // itself. With a `previous` of P bytes in a record of T bytes, the tag is at T - P - 2.
  const std::size_t tag_at = tagged.size() - 1 - prev_writer.size() - 1;
  // Confirms that the offset really hits the "present" tag before it is changed to 2, which is
  // neither absent nor present.
  ASSERT_EQ(tagged[tag_at], 1);
  tagged[tag_at] = 2;
  Reader bad_tag(ByteView(tagged.data(), tagged.size()));
  EXPECT_FALSE(PrekeyStore::decode(bad_tag).has_value());

  // A one-time list that claims far more entries than the input holds.
  Writer huge;
  // Writes the fields by hand in the record's order up to the list count, so a change to the
  // encoding must be repeated here. The count is 2^40 with no entry after it; a decoder that
  // reserved room for the count first would attempt a vast allocation instead of returning a
  // failure.
  huge.u32(1);
  huge.raw(store.spk_secret.view());
  store.spk_kem.encode(huge);
  huge.raw(store.fixed_inbox_seed.view());
  huge.length(std::size_t{1} << 40);
  const SecretBytes huge_bytes = huge.take_secret();
  Reader huge_reader(ByteView(huge_bytes.data(), huge_bytes.size()));
  EXPECT_FALSE(PrekeyStore::decode(huge_reader).has_value());
}

TEST(PrekeyStoreTest, ZeroizeWipesEverySecret) {
  PrekeyStore store = PrekeyStore::create(1, kT0);
  store.generate_one_time_prekey();
  store.rotate_signed_prekey(kT0 + 1);
  // Secrets of fixed size stay in place and read as zeros, whereas the KEM seed, the one-time list
  // and `previous` end up empty.
  store.zeroize();
  EXPECT_TRUE(all_zero(store.spk_secret.view()));
  EXPECT_TRUE(store.spk_kem.seed.empty());
  EXPECT_TRUE(all_zero(store.fixed_inbox_seed.view()));
  EXPECT_TRUE(store.one_time.empty());
  EXPECT_FALSE(store.previous.has_value());
}

TEST(PrekeyStoreTest, DroppingTheStoreWipesItsInlineSecrets) {
  // The store is built in storage that outlives it, so the bytes its secrets
  // occupied can be read after its destructor ran.
  alignas(PrekeyStore) std::array<std::uint8_t, sizeof(PrekeyStore)> storage{};
  auto* store = new (storage.data()) PrekeyStore(PrekeyStore::create(1, kT0));
  // Offsets are worked out while the object is alive, because its members can't be accessed once
  // the destructor has run.
  const std::size_t spk_at = static_cast<std::size_t>(store->spk_secret.data() - storage.data());
  const std::size_t inbox_at =
      static_cast<std::size_t>(store->fixed_inbox_seed.data() - storage.data());
  // The storage starts as zeros, so without this check the test would pass even if no secret had
  // ever been written there.
  ASSERT_FALSE(all_zero(ByteView(storage).subspan(spk_at, kX25519Bytes)));
  // An object made by placement new isn't destroyed by its storage, so the destructor must be
  // called by hand, exactly once.
  store->~PrekeyStore();
  EXPECT_TRUE(all_zero(ByteView(storage).subspan(spk_at, kX25519Bytes)));
  EXPECT_TRUE(all_zero(ByteView(storage).subspan(inbox_at, kEd25519SeedBytes)));
}

TEST(KemKeyPairTest, ZeroizeEmptiesTheSeed) {
  KemKeyPair pair = kem_generate();
  const Bytes pub = pair.public_key;
  pair.zeroize();
  EXPECT_TRUE(pair.seed.empty());
  EXPECT_EQ(pair.public_key, pub);
  // The ciphertext has the right length so that the call gets past the length check and fails on
  // the emptied seed.
  EXPECT_EQ(kem_decapsulate(pair, Bytes(kKemCiphertextBytes)).error(),
            CoreError::malformed("kem seed"));
}

}  // namespace
}  // namespace qv
