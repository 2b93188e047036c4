#include "core/ratchet.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <set>
#include <string>

#include "core/day_keys.hpp"
#include "core/labels.hpp"
#include "core/padding.hpp"
#include "core/rng.hpp"

namespace qv {
namespace {

Bytes encoding(const Ratchet& r) {
  const SecretBytes e = encode_secret_record(r);
  return Bytes(e.begin(), e.end());
}

Ratchet reloaded(const Ratchet& r) {
  const SecretBytes e = encode_secret_record(r);
  auto back = take_record<Ratchet>(e);
  EXPECT_TRUE(back);
  EXPECT_TRUE(back->second.empty());
  return std::move(back->first);
}

Bytes as_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string as_text(const SecretBytes& b) { return std::string(b.begin(), b.end()); }

RatchetPublicKey x25519_public_of(const Key32& secret) {
  RatchetPublicKey pub{};
  crypto_scalarmult_base(pub.data(), secret.data());
  return pub;
}

Key32 random_key() {
  Key32 k;
  fill_random(k.span());
  return k;
}

// Both ends of one conversation, started as the first-contact agreement
// starts them: the initiator against the responder's signed prekey, with its
// device KEM pair kept for the confirmation; the responder holding the
// confirmation ciphertext to that device key and both inbox keys.
struct Pair {
  Ratchet alice;  // initiator
  Ratchet bob;    // responder
  InboxKey alice_inbox{};
  InboxKey bob_inbox{};
  InboxKey bob_fixed_inbox{};
};

Pair make_pair() {
  Pair p;
  const Key32 sk = random_key();
  const Key32 spk_secret = random_key();
  KemKeyPair spk_kem = kem_generate();
  const KemKeyPair alice_device = kem_generate();
  Bytes ad(kSessionAdBytes);
  fill_random(ad);
  fill_random(p.alice_inbox);
  fill_random(p.bob_inbox);
  fill_random(p.bob_fixed_inbox);

  auto alice = ratchet_init_sender(sk.view(), x25519_public_of(spk_secret), spk_kem.public_key, ad);
  EXPECT_TRUE(alice);
  p.alice = std::move(*alice);
  set_confirm_kem(p.alice, alice_device.copy());
  p.alice.peer_fixed_inbox = p.bob_fixed_inbox;

  p.bob = ratchet_init_receiver(sk.view(), spk_secret.view(), std::move(spk_kem), ad);
  auto confirm = kem_encapsulate(alice_device.public_key);
  EXPECT_TRUE(confirm);
  p.bob.confirm_ct = confirm->ciphertext;
  p.bob.confirm_secret = std::move(confirm->shared_secret);
  p.bob.announce_inbox_key = p.bob_inbox;
  p.bob.peer_inbox_key = p.alice_inbox;
  return p;
}

RatchetMessage send(Ratchet& r, std::string_view text) {
  auto m = ratchet_encrypt(r, as_bytes(text));
  EXPECT_TRUE(m) << m.error().message();
  return std::move(*m);
}

std::string receive(Ratchet& r, const RatchetMessage& m) {
  auto plain = ratchet_decrypt(r, m.header, m.body);
  EXPECT_TRUE(plain) << plain.error().message();
  return plain ? as_text(*plain) : std::string();
}

// The decryption fails with the given message and leaves every byte of the
// ratchet as it was.
void expect_refused(Ratchet& r, ByteView header, ByteView body, const std::string& error) {
  const Bytes before = encoding(r);
  const auto plain = ratchet_decrypt(r, header, body);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), error);
  EXPECT_EQ(encoding(r), before);
}

const std::string kDecryptFailed = "decryption failed (tampered, replayed, or wrong key)";

TEST(RatchetTest, TheTwoStartsMeetAndTheResponderWaits) {
  Pair p = make_pair();
  EXPECT_TRUE(*p.alice.hks == p.bob.nhkr);
  EXPECT_TRUE(p.alice.nhkr == p.bob.nhks);
  EXPECT_TRUE(p.alice.initiator);
  EXPECT_FALSE(p.bob.initiator);

  const Bytes before = encoding(p.bob);
  const auto refused = ratchet_encrypt(p.bob, as_bytes("too early"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "session cannot send yet (waiting for the peer's first message)");
  EXPECT_EQ(encoding(p.bob), before);
}

TEST(RatchetTest, FirstChainCountsAndKeys) {
  Pair p = make_pair();
  const Key32 first_cks = p.alice.cks->copy();
  const Key32 hks = p.alice.hks->copy();
  std::vector<RatchetMessage> sent;
  for (int i = 0; i < 3; ++i) sent.push_back(send(p.alice, "m" + std::to_string(i)));

  Key32 ck = first_cks.copy();
  for (std::uint32_t i = 0; i < 3; ++i) {
    const auto header = open_header(p.alice.ad, hks.view(), sent[i].header);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->n, i);
    EXPECT_EQ(header->pn, 0u);
    EXPECT_TRUE(header->confirm_ct.empty());
    EXPECT_FALSE(header->inbox_key);
    EXPECT_EQ(sent[i].header.size(), 2352u);
    ChainStep step = chain_step(ck.view());
    const auto body = open_body(p.alice.ad, step.message_key.view(), sent[i].header, sent[i].body);
    ASSERT_TRUE(body);
    EXPECT_EQ(as_text(*body), "m" + std::to_string(i));
    // Another message's key does not open it.
    ChainStep next = chain_step(step.next_chain_key.view());
    EXPECT_FALSE(open_body(p.alice.ad, next.message_key.view(), sent[i].header, sent[i].body));
    ck = std::move(step.next_chain_key);
  }
}

TEST(RatchetTest, ConversationConfirmsBothSidesWhenItShould) {
  Pair p = make_pair();
  EXPECT_EQ(receive(p.bob, send(p.alice, "hello")), "hello");
  EXPECT_TRUE(p.bob.received);
  EXPECT_FALSE(p.bob.pq_confirmed);

  const RatchetMessage reply = send(p.bob, "hi");
  EXPECT_EQ(reply.header.size(), 3473u);  // confirmation ciphertext and inbox key
  EXPECT_FALSE(p.alice.peer_inbox_key);
  EXPECT_EQ(receive(p.alice, reply), "hi");
  EXPECT_TRUE(p.alice.pq_confirmed);
  EXPECT_FALSE(p.alice.confirm_kem);
  EXPECT_FALSE(p.bob.pq_confirmed);
  EXPECT_EQ(p.alice.peer_inbox_key, p.bob_inbox);

  // The initiator's second chain completes the responder's side.
  EXPECT_EQ(receive(p.bob, send(p.alice, "second chain")), "second chain");
  EXPECT_TRUE(p.bob.pq_confirmed);
  EXPECT_TRUE(p.bob.confirm_ct.empty());
  const RatchetMessage plain_reply = send(p.bob, "no more confirmation");
  EXPECT_EQ(plain_reply.header.size(), 2352u);
  const auto header = open_header(p.bob.ad, p.alice.nhkr.view(), plain_reply.header);
  ASSERT_TRUE(header);
  EXPECT_TRUE(header->confirm_ct.empty());
  EXPECT_FALSE(header->inbox_key);
  EXPECT_EQ(receive(p.alice, plain_reply), "no more confirmation");

  // Many turns, with several messages per chain, in both directions.
  for (int turn = 0; turn < 12; ++turn) {
    Ratchet& from = (turn % 2 == 0) ? p.alice : p.bob;
    Ratchet& to = (turn % 2 == 0) ? p.bob : p.alice;
    for (int k = 0; k <= turn % 3; ++k) {
      const std::string text = "turn " + std::to_string(turn) + "." + std::to_string(k);
      EXPECT_EQ(receive(to, send(from, text)), text);
    }
  }
  EXPECT_TRUE(p.alice.pq_confirmed && p.bob.pq_confirmed);
  // A later header with another inbox key does not replace the known one.
  EXPECT_EQ(p.alice.peer_inbox_key, p.bob_inbox);
}

TEST(RatchetTest, BodySizesFollowThePaddingBuckets) {
  Pair p = make_pair();
  EXPECT_EQ(send(p.alice, "").body.size(), 272u);
  EXPECT_EQ(send(p.alice, std::string(255, 'x')).body.size(), 272u);
  EXPECT_EQ(send(p.alice, std::string(256, 'x')).body.size(), 1040u);
}

TEST(RatchetTest, PlaintextsKeepTheirOwnZerosAndEmptyComesBackEmpty) {
  Pair p = make_pair();
  const std::string zeros("A\0\0", 3);
  EXPECT_EQ(receive(p.bob, send(p.alice, zeros)), zeros);
  EXPECT_EQ(receive(p.bob, send(p.alice, "")), "");
}

TEST(RatchetTest, OutOfOrderMessagesOpenFromTheStore) {
  Pair p = make_pair();
  std::vector<RatchetMessage> sent;
  for (int i = 0; i < 5; ++i) sent.push_back(send(p.alice, "m" + std::to_string(i)));
  EXPECT_EQ(receive(p.bob, sent[4]), "m4");
  EXPECT_EQ(p.bob.skipped.size(), 4u);
  std::size_t left = 4;
  for (int i : {0, 3, 1, 2}) {
    EXPECT_EQ(receive(p.bob, sent[static_cast<std::size_t>(i)]), "m" + std::to_string(i));
    EXPECT_EQ(p.bob.skipped.size(), --left);
    EXPECT_EQ(p.bob.skipped_order.size(), left);
  }
  EXPECT_EQ(p.bob.nr, 5u);
}

TEST(RatchetTest, MessageOfThePreviousChainOpensAfterTheTurn) {
  Pair p = make_pair();
  EXPECT_EQ(receive(p.bob, send(p.alice, "a0")), "a0");
  EXPECT_EQ(receive(p.alice, send(p.bob, "b0")), "b0");
  const RatchetMessage late = send(p.alice, "a1 late");  // second chain, n 0
  EXPECT_EQ(receive(p.bob, send(p.alice, "a2")), "a2");  // stores a1's key
  // Both turn once more, so a1's chain is no longer bob's receiving chain.
  EXPECT_EQ(receive(p.alice, send(p.bob, "b1")), "b1");
  EXPECT_EQ(receive(p.bob, send(p.alice, "a3")), "a3");
  // "a1 late" was stored under the header key of a chain bob has left.
  ASSERT_FALSE(p.bob.skipped.empty());
  EXPECT_FALSE(open_header(p.bob.ad, p.bob.hkr->view(), late.header));
  EXPECT_EQ(receive(p.bob, late), "a1 late");
  EXPECT_TRUE(p.bob.skipped.empty());
}

TEST(RatchetTest, SkipBoundsInOneStep) {
  Pair p = make_pair();
  std::vector<RatchetMessage> sent;
  for (int i = 0; i <= 1001; ++i) sent.push_back(send(p.alice, "m" + std::to_string(i)));

  Ratchet exact = p.bob.clone();
  EXPECT_EQ(receive(exact, sent[1000]), "m1000");
  EXPECT_EQ(exact.skipped.size(), 1000u);

  expect_refused(p.bob, sent[1001].header, sent[1001].body, "too many skipped messages");

  // In the current chain as well: 1000 above nr passes, 1001 does not.
  EXPECT_EQ(receive(p.bob, sent[0]), "m0");
  Ratchet in_chain = p.bob.clone();
  EXPECT_EQ(receive(in_chain, sent[1001]), "m1001");
  std::vector<RatchetMessage> more;
  for (int i = 1002; i <= 2003; ++i) more.push_back(send(p.alice, "m" + std::to_string(i)));
  // nr is now 1002 in `in_chain`; message 2003 lies 1001 above it.
  expect_refused(in_chain, more.back().header, more.back().body, "too many skipped messages");
}

TEST(RatchetTest, StoreKeepsTheNewest2000) {
  Pair p = make_pair();
  std::vector<RatchetMessage> sent;
  for (int i = 0; i <= 2006; ++i) sent.push_back(send(p.alice, std::to_string(i)));
  EXPECT_EQ(receive(p.bob, sent[1000]), "1000");  // stores 0..999
  EXPECT_EQ(receive(p.bob, sent[2001]), "2001");  // stores 1001..2000
  EXPECT_EQ(p.bob.skipped.size(), 2000u);
  EXPECT_EQ(receive(p.bob, sent[2006]), "2006");  // stores 2002..2005, evicts 0..3
  EXPECT_EQ(p.bob.skipped.size(), 2000u);
  EXPECT_EQ(p.bob.skipped_order.size(), 2000u);
  EXPECT_EQ(p.bob.skipped_order.front().counter, 4u);
  for (std::size_t evicted = 0; evicted < 4; ++evicted) {
    expect_refused(p.bob, sent[evicted].header, sent[evicted].body, kDecryptFailed);
  }
  EXPECT_EQ(receive(p.bob, sent[4]), "4");
  EXPECT_EQ(receive(p.bob, sent[2005]), "2005");
}

TEST(RatchetTest, ReplaysAndOtherContactsMessagesChangeNothing) {
  Pair p = make_pair();
  const RatchetMessage first = send(p.alice, "once");
  EXPECT_EQ(receive(p.bob, first), "once");
  expect_refused(p.bob, first.header, first.body, kDecryptFailed);
  const RatchetMessage second = send(p.alice, "twice?");
  EXPECT_EQ(receive(p.bob, second), "twice?");
  expect_refused(p.bob, second.header, second.body, kDecryptFailed);

  Pair other = make_pair();
  const RatchetMessage foreign = send(other.alice, "not yours");
  expect_refused(p.bob, foreign.header, foreign.body, kDecryptFailed);
  EXPECT_EQ(receive(other.bob, foreign), "not yours");

  // Short and empty sealed headers.
  expect_refused(p.bob, Bytes(23, 1), first.body, kDecryptFailed);
  expect_refused(p.bob, {}, {}, kDecryptFailed);
}

// Every single changed byte of header or body, on a message that turns the
// ratchet and on one inside the current chain.
TEST(RatchetTest, AnyTamperedByteFailsAndChangesNothing) {
  Pair p = make_pair();
  const RatchetMessage turn = send(p.alice, "turning message");
  const RatchetMessage in_chain_source = send(p.alice, "in chain");
  for (const RatchetMessage* m : {&turn, &in_chain_source}) {
    for (std::size_t i = 0; i < m->header.size(); ++i) {
      Bytes header = m->header;
      header[i] ^= 0x01;
      expect_refused(p.bob, header, m->body, kDecryptFailed);
    }
    for (std::size_t i = 0; i < m->body.size(); ++i) {
      Bytes body = m->body;
      body[i] ^= 0x80;
      expect_refused(p.bob, m->header, body, kDecryptFailed);
    }
    Bytes cut = m->body;
    cut.pop_back();
    expect_refused(p.bob, m->header, cut, kDecryptFailed);
    EXPECT_EQ(receive(p.bob, *m), m == &turn ? "turning message" : "in chain");
  }
}

// A body sealed with the right key whose padded plaintext has no marker.
TEST(RatchetTest, BodyWithoutPaddingMarkerIsMalformed) {
  Pair p = make_pair();
  Ratchet sender_copy = p.alice.clone();
  const RatchetMessage real = send(p.alice, "x");
  ChainStep step = chain_step(sender_copy.cks->view());
  Bytes body_ad = p.alice.ad;
  body_ad.insert(body_ad.end(), real.header.begin(), real.header.end());
  const Bytes zeros(256, 0);
  const Bytes body =
      seal_with_label(step.message_key.view(), ascii(labels::kMessage), zeros, body_ad);
  expect_refused(p.bob, real.header, body, "malformed input: padding");
  EXPECT_EQ(receive(p.bob, real), "x");
}

// A header that opens under the next header key but carries a KEM
// ciphertext of the wrong length.
TEST(RatchetTest, TurnWithShortKemCiphertextChangesNothing) {
  Pair p = make_pair();
  RatchetHeader h;
  h.dh_pub = p.alice.dhs_pub;
  h.kem_pub = p.alice.kem.public_key;
  h.kem_ct = Bytes(1087, 0x55);
  const Bytes sealed = seal_random_nonce(p.alice.hks->view(), encode_record(h), p.alice.ad);
  expect_refused(p.bob, sealed, Bytes(272, 0), "malformed input: kem ciphertext length");

  h.kem_ct = p.alice.kem_ct;
  h.kem_pub = Bytes(1184, 0xFF);  // coefficients of 4095: not an ML-KEM key
  const Bytes sealed2 = seal_random_nonce(p.alice.hks->view(), encode_record(h), p.alice.ad);
  expect_refused(p.bob, sealed2, Bytes(272, 0), "malformed input: kem public key");

  // A header that opens but has bytes after its last field is not a header.
  Bytes trailing = encode_record(h);
  trailing.push_back(0);
  const Bytes sealed3 = seal_random_nonce(p.alice.hks->view(), trailing, p.alice.ad);
  expect_refused(p.bob, sealed3, Bytes(272, 0), kDecryptFailed);
}

TEST(RatchetTest, SenderStartRefusesBadPrekeys) {
  const Key32 sk = random_key();
  const KemKeyPair kem = kem_generate();
  const auto weak = ratchet_init_sender(sk.view(), RatchetPublicKey{}, kem.public_key, Bytes(96));
  ASSERT_FALSE(weak);
  EXPECT_EQ(weak.error().message(), "non-contributory Diffie-Hellman result");
  const Key32 spk = random_key();
  const auto short_kem =
      ratchet_init_sender(sk.view(), x25519_public_of(spk), Bytes(1183, 0), Bytes(96));
  ASSERT_FALSE(short_kem);
  EXPECT_EQ(short_kem.error().message(), "malformed input: kem public key length");
}

TEST(RatchetTest, PeerInboxAddress) {
  Pair p = make_pair();
  Ratchet none = p.alice.clone();
  none.peer_fixed_inbox.reset();
  const auto missing = peer_inbox_id(none, 20000);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "malformed input: no address for this peer yet");

  // Until the reply: the fixed inbox, the same on every day.
  EXPECT_EQ(peer_inbox_id(p.alice, 20000), peer_inbox_id(p.alice, 20001));
  EXPECT_EQ(*peer_inbox_id(p.alice, 1), inbox_id(p.bob_fixed_inbox));

  // Once the inbox key is known: a day mailbox, different every day.
  Ratchet& alice = p.alice;
  alice.peer_inbox_key = InboxKey{};
  // A usable key: the Ed25519 public key of a seed.
  std::array<std::uint8_t, 64> sk{};
  crypto_sign_keypair(alice.peer_inbox_key->data(), sk.data());
  const auto d1 = peer_inbox_id(alice, 20000);
  const auto d2 = peer_inbox_id(alice, 20001);
  ASSERT_TRUE(d1 && d2);
  EXPECT_NE(*d1, *d2);
  EXPECT_NE(*d1, inbox_id(p.bob_fixed_inbox));
}

TEST(RatchetTest, EncodingRoundTripsAndRefusesABadBoolean) {
  Pair p = make_pair();
  EXPECT_EQ(receive(p.bob, send(p.alice, "a")), "a");
  const RatchetMessage skipped_one = send(p.bob, "b0");
  EXPECT_EQ(receive(p.alice, send(p.bob, "b1")), "b1");
  for (const Ratchet* r : {&p.alice, &p.bob}) EXPECT_EQ(encoding(reloaded(*r)), encoding(*r));
  Ratchet alice = reloaded(p.alice);
  EXPECT_EQ(receive(alice, skipped_one), "b0");

  // A responder fresh from its start ends in: received, confirm_ct (empty),
  // confirm_secret (absent), confirm_kem (absent), pq_confirmed.
  const Key32 sk = random_key();
  const Ratchet fresh = ratchet_init_receiver(sk.view(), sk.view(), kem_generate(), Bytes(96));
  Bytes bytes = encoding(fresh);
  ASSERT_EQ(bytes[bytes.size() - 5], 0);
  bytes[bytes.size() - 5] = 2;
  EXPECT_EQ(take_record<Ratchet>(bytes).error(), DecodeFailure::InvalidBool);
}

// Two parties talk in random turns over a channel that reorders, duplicates
// and drops; every text that arrives arrives once and intact, every second
// copy is refused, and the state survives reloading at random points.
TEST(RatchetTest, RandomizedConversationOverABadChannel) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    Pair p = make_pair();
    struct InFlight {
      RatchetMessage message;
      std::string text;
      bool to_bob;
    };
    std::vector<InFlight> channel;
    std::set<std::string> delivered;
    int counter = 0;
    auto send_from = [&](bool from_alice) {
      Ratchet& r = from_alice ? p.alice : p.bob;
      if (!r.cks) return;  // bob before the first message
      const std::string text = (from_alice ? "a" : "b") + std::to_string(counter++);
      channel.push_back({send(r, text), text, from_alice});
    };
    send_from(true);
    for (int step = 0; step < 400; ++step) {
      const auto action = static_cast<unsigned>(rng() % 10);
      if (action < 2) {
        send_from(true);
      } else if (action < 4) {
        send_from(false);
      } else if (!channel.empty()) {
        const std::size_t i = rng() % channel.size();
        InFlight item = channel[i];
        const bool duplicate = action == 4;
        const bool drop = action == 5 && channel.size() > 3;
        if (!duplicate) channel.erase(channel.begin() + static_cast<std::ptrdiff_t>(i));
        if (drop) continue;
        Ratchet& to = item.to_bob ? p.bob : p.alice;
        const bool seen = delivered.count(item.text) > 0;
        const Bytes before = encoding(to);
        auto plain = ratchet_decrypt(to, item.message.header, item.message.body);
        if (seen) {
          ASSERT_FALSE(plain) << item.text;
          EXPECT_EQ(encoding(to), before);
        } else {
          ASSERT_TRUE(plain) << item.text << ": " << plain.error().message();
          EXPECT_EQ(as_text(*plain), item.text);
          delivered.insert(item.text);
        }
      }
      if (rng() % 17 == 0) p.alice = reloaded(p.alice);
      if (rng() % 17 == 0) p.bob = reloaded(p.bob);
    }
    // Whatever is still in flight arrives exactly once, duplicates refused.
    for (const auto& item : channel) {
      Ratchet& to = item.to_bob ? p.bob : p.alice;
      auto plain = ratchet_decrypt(to, item.message.header, item.message.body);
      EXPECT_EQ(plain.has_value(), delivered.insert(item.text).second) << item.text;
    }
    EXPECT_GT(delivered.size(), 50u);
  }
}

}  // namespace
}  // namespace qv
