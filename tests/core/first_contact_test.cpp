/*
 * Plays both sides of a first contact in memory. One party publishes a prekey bundle, the other
 * initiates against it, the init message crosses in a padded envelope, and the response gives both
 * a ratchet for further messages. The later tests change one part of the message, bundle or store
 * and check the exact error. pqxdh_respond removes a used one-time prekey from the store on
 * success, so the order of calls on one store matters.
 */
#include "core/first_contact.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/bundle.hpp"
#include "core/content.hpp"
#include "core/day_keys.hpp"
#include "core/envelope.hpp"
#include "core/fingerprint.hpp"
#include "core/identity.hpp"
#include "core/prekey.hpp"

namespace qv {
namespace {

constexpr std::uint64_t kNow = 1'750'000'000;

Bytes as_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Turns the whole store into comparable bytes, so a change in any encoded part shows, not just in
// the field a test has in mind.
Bytes store_encoding(const PrekeyStore& store) {
  const SecretBytes e = encode_secret_record(store);
  return Bytes(e.begin(), e.end());
}

// One account held in memory: its identity and prekey store.
struct Party {
  Identity identity = Identity::generate(kNow);
  PrekeyStore store = PrekeyStore::create(1, kNow);

  // With a one-time prekey, a new one is added to the store and its id goes into the bundle, so
  // the call changes the party. Without one, the id stays empty and the bundle is built from the
  // rest.
  PrekeyBundle publish(bool with_one_time) {
    std::optional<std::uint32_t> id;
    if (with_one_time) id = store.generate_one_time_prekey();
    return build_bundle(store, identity, kNow, id);
  }
};

// Everything that crosses the network goes through a padded envelope.
Bytes wrap(EnvelopeBody body) { return Envelope::to_padded_bytes(body); }

Envelope unwrap(const Bytes& wire) {
  auto envelope = Envelope::from_padded(wire);
  // The text after << is evaluated only when the check fails, so error() is not called on a good
  // result.
  EXPECT_TRUE(envelope) << envelope.error().message();
  return std::move(*envelope);
}

// Takes text through the sending path: content bytes, ratchet encryption, then a padded envelope.
// The ratchet is taken by reference because encrypting moves its state on.
Bytes seal(Ratchet& r, std::string_view text) {
  const Content content = Content::new_text(text);
  auto m = ratchet_encrypt(r, content.to_bytes());
  EXPECT_TRUE(m) << m.error().message();
  return wrap(EnvelopeMessage{std::move(m->header), std::move(m->body)});
}

// Reverses seal. A failed decryption, or content without text, gives an empty string, which then
// fails the caller's comparison with the text it expects.
std::string open(Ratchet& r, const Bytes& wire) {
  const Envelope envelope = unwrap(wire);
  const auto& m = std::get<EnvelopeMessage>(envelope.body);
  auto plain = ratchet_decrypt(r, m.header, m.body);
  EXPECT_TRUE(plain) << plain.error().message();
  // EXPECT does not end the function, and ASSERT cannot be used where a string is returned, so the
  // early return keeps plain from being read after a failure.
  if (!plain) return {};
  auto content = Content::from_bytes(*plain);
  EXPECT_TRUE(content);
  return content ? content->text().value_or("") : std::string();
}

// The main road: the responder publishes a bundle, the initiator opens the
// conversation against it, the responder opens the first-contact envelope,
// and both talk through padded envelopes for many turns.
TEST(FirstContactTest, MainRoadWithAndWithoutOneTimePrekey) {
  for (const bool with_one_time : {true, false}) {
    SCOPED_TRACE(with_one_time);
    Party bob;    // publishes
    Party alice;  // writes first
    const PrekeyBundle bundle = bob.publish(with_one_time);
    // The bundle is taken through its byte form, so the initiator works from what a fetched copy
    // contains and not from the responder's object.
    const Bytes published = bundle.to_bytes();
    const auto fetched = PrekeyBundle::from_bytes(published);
    ASSERT_TRUE(fetched);

    const Content hello = Content::new_profile_name("Alice");
    auto initiated = pqxdh_initiate(alice.identity, *fetched, hello.to_bytes());
    ASSERT_TRUE(initiated) << initiated.error().message();
    // Only the ratchet is moved out; initiated->message stays whole and is used below.
    Ratchet alice_ratchet = std::move(initiated->ratchet);
    EXPECT_EQ(initiated->message.otk_id.has_value(), with_one_time);
    EXPECT_EQ(initiated->message.ct1.size(), kKemCiphertextBytes);
    EXPECT_EQ(initiated->message.ct2.size(), kKemCiphertextBytes);
    // The first-contact message goes to the fixed inbox of the bundle.
    EXPECT_EQ(*peer_inbox_id(alice_ratchet, 20000), inbox_id(bundle.fixed_inbox_key));
    const Bytes wire = wrap(initiated->message);
    // The complete first contact, with both KEM ciphertexts and the sealed part, fits the smallest
    // bucket.
    EXPECT_EQ(wire.size(), 16384u);

    const Envelope received = unwrap(wire);
    const auto& init = std::get<InitMessage>(received.body);
    EXPECT_EQ(init_replay_tag(init), init_replay_tag(initiated->message));
    // Taken before the response, because a successful response removes the one-time prekey the
    // message names.
    const std::size_t one_time_before = bob.store.one_time.size();
    auto responded = pqxdh_respond(bob.identity, bob.store, init);
    ASSERT_TRUE(responded) << responded.error().message();
    Ratchet bob_ratchet = std::move(responded->ratchet);
    EXPECT_EQ(responded->peer, alice.identity.cert);
    EXPECT_EQ(Content::from_bytes(responded->plaintext)->profile_name(), "Alice");
    EXPECT_EQ(bob.store.one_time.size(), one_time_before - (with_one_time ? 1 : 0));

    // Both sides hold the same associated data, the initiator's half first.
    EXPECT_EQ(alice_ratchet.ad, bob_ratchet.ad);
    const Fingerprint alice_fp = fingerprint(alice.identity.cert.identity);
    EXPECT_TRUE(std::equal(alice_fp.begin(), alice_fp.end(), bob_ratchet.ad.begin()));
    // The responder has the peer's inbox key straight from the first message; the initiator gets
    // the responder's only with the reply below.
    EXPECT_EQ(bob_ratchet.peer_inbox_key, alice.identity.inbox_key());

    // The responder's reply confirms the initiator; the initiator's next
    // chain confirms the responder.
    EXPECT_EQ(open(alice_ratchet, seal(bob_ratchet, "hi Alice")), "hi Alice");
    EXPECT_TRUE(alice_ratchet.pq_confirmed);
    EXPECT_FALSE(bob_ratchet.pq_confirmed);
    // From here on the initiator can address the responder's day mailboxes. Before the reply, the
    // same peer_inbox_id call gave the fixed inbox of the bundle.
    EXPECT_EQ(alice_ratchet.peer_inbox_key, bob.identity.inbox_key());
    EXPECT_EQ(open(bob_ratchet, seal(alice_ratchet, "hi Bob")), "hi Bob");
    EXPECT_TRUE(bob_ratchet.pq_confirmed);

    // Day mailboxes: what the sender addresses is what the owner signs for.
    for (const std::uint64_t day : {20000u, 20001u}) {
      // The sender derives the mailbox from the peer's inbox key alone, while the owner derives
      // the blinded key from its identity. Both must arrive at the same id for the same day, and
      // two days are tried.
      const auto to_bob = peer_inbox_id(alice_ratchet, day);
      ASSERT_TRUE(to_bob);
      EXPECT_EQ(*to_bob, inbox_id(bob.identity.blinded_inbox_key(day).public_key));
      EXPECT_EQ(*peer_inbox_id(bob_ratchet, day),
                inbox_id(alice.identity.blinded_inbox_key(day).public_key));
    }

    // Even turns go from Alice to Bob and odd turns back. A turn sends 1 + turn % 3 messages, that
    // is 1, 2, 3, 1 and so on, so the ratchets are used both for runs in one direction and for
    // changes of direction.
    for (int turn = 0; turn < 10; ++turn) {
      const bool from_alice = turn % 2 == 0;
      Ratchet& from = from_alice ? alice_ratchet : bob_ratchet;
      Ratchet& to = from_alice ? bob_ratchet : alice_ratchet;
      for (int k = 0; k < 1 + turn % 3; ++k) {
        const std::string text = std::to_string(turn) + ":" + std::to_string(k);
        EXPECT_EQ(open(to, seal(from, text)), text);
      }
    }
    EXPECT_TRUE(alice_ratchet.pq_confirmed && bob_ratchet.pq_confirmed);
  }
}

// Gives each test two new parties and a good first message from Alice to Bob that uses a one-time
// prekey. The refusal tests alter copies of that message, so message_ can still be opened
// afterwards.
class RespondTest : public testing::Test {
 protected:
  void SetUp() override {
    bundle_ = bob_.publish(true);
    message_ = initiate(bundle_);
  }
  // Returns just the message and lets the initiator's ratchet go, since these tests look at the
  // responder's side.
  InitMessage initiate(const PrekeyBundle& bundle) {
    auto initiated = pqxdh_initiate(alice_.identity, bundle, as_bytes("first"));
    EXPECT_TRUE(initiated) << initiated.error().message();
    return std::move(initiated->message);
  }
  // Fails with the message and leaves the store as it was.
  void expect_refused(const InitMessage& m, const std::string& error) {
    // The snapshot covers the whole store, so a response that used up the one-time prekey and then
    // failed would be caught.
    const Bytes before = store_encoding(bob_.store);
    const auto r = pqxdh_respond(bob_.identity, bob_.store, m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), error);
    EXPECT_EQ(store_encoding(bob_.store), before);
  }

  Party alice_;
  Party bob_;
  PrekeyBundle bundle_;
  InitMessage message_;
};

const std::string kDecryptFailed = "decryption failed (tampered, replayed, or wrong key)";

// The order is the point: a damaged copy is refused and leaves the one-time prekey in place, the
// good message then uses it up, and the same message is refused because the key is gone.
TEST_F(RespondTest, OneTimePrekeyIsUsedOnceAndOnlyOnSuccess) {
  expect_refused(
      [&] {
        InitMessage m = message_;
        m.sealed[3] ^= 1;
        return m;
      }(),
      kDecryptFailed);
  ASSERT_TRUE(pqxdh_respond(bob_.identity, bob_.store, message_));
  EXPECT_EQ(bob_.store.one_time_prekey(*message_.otk_id), nullptr);
  // A missing one-time prekey is reported with the same error as a missing signed one, but carries
  // the one-time id.
  expect_refused(message_, "unknown signed prekey id " + std::to_string(*message_.otk_id));
}

TEST_F(RespondTest, WithoutOneTimePrekeyARepeatOpensAndOnlyTheReplayTagStopsIt) {
  const InitMessage plain = initiate(bob_.publish(false));
  EXPECT_FALSE(plain.otk_id);
  ASSERT_TRUE(pqxdh_respond(bob_.identity, bob_.store, plain));
  // No one-time prekey was consumed by the first response, so the same bytes open a second time.
  ASSERT_TRUE(pqxdh_respond(bob_.identity, bob_.store, plain));
  // Callers record this tag after a success and ignore a message that has it.
  const Envelope delivered = unwrap(Envelope::to_padded_bytes(plain));
  EXPECT_EQ(init_replay_tag(std::get<InitMessage>(delivered.body)), init_replay_tag(plain));
  EXPECT_NE(init_replay_tag(plain), init_replay_tag(message_));
}

TEST_F(RespondTest, VersionComesFirstThenPrekeyIds) {
  for (const std::uint8_t version : {std::uint8_t{1}, std::uint8_t{3}}) {
    InitMessage m = message_;
    m.version = version;
    m.spk_id = 77;  // unknown too, but the version is looked at first
    expect_refused(m, "unsupported protocol version " + std::to_string(version));
  }
  InitMessage unknown_spk = message_;
  unknown_spk.spk_id = 77;
  expect_refused(unknown_spk, "unknown signed prekey id 77");
  InitMessage unknown_otk = message_;
  // The id after the one just published, which the store does not hold.
  unknown_otk.otk_id = *message_.otk_id + 1;
  expect_refused(unknown_otk, "unknown signed prekey id " + std::to_string(*unknown_otk.otk_id));
}

// The store keeps the current signed prekey and the one before it. A message made before a
// rotation therefore opens after one rotation, but after two its key is gone and the id is
// unknown.
TEST_F(RespondTest, OneRotationIsToleratedTwoAreNot) {
  const InitMessage old_plain = initiate(bob_.publish(false));
  bob_.store.rotate_signed_prekey(kNow + 1);
  // spk_id 1 is now the previous signed prekey; spk_id 2 is held as well,
  // so a message moved to it fails to open rather than to find a key.
  InitMessage moved = old_plain;
  moved.spk_id = 2;
  expect_refused(moved, kDecryptFailed);
  ASSERT_TRUE(pqxdh_respond(bob_.identity, bob_.store, old_plain));
  bob_.store.rotate_signed_prekey(kNow + 2);
  expect_refused(old_plain, "unknown signed prekey id 1");
}

TEST_F(RespondTest, TamperedPartsFailToOpen) {
  // change is a plain function pointer; the lambdas below convert to it because they capture
  // nothing.
  struct Case {
    const char* name;
    void (*change)(InitMessage&);
    std::string error;
  };
  // Ciphertexts of the wrong length and a small-order ek_pub have errors of their own. A changed
  // ct1 or ct2 of the right length does not: it ends in the same decryption failure as a changed
  // sealed part.
  const Case cases[] = {
      {"sealed", [](InitMessage& m) { m.sealed.back() ^= 1; }, kDecryptFailed},
      {"ct1", [](InitMessage& m) { m.ct1[100] ^= 1; }, kDecryptFailed},
      {"ct2", [](InitMessage& m) { m.ct2[100] ^= 1; }, kDecryptFailed},
      {"ek_pub", [](InitMessage& m) { m.ek_pub = x25519_public_key(Key32().view()); },
       kDecryptFailed},
      {"short ct1", [](InitMessage& m) { m.ct1.pop_back(); },
       "malformed input: kem ciphertext length"},
      {"short ct2", [](InitMessage& m) { m.ct2.pop_back(); },
       "malformed input: kem ciphertext length"},
      {"sealed cut to the tag", [](InitMessage& m) { m.sealed.resize(15); }, kDecryptFailed},
      {"small-order ek_pub", [](InitMessage& m) { m.ek_pub = {}; },
       "non-contributory Diffie-Hellman result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the good message, so changes do not add up.
    InitMessage m = message_;
    c.change(m);
    expect_refused(m, c.error);
  }
  // After all the refusals the untouched message still opens, so its one-time prekey survived
  // them.
  EXPECT_TRUE(pqxdh_respond(bob_.identity, bob_.store, message_));
}

// The responder learns the initiator from the sealed certificate, which
// must verify and which the session is bound to.
TEST_F(RespondTest, InitiatorCertificateIsCheckedAfterOpening) {
  Party mallory;
  // Damages Mallory's own certificate before she initiates. The message is otherwise properly
  // made, so it decrypts and the fault is found only in the certificate inside.
  mallory.identity.cert.sig.ed25519[0] ^= 1;
  auto forged = pqxdh_initiate(mallory.identity, bundle_, as_bytes("x"));
  ASSERT_TRUE(forged);  // the initiator does not check its own certificate
  // The store must be unchanged here too, so the one-time prekey may be removed only after the
  // certificate has been verified, not as soon as decryption works.
  expect_refused(forged->message, "signature verification failed");

  // A message for one account does not open with another account's keys,
  // even against the same prekeys.
  Party carol;
  // Carol's identity is paired with Bob's store, so the prekey ids are found and the failure comes
  // from the identity.
  const auto r = pqxdh_respond(carol.identity, bob_.store, message_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kDecryptFailed);
}

TEST(InitiateTest, RefusesBundlesThatDoNotVerifyOrCannotBeUsed) {
  Party alice;
  Party bob;
  PrekeyBundle signed_by_other = bob.publish(true);
  // The body is unchanged and still names Bob, but the signature comes from Alice's device keys.
  signed_by_other.sig =
      hybrid_sign(alice.identity.device_keys, bundle_context(), signed_by_other.body());
  auto r = pqxdh_initiate(alice.identity, signed_by_other, as_bytes("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "signature verification failed");

  // Correctly signed, but with a KEM key that is not 1184 bytes.
  PrekeyBundle short_kem = bob.publish(false);
  short_kem.spk_kem_pub.resize(100);
  // Signed again after the change, so that the signature holds and the refusal can come only from
  // the key length. The weak key below is signed again for the same reason.
  short_kem.sig = hybrid_sign(bob.identity.device_keys, bundle_context(), short_kem.body());
  ASSERT_TRUE(short_kem.verify());
  r = pqxdh_initiate(alice.identity, short_kem, as_bytes("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "malformed input: kem public key length");

  PrekeyBundle weak = bob.publish(false);
  weak.spk_pub = {};
  weak.sig = hybrid_sign(bob.identity.device_keys, bundle_context(), weak.body());
  r = pqxdh_initiate(alice.identity, weak, as_bytes("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "non-contributory Diffie-Hellman result");
}

// One extra byte makes the input too long. Removing three then leaves it two bytes short of the
// full record, so the decoder runs out of data and reports an encoding error instead.
TEST(InitPayloadTest, DecoderRefusesShortAndLongInput) {
  Party alice;
  const InitPayload payload{alice.identity.cert, alice.identity.inbox_key(), Bytes(5, 1),
                            Bytes(3, 2)};
  Bytes bytes = encode_record(payload);
  ASSERT_TRUE(InitPayload::from_bytes(bytes));
  bytes.push_back(0);
  EXPECT_EQ(InitPayload::from_bytes(bytes).error().message(), "malformed input: trailing bytes");
  bytes.resize(bytes.size() - 3);
  EXPECT_EQ(InitPayload::from_bytes(bytes).error().message(), "malformed input: encoding");
}

}  // namespace
}  // namespace qv
