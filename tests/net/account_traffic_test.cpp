// Hostile traffic: junk and floods in the account's mailboxes, strangers who
// write and write, and a mailbox server whose replies cannot be trusted. The
// account must neither crash, nor damage its file, nor make contacts of
// anything but a valid first-contact message, nor stop receiving.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/bundle.hpp"
#include "core/content.hpp"
#include "core/day_keys.hpp"
#include "core/envelope.hpp"
#include "core/first_contact.hpp"
#include "core/ratchet.hpp"
#include "net/base64.hpp"
#include "tests/net/account_pair.hpp"

namespace qv::net {
namespace {

using test_support::random_bytes;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

enum class Junk : std::uint8_t { Garbage, FirstContact, RatchetMessage };

// Junk of one kind whose delivered bytes are exactly `size` long (a multiple
// of the envelope buckets for the two envelope kinds).
Bytes junk(Junk kind, std::size_t size, std::uint32_t spk_id) {
  if (kind == Junk::Garbage) return random_bytes(size);
  // Room for the suite and the body's fields in front of the padding.
  constexpr std::size_t kEnvelopeRoom = 64;
  if (kind == Junk::FirstContact) {
    InitMessage init;
    init.spk_id = spk_id;
    init.ct1 = random_bytes(kKemCiphertextBytes);
    init.ct2 = random_bytes(kKemCiphertextBytes);
    init.sealed = random_bytes(size - 2 * kKemCiphertextBytes - kEnvelopeRoom - 64);
    return Envelope::to_padded_bytes(init);
  }
  const EnvelopeMessage message{random_bytes(300), random_bytes(size - 300 - kEnvelopeRoom)};
  return Envelope::to_padded_bytes(message);
}

class AccountTrafficTest : public test_support::AccountPairTest {
 protected:
  AccountTrafficTest() : day_(test::kFixtureDay) {}

  MailboxId day_inbox_of(Party& party, std::uint64_t day) {
    return inbox_id(party->state.identity.blinded_inbox_key(day).public_key);
  }

  static std::uintmax_t file_size(const Party& party) {
    return std::filesystem::file_size(party.path);
  }

  // A newcomer who has begun a session on the party's published bundle and
  // sealed a text on it; the first contact that starts the session is the
  // test's to deliver.
  struct TextAhead {
    Identity newcomer;
    Initiated started;
    Content text;
  };

  // Puts the newcomer's text into the party's fixed inbox, ahead of its
  // first contact.
  TextAhead put_text_ahead(Party& party, std::string_view words) {
    EXPECT_TRUE(party->current_invite().has_value());
    const PrekeyBundle bundle = build_bundle(party->state.prekeys, party->state.identity,
                                             party->state.prekeys.spk_created, std::nullopt);
    Identity newcomer = Identity::generate(party->now());
    auto started = pqxdh_initiate(newcomer, bundle, Content::new_profile_name("Nia").to_bytes());
    if (!started) throw std::runtime_error("pqxdh_initiate: " + started.error().message());
    Content text = Content::new_text(std::string(words));
    auto sealed = ratchet_encrypt(started->ratchet, text.to_bytes());
    if (!sealed) throw std::runtime_error("ratchet_encrypt: " + sealed.error().message());
    server_.put_item(fixed_inbox_of(party),
                     Envelope::to_padded_bytes(EnvelopeMessage{sealed->header, sealed->body}));
    return TextAhead{std::move(newcomer), std::move(*started), std::move(text)};
  }

  const std::uint64_t day_;
};

// Anyone who holds the invite can fill the fixed inbox. Replies are read item
// by item, so the junk delays nothing: a real first contact and a real
// message arrive at the next sync, and everything leaves the server. Junk
// that can never open goes at once; junk that looks like a ratchet message
// is kept, as much of it as the bounds allow, until its retry bound has
// passed.
TEST_F(AccountTrafficTest, FloodOfJunkInTheFixedInboxStopsNothing) {
  Party a = make_party("Ann");
  Party b = make_party("Bob");
  Party c = make_party("Cid");
  const std::uint64_t start = day_ * kSecondsPerDay + kSecondsPerDay / 4;
  at(a, start);
  converse(a, c);
  const std::string ann = id_of(a);

  constexpr int kJunkItems = 500;
  const MailboxId inbox = fixed_inbox_of(a);
  std::size_t ratchet_shaped_bytes = 0;
  for (int i = 0; i < kJunkItems; ++i) {
    const auto kind = static_cast<Junk>(i % 3);
    const std::size_t size = i % 10 == 0 ? kMiB : 16 * kKiB;
    server_.put_item(inbox, junk(kind, size, a->state.prekeys.spk_id));
    if (kind == Junk::RatchetMessage) ratchet_shaped_bytes += size;
  }
  const std::string bob = id_of(b);
  ASSERT_EQ(introduce(b, a), ann);
  const StoredMessage first = send(b, ann, "first contact behind the junk");
  const StoredMessage from_cid = send(c, ann, "a message from a contact");

  // The contact's day mailbox is read before the fixed inbox. Some 80 MB
  // of junk may take a slow machine more than one sync's time on the
  // network; every sync reads on from where the last one stopped.
  std::vector<SyncEvent> events;
  for (int n = 0; n < kJunkItems && fixed_inbox_items(a) > 0; ++n) {
    at(a, start + static_cast<std::uint64_t>(n));
    std::ranges::move(sync(a), std::back_inserter(events));
  }
  EXPECT_EQ(events,
            (std::vector<SyncEvent>{SyncEvent::message(id_of(c), from_cid.id),
                                    SyncEvent::request(bob), SyncEvent::message(bob, first.id)}));
  EXPECT_EQ(fixed_inbox_items(a), 0U);
  const auto kept_bytes = [&a] {
    std::size_t bytes = 0;
    for (const KeptItem& item : a->state.kept.unopened_fixed) bytes += item.envelope.size();
    return bytes;
  };
  ASSERT_GT(ratchet_shaped_bytes, kMaxKeptUnopenedBytes);
  EXPECT_FALSE(a->state.kept.unopened_fixed.empty());
  EXPECT_LE(a->state.kept.unopened_fixed.size(), kMaxKeptUnopened);
  EXPECT_LE(kept_bytes(), kMaxKeptUnopenedBytes);
  EXPECT_TRUE(a->state.kept.unopened_days.empty());

  // Kept at every sync until enough syncs over enough time.
  for (std::uint32_t n = 2; n <= kUnopenedRetrySyncs; ++n) {
    at(a, start + n * 60);
    EXPECT_TRUE(sync(a).empty()) << n;
  }
  EXPECT_FALSE(a->state.kept.unopened_fixed.empty());
  // A day after the last of the syncs that kept some of it.
  at(a, start + kJunkItems + kUnopenedRetrySeconds);
  EXPECT_TRUE(sync(a).empty());
  EXPECT_TRUE(a->state.kept.unopened_fixed.empty());
  EXPECT_EQ(a->state.contacts.size(), 2U);

  // Receiving goes on as before.
  const StoredMessage later = send(b, ann, "later");
  EXPECT_EQ(sync(a), std::vector<SyncEvent>{SyncEvent::message(bob, later.id)});
  EXPECT_EQ(reopen(a).state.contacts.at(bob).messages.size(), 2U);
}

// One item larger than a whole reply may be: it can never be received, so it
// is acknowledged and dropped, and the messages around it arrive.
TEST_F(AccountTrafficTest, OneHugeItemInADayMailboxIsDroppedAndTheRestArrives) {
  Party a = make_party("Ann");
  Party b = make_party("Bob");
  converse(a, b);
  const std::string ann = id_of(a);
  const std::string bob = id_of(b);
  sync(a);

  const StoredMessage before = send(b, ann, "before");
  server_.put_item(day_inbox_of(a, day_), junk(Junk::RatchetMessage, 10 * kMiB, 0));
  const StoredMessage after = send(b, ann, "after");
  EXPECT_EQ(sync(a), (std::vector<SyncEvent>{SyncEvent::message(bob, before.id),
                                             SyncEvent::message(bob, after.id)}));
  EXPECT_EQ(server_.stored_items(day_inbox_of(a, day_)), 0U);
}

// One junk item larger than the whole bound of the kept unopened items is not
// kept, and takes none of the items before it along.
TEST_F(AccountTrafficTest, AnItemLargerThanTheKeptBoundIsNotKeptAndTheOthersStay) {
  Party a = make_party("Ann");
  const MailboxId inbox = fixed_inbox_of(a);
  for (int i = 0; i < 3; ++i) server_.put_item(inbox, junk(Junk::RatchetMessage, 16 * kKiB, 0));
  server_.put_item(inbox, junk(Junk::RatchetMessage, 19 * 64 * kKiB, 0));
  server_.put_item(inbox, junk(Junk::RatchetMessage, 16 * kKiB, 0));
  EXPECT_TRUE(sync(a).empty());
  EXPECT_EQ(fixed_inbox_items(a), 0U);
  ASSERT_EQ(a->state.kept.unopened_fixed.size(), 4U);
  for (const KeptItem& item : a->state.kept.unopened_fixed) {
    EXPECT_LT(item.envelope.size(), 16 * kKiB);
  }
}

// The server answers a fetch with whatever it likes. Nothing of it crashes
// the account, damages its file or makes a contact, and the next honest
// reply is received as usual.
TEST_F(AccountTrafficTest, HostileFetchRepliesCannotCrashCorruptOrAddContacts) {
  Party a = make_party("Ann");
  Party b = make_party("Bob");
  Party c = make_party("Cid");
  converse(a, b);
  const std::string ann = id_of(a);
  const std::string bob = id_of(b);
  sync(a);

  // An item that Ann has opened already, and one meant for another account.
  send(b, ann, "seen before");
  const Bytes seen_blob = [&] {
    const auto key = a->state.identity.blinded_inbox_key(day_);
    const MailboxClient peek(server_.base_url(), real_http_);
    auto items = peek.fetch(key);
    EXPECT_TRUE(items.has_value() && items->size() == 1U);
    return items && !items->empty() ? items->front().blob : Bytes();
  }();
  sync(a);
  const std::string cid = introduce(b, c);
  send(b, cid, "for Cid only");
  const Bytes other_blob = [&] {
    const MailboxClient peek(server_.base_url(), real_http_);
    auto items = peek.fetch(c->state.prekeys.fixed_inbox_signing_key());
    EXPECT_TRUE(items.has_value() && items->size() == 2U);
    return items && !items->empty() ? items->front().blob : Bytes();
  }();
  const auto item = [](std::uint64_t id, const Bytes& blob) {
    return R"({"id":)" + std::to_string(id) + R"(,"blob":")" + base64_encode(blob) + R"("})";
  };
  const std::string replay = item(1, seen_blob);
  const std::string foreign = item(2, other_blob);

  const std::string cases[] = {
      "",
      "garbage",
      "\x89PNG\r\n\x1a\n",
      R"({"items":)",
      R"({"items":[)" + replay + "," + foreign + "]}",
      R"({"items":[)" + replay + "," + replay + "]}",
      R"({"items":[)" + foreign + R"(,{"id":3,"blob":"not base64!"}]})",
      R"({"items":[{"id":4,"blob":")" + std::string(kItemBlobLimit + 4, 'A') + R"("}]})",
      R"({"items":[)" + replay + R"(,{"id":5}]} trailing)",
      R"({"items":[{"id":-6,"blob":""}]})",
      R"({"items":[{"id":7,"blob":{"nested":[1,2,3]}},)" + foreign + "]}",
      std::string(100000, '[') + std::string(100000, ']'),
      R"({"items":[{"id":8,"blob":")" + base64_encode(random_bytes(64 * kKiB)) + R"("}]})",
      R"({"items":[{"id":9,"blob":")" + base64_encode(random_bytes(3)) + R"("}],"items":[]})",
  };
  const std::vector<StoredMessage> reference = a->state.contacts.at(bob).messages;
  for (const std::string& reply : cases) {
    const std::string shown = reply.substr(0, 60);
    server_.fail_next(200, reply);
    static_cast<void>(a->sync());  // answered or failed, but still standing
    EXPECT_EQ(a->state.contacts.size(), 1U) << shown;
    EXPECT_EQ(a->state.contacts.at(bob).messages, reference) << shown;
    const Account on_disk = reopen(a);
    EXPECT_EQ(on_disk.state.contacts.size(), 1U) << shown;
  }

  const StoredMessage honest = send(b, ann, "still here");
  EXPECT_EQ(sync(a), std::vector<SyncEvent>{SyncEvent::message(bob, honest.id)});
}

// A reply that breaks off part-way: the items read before the break are
// applied and written instead of being lost with the rest of the reply.
TEST_F(AccountTrafficTest, AReplyThatBreaksOffKeepsTheItemsBeforeTheBreak) {
  Party a = make_party("Ann");
  Party b = make_party("Bob");
  converse(a, b);
  const std::string ann = id_of(a);
  const std::string bob = id_of(b);
  sync(a);

  const auto today = a->state.identity.blinded_inbox_key(day_);
  const MailboxClient peek(server_.base_url(), real_http_);
  const std::vector<std::string> breaks = {
      R"(,{"id":)",
      R"(,{"id":1,"blob":"QUJD)",
      "," + std::string(1000, '['),
      R"(]} and then some)",
  };
  for (const std::string& rest : breaks) {
    const StoredMessage sent = send(b, ann, "before the break");
    const auto items = peek.fetch(today);
    ASSERT_TRUE(items.has_value() && !items->empty());
    const FetchedItem& last = items->back();
    // Served in place of the first mailbox of a sync.
    server_.fail_next(200, R"({"items":[{"id":)" + std::to_string(last.id) + R"(,"blob":")" +
                               base64_encode(last.blob) + R"("})" + rest);
    const auto events = a->sync();
    ASSERT_TRUE(events.has_value()) << rest;
    EXPECT_EQ(*events, std::vector<SyncEvent>{SyncEvent::message(bob, sent.id)}) << rest;
    EXPECT_EQ(reopen(a).state.contacts.at(bob).messages.back().id, sent.id) << rest;
  }
}

// A reply that never ends: the HTTP client's time limit ends it; what it
// carried before is kept and answered, and the other mailboxes are read all
// the same.
TEST_F(AccountTrafficTest, AnEndlessReplyEndsAtTheTimeLimitAndKeepsWhatCame) {
  Party a = make_party("Ann");
  Party b = make_party("Bob");
  Party c = make_party("Cid");
  converse(a, b);
  const std::string ann = id_of(a);
  const std::string bob = id_of(b);
  const std::string cid = id_of(c);
  sync(a);
  net::HttpsTestHooks impatient = server_.client_hooks();
  // Long enough for the other requests of the sync on a busy machine, well
  // short of the server's own give-up on the endless reply.
  impatient.time_limit = std::chrono::seconds(8);
  a->client = MailboxClient(server_.base_url(), impatient);

  ASSERT_EQ(introduce(c, a), ann);
  const StoredMessage first = send(c, ann, "first contact in a reply without end");
  const StoredMessage daily = send(b, ann, "in today's mailbox");
  server_.stall_next_fetch();  // the first day mailbox's
  // The stall takes the sync's whole time on the network: the fixed inbox
  // is left to the next sync.
  EXPECT_EQ(sync(a), std::vector<SyncEvent>{SyncEvent::message(bob, daily.id)});
  EXPECT_EQ(sync(a), (std::vector<SyncEvent>{SyncEvent::request(cid),
                                             SyncEvent::message(cid, first.id)}));
  EXPECT_EQ(fixed_inbox_items(a), 0U);
  EXPECT_TRUE(sync(a).empty());
  EXPECT_EQ(reopen(a).state.contacts.size(), 2U);
}

// Strangers who are never answered: each may write first, but only so many
// wait as requests, each keeps little, and the file stays within the bound.
// Accepting one lifts the bounds for the messages that follow.
TEST_F(AccountTrafficTest, StrangersCannotGrowTheFileBeyondTheBounds) {
  Party a = make_party("Ann");
  ASSERT_TRUE(a->current_invite().has_value());
  const std::uintmax_t empty_file = file_size(a);
  const PrekeyBundle bundle =
      build_bundle(a->state.prekeys, a->state.identity, a->state.prekeys.spk_created, std::nullopt);
  const MailboxId inbox = fixed_inbox_of(a);
  const std::string long_text(700000, 'x');

  // Each stranger starts a session and sends one long text; the first also
  // sends many more and skips far ahead in its chain.
  constexpr std::size_t kStrangers = kMaxPendingRequests + 5;
  std::map<std::string, Ratchet> sessions;  // by the stranger's contact id
  for (std::size_t i = 0; i < kStrangers; ++i) {
    const Identity stranger = Identity::generate(a->now());
    auto started =
        pqxdh_initiate(stranger, bundle, Content::new_profile_name("Stranger").to_bytes());
    ASSERT_TRUE(started.has_value()) << started.error().message();
    server_.put_item(inbox, Envelope::to_padded_bytes(started->message));
    const auto put_text = [&](Ratchet& r, const std::string& text) {
      auto sealed = ratchet_encrypt(r, Content::new_text(text).to_bytes());
      ASSERT_TRUE(sealed.has_value());
      server_.put_item(inbox,
                       Envelope::to_padded_bytes(EnvelopeMessage{sealed->header, sealed->body}));
    };
    if (i == 0) {
      for (int n = 0; n < 900; ++n) static_cast<void>(ratchet_encrypt(started->ratchet, {}));
      for (std::size_t n = 0; n < kRequestMessageLimit + 5; ++n) {
        put_text(started->ratchet, std::to_string(n) + std::string(kRequestTextBytes + 100, 'y'));
      }
    }
    put_text(started->ratchet, long_text);
    sessions.emplace(contact_id(stranger.cert.identity), std::move(started->ratchet));
  }
  // A slow machine may need more than one sync's time on the network.
  for (std::size_t n = 0; n < kStrangers && fixed_inbox_items(a) > 0; ++n) sync(a);

  std::size_t requests = 0;
  for (const auto& [id, contact] : a->state.contacts) {
    ASSERT_EQ(contact.status, ContactStatus::Request);
    ++requests;
    EXPECT_LE(contact.messages.size(), kRequestMessageLimit);
    for (const StoredMessage& m : contact.messages) EXPECT_LE(m.text.size(), kRequestTextBytes);
    ASSERT_TRUE(contact.ratchet.has_value());
    EXPECT_LE(contact.ratchet->skipped_order.size(), kRequestSkippedKeys);
  }
  EXPECT_EQ(requests, kMaxPendingRequests);
  // The stated bound: about 120 KB for each waiting request.
  constexpr std::uintmax_t kPerRequestBytes = 120 * 1000;
  EXPECT_LE(file_size(a) - empty_file, kMaxPendingRequests * kPerRequestBytes);
  // The strangers turned away wait with the account for a place, each
  // within its own bound: a text longer than that does not wait.
  EXPECT_EQ(fixed_inbox_items(a), 0U);
  ASSERT_EQ(a->state.kept.waiting.size(), kStrangers - kMaxPendingRequests);
  for (const WaitingSender& sender : a->state.kept.waiting) {
    std::size_t bytes = 0;
    for (const KeptItem& item : sender.items) bytes += item.envelope.size();
    EXPECT_LE(bytes, kWaitingSenderBytes);
  }

  // Once accepted, a conversation keeps what comes in full.
  const std::string first = a->state.contacts.begin()->first;
  ASSERT_TRUE(a->accept(first).has_value());
  auto sealed = ratchet_encrypt(sessions.at(first), Content::new_text(long_text).to_bytes());
  ASSERT_TRUE(sealed.has_value());
  server_.put_item(inbox, Envelope::to_padded_bytes(EnvelopeMessage{sealed->header, sealed->body}));
  sync(a);
  EXPECT_EQ(a->state.contacts.at(first).messages.back().text, long_text);
}

// A first-contact message of a version this program does not know: nothing
// in it can be checked but the signed prekey id it names.
Bytes unchecked_first_contact(std::uint32_t spk_id) {
  InitMessage init;
  init.version = kInitVersion + 1;
  init.spk_id = spk_id;
  init.ct1 = random_bytes(kKemCiphertextBytes);
  init.ct2 = random_bytes(kKemCiphertextBytes);
  init.sealed = random_bytes(500);
  return Envelope::to_padded_bytes(init);
}

class WaitingNewcomerTest : public AccountTrafficTest {
 protected:
  // Ann with every request place taken by strangers; her published bundle.
  PrekeyBundle fill_requests(Party& a) {
    EXPECT_TRUE(a->current_invite().has_value());
    PrekeyBundle bundle = build_bundle(a->state.prekeys, a->state.identity,
                                       a->state.prekeys.spk_created, std::nullopt);
    for (std::size_t i = 0; i < kMaxPendingRequests; ++i) {
      auto started = pqxdh_initiate(Identity::generate(a->now()), bundle,
                                    Content::new_profile_name("Stranger").to_bytes());
      EXPECT_TRUE(started.has_value()) << started.error().message();
      if (started) server_.put_item(fixed_inbox_of(a), Envelope::to_padded_bytes(started->message));
    }
    EXPECT_EQ(sync(a).size(), kMaxPendingRequests);
    return bundle;
  }

  // Syncs spread over two days, more and longer than the junk rule's bound.
  void sync_for_two_days(Party& a, const std::function<void()>& after_each) {
    const std::uint64_t start = day_ * kSecondsPerDay + kSecondsPerDay / 4;
    for (std::uint64_t n = 0; n < 2 * kUnopenedRetrySyncs; ++n) {
      at(a, start + n * (kSecondsPerDay / kUnopenedRetrySyncs));
      EXPECT_TRUE(sync(a).empty()) << n;
      after_each();
    }
  }
};

// With every request place taken, a newcomer's first contact waits on the
// server, its one-time prekey unused, and the text sealed behind it waits
// with it, however long, until a place frees. First-contact messages that
// cannot be checked wait too, but in places of their own: there as many as
// may wait, ahead of the newcomer, they take none of its places.
TEST_F(WaitingNewcomerTest, ANewcomerWaitsWithItsTextForAFreePlace) {
  Party a = make_party("Ann");
  Party c = make_party("Cid");
  const std::string cid = id_of(c);
  fill_requests(a);
  for (std::size_t i = 0; i < kMaxWaitingFirstContacts; ++i) {
    server_.put_item(fixed_inbox_of(a), unchecked_first_contact(a->state.prekeys.spk_id));
  }
  const std::string ann = introduce(c, a);
  const StoredMessage hello = send(c, ann, "let me in");

  const std::size_t one_time = a->state.prekeys.one_time.size();
  ASSERT_EQ(fixed_inbox_items(a), kMaxWaitingFirstContacts + 2);
  sync_for_two_days(a, [&] {
    EXPECT_FALSE(a->state.contacts.contains(cid));
    EXPECT_EQ(a->state.prekeys.one_time.size(), one_time);
    EXPECT_EQ(fixed_inbox_items(a), 0U);
    ASSERT_EQ(a->state.kept.waiting.size(), 1U);
    EXPECT_EQ(a->state.kept.waiting.front().items.size(), 2U);
    EXPECT_EQ(a->state.kept.unchecked.size(), kMaxWaitingFirstContacts);
  });

  a.account.emplace(reopen(a));
  ASSERT_TRUE(a->block(a->state.contacts.begin()->first).has_value());
  EXPECT_EQ(sync(a),
            (std::vector<SyncEvent>{SyncEvent::request(cid), SyncEvent::message(cid, hello.id)}));
  EXPECT_EQ(a->state.contacts.at(cid).messages.back().text, "let me in");
  EXPECT_TRUE(a->state.kept.waiting.empty());
  EXPECT_EQ(a->state.kept.unchecked.size(), kMaxWaitingFirstContacts);
}

// Whoever holds the invite can make a first contact wait. What waits with
// it is only what its own session sealed, a request's worth at most: more of
// its texts, and junk beside them, go by the junk rule as usual.
TEST_F(WaitingNewcomerTest, AWaitingNewcomerKeepsOnlyARequestsWorthOfItsItems) {
  Party a = make_party("Ann");
  const PrekeyBundle bundle = fill_requests(a);
  const MailboxId inbox = fixed_inbox_of(a);
  auto started = pqxdh_initiate(Identity::generate(a->now()), bundle,
                                Content::new_profile_name("Newcomer").to_bytes());
  ASSERT_TRUE(started.has_value()) << started.error().message();
  server_.put_item(inbox, Envelope::to_padded_bytes(started->message));
  constexpr std::size_t kExtra = 5;
  for (std::size_t n = 0; n < kRequestMessageLimit + kExtra; ++n) {
    auto sealed =
        ratchet_encrypt(started->ratchet, Content::new_text(std::to_string(n)).to_bytes());
    ASSERT_TRUE(sealed.has_value());
    server_.put_item(inbox,
                     Envelope::to_padded_bytes(EnvelopeMessage{sealed->header, sealed->body}));
    server_.put_item(inbox, junk(Junk::RatchetMessage, 16 * kKiB, 0));
  }

  sync_for_two_days(a, [] {});
  EXPECT_EQ(fixed_inbox_items(a), 0U);
  ASSERT_EQ(a->state.kept.waiting.size(), 1U);
  EXPECT_EQ(a->state.kept.waiting.front().items.size(), 1 + kRequestMessageLimit);
  EXPECT_TRUE(a->state.kept.unopened_fixed.empty());

  // It keeps the newest of its texts, as a request with a free place does.
  ASSERT_TRUE(a->block(a->state.contacts.begin()->first).has_value());
  const std::vector<SyncEvent> events = sync(a);
  ASSERT_EQ(events.size(), 1 + kRequestMessageLimit);
  const std::string newcomer = events.front().contact;
  const std::vector<StoredMessage>& texts = a->state.contacts.at(newcomer).messages;
  ASSERT_EQ(texts.size(), kRequestMessageLimit);
  EXPECT_EQ(texts.front().text, std::to_string(kExtra));
  EXPECT_EQ(texts.back().text, std::to_string(kRequestMessageLimit + kExtra - 1));
  EXPECT_TRUE(a->state.kept.waiting.empty());
}

// A waiting place holds its bound in bytes, its first contact included: a
// first contact larger than a whole place takes none (and pushes nobody
// out), and a text larger than what the place leaves beside its first
// contact is not kept, while the texts before and after it are.
TEST_F(WaitingNewcomerTest, AWaitingPlaceHoldsItsBytesFirstContactIncluded) {
  Party a = make_party("Ann");
  const PrekeyBundle bundle = fill_requests(a);
  const MailboxId inbox = fixed_inbox_of(a);
  const auto first_contact = [&](const Identity& sender, const Content& content) {
    auto started = pqxdh_initiate(sender, bundle, content.to_bytes());
    if (!started) throw std::runtime_error(started.error().message());
    server_.put_item(inbox, Envelope::to_padded_bytes(started->message));
    return std::move(started->ratchet);
  };
  const Identity bulky = Identity::generate(a->now());
  static_cast<void>(first_contact(bulky, Content::new_text(std::string(200 * kKiB, 'b'))));
  const Identity newcomer = Identity::generate(a->now());
  Ratchet session = first_contact(newcomer, Content::new_profile_name("Newcomer"));
  const std::vector<std::string> texts = {"one", "two", std::string(140 * kKiB, 'x'), "three"};
  for (const std::string& text : texts) {
    auto sealed = ratchet_encrypt(session, Content::new_text(text).to_bytes());
    ASSERT_TRUE(sealed.has_value());
    server_.put_item(inbox,
                     Envelope::to_padded_bytes(EnvelopeMessage{sealed->header, sealed->body}));
  }

  sync_for_two_days(a, [] {});
  EXPECT_EQ(fixed_inbox_items(a), 0U);
  const std::string newcomer_id = contact_id(newcomer.cert.identity);
  ASSERT_EQ(a->state.kept.waiting.size(), 1U);
  const WaitingSender& place = a->state.kept.waiting.front();
  EXPECT_EQ(place.contact, newcomer_id);
  EXPECT_EQ(place.items.size(), 4U);
  std::size_t bytes = 0;
  for (const KeptItem& item : place.items) bytes += item.envelope.size();
  EXPECT_LE(bytes, kWaitingSenderBytes);

  ASSERT_TRUE(a->block(a->state.contacts.begin()->first).has_value());
  EXPECT_EQ(sync(a).size(), 4U);  // the request and its three texts
  std::vector<std::string> stored;
  for (const StoredMessage& m : a->state.contacts.at(newcomer_id).messages) {
    stored.emplace_back(m.text);
  }
  EXPECT_EQ(stored, (std::vector<std::string>{"one", "two", "three"}));
}

// One sender takes one waiting place, however many copies of its first
// contact it sends (each with a proof of work of its own): a real newcomer
// who writes next still waits for a place, and comes in with its text.
TEST_F(WaitingNewcomerTest, CopiesOfOneFirstContactTakeOnePlace) {
  Party a = make_party("Ann");
  Party c = make_party("Cid");
  const std::string cid = id_of(c);
  const PrekeyBundle bundle = fill_requests(a);
  const Identity copier = Identity::generate(a->now());
  auto started =
      pqxdh_initiate(copier, bundle, Content::new_profile_name("Copier").to_bytes());
  ASSERT_TRUE(started.has_value()) << started.error().message();
  for (std::size_t i = 0; i < kMaxWaitingFirstContacts; ++i) {
    server_.put_item(fixed_inbox_of(a), Envelope::to_padded_bytes(started->message));
  }
  const std::string ann = introduce(c, a);
  const StoredMessage hello = send(c, ann, "let me in");
  EXPECT_TRUE(sync(a).empty());
  EXPECT_EQ(fixed_inbox_items(a), 0U);
  EXPECT_EQ(reopen(a).state.kept.waiting.size(), 2U);

  // Two places free: the copier and Cid come in, in the order they came.
  a.account.emplace(reopen(a));
  ASSERT_TRUE(a->block(a->state.contacts.begin()->first).has_value());
  ASSERT_TRUE(a->block(std::next(a->state.contacts.begin())->first).has_value());
  const std::string copier_id = contact_id(copier.cert.identity);
  EXPECT_EQ(sync(a), (std::vector<SyncEvent>{SyncEvent::request(copier_id), SyncEvent::request(cid),
                                             SyncEvent::message(cid, hello.id)}));
  EXPECT_EQ(a->state.contacts.at(cid).messages.back().text, "let me in");
}

// A text that the server hands out before the first contact that starts its
// session is kept, and opens in the same sync once that first contact has.
TEST_F(AccountTrafficTest, ATextAheadOfItsFirstContactOpensInTheSameSync) {
  Party a = make_party("Ann");
  const TextAhead ahead = put_text_ahead(a, "before my first contact");
  server_.put_item(fixed_inbox_of(a), Envelope::to_padded_bytes(ahead.started.message));

  const std::string nia = contact_id(ahead.newcomer.cert.identity);
  EXPECT_EQ(sync(a), (std::vector<SyncEvent>{SyncEvent::request(nia),
                                             SyncEvent::message(nia, ahead.text.id)}));
  EXPECT_TRUE(a->state.kept.unopened_fixed.empty());
  EXPECT_EQ(reopen(a).state.contacts.at(nia).messages.back().text, "before my first contact");
}

// A text ahead of its first contact is kept while the account file cannot
// be written. The sync after that one finds the same text on the server,
// held already in memory only: it stays on the server until it is written,
// so a program that ends with the disk still failing loses nothing.
TEST_F(AccountTrafficTest, AKeptItemIsNotAcknowledgedBeforeItIsWritten) {
  Party a = make_party("Ann");
  const TextAhead ahead = put_text_ahead(a, "kept through a full disk");

  a->path = scratch_ / "gone" / "Ann.quorvantis";
  for (int attempt = 0; attempt < 2; ++attempt) {
    ASSERT_FALSE(a->sync().has_value()) << attempt;
    EXPECT_EQ(a->state.kept.unopened_fixed.size(), 1U) << attempt;
    EXPECT_EQ(fixed_inbox_items(a), 1U) << attempt;
  }

  // The program ends; the next run starts from the file and the server.
  Account restarted = reopen(a);
  a.account.emplace(std::move(restarted));
  server_.put_item(fixed_inbox_of(a), Envelope::to_padded_bytes(ahead.started.message));
  const std::string nia = contact_id(ahead.newcomer.cert.identity);
  EXPECT_EQ(sync(a), (std::vector<SyncEvent>{SyncEvent::request(nia),
                                             SyncEvent::message(nia, ahead.text.id)}));
  EXPECT_EQ(fixed_inbox_items(a), 0U);
  const Account again = reopen(a);
  ASSERT_EQ(again.state.contacts.at(nia).messages.size(), 1U);
  EXPECT_EQ(again.state.contacts.at(nia).messages.front().text, "kept through a full disk");
}

// A line that reaches no server: every request fails before it leaves.
class NoLine final : public HttpClient {
 public:
  HttpResult send(const HttpRequest&) const override {
    return std::unexpected(HttpFailure::before_sending("network is unreachable"));
  }
};

// A text ahead of its first contact is kept; then the line is down for two
// days while the program tries to sync again and again. Those syncs gave
// the first contact no chance to come, so they do not use up the text's
// time: once the line is back, both arrive.
TEST_F(AccountTrafficTest, SyncsThatReachNoServerDoNotUseUpAKeptItemsTime) {
  Party a = make_party("Ann");
  const TextAhead ahead = put_text_ahead(a, "sent before the line went down");
  EXPECT_TRUE(sync(a).empty());
  ASSERT_EQ(a->state.kept.unopened_fixed.size(), 1U);

  a->client = MailboxClient(server_.base_url(), std::make_shared<NoLine>());
  const std::uint64_t start = test::kFixtureNoon;
  for (std::uint64_t n = 1; n <= 2 * kUnopenedRetrySyncs; ++n) {
    at(a, start + n * (kSecondsPerDay / kUnopenedRetrySyncs));
    EXPECT_FALSE(a->sync().has_value()) << n;
  }

  a->client = MailboxClient(server_.base_url(), a.http);
  server_.put_item(fixed_inbox_of(a), Envelope::to_padded_bytes(ahead.started.message));
  at(a, start + 2 * kSecondsPerDay + 60);
  const std::string nia = contact_id(ahead.newcomer.cert.identity);
  EXPECT_EQ(sync(a), (std::vector<SyncEvent>{SyncEvent::request(nia),
                                             SyncEvent::message(nia, ahead.text.id)}));
  const Account again = reopen(a);
  ASSERT_EQ(again.state.contacts.at(nia).messages.size(), 1U);
  EXPECT_EQ(again.state.contacts.at(nia).messages.front().text, "sent before the line went down");
}

// A sealed header longer than any valid one opens for nobody: it is
// dropped at once instead of being tried against every stored key at every
// sync, while one of the largest valid length waits like any unopened item.
TEST_F(AccountTrafficTest, OverlongSealedHeaderIsDroppedBeforeAnyTrial) {
  Party a = make_party("Ann");
  Party b = make_party("Bob");
  converse(a, b);
  const MailboxId inbox = fixed_inbox_of(a);
  const EnvelopeMessage longest{random_bytes(kMaxSealedHeaderBytes), random_bytes(300)};
  const EnvelopeMessage overlong{random_bytes(kMaxSealedHeaderBytes + 1), random_bytes(300)};
  server_.put_item(inbox, Envelope::to_padded_bytes(longest));
  server_.put_item(inbox, Envelope::to_padded_bytes(overlong));

  EXPECT_TRUE(sync(a).empty());
  EXPECT_EQ(fixed_inbox_items(a), 0U);
  EXPECT_EQ(a->state.kept.unopened_fixed.size(), 1U);
  const auto refused = a->process_envelope(overlong);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kNoSessionText);
}

// A first-contact message made with the account's own keys (its own invite
// in its own hands): no contact, no session, nothing changed but the tag.
TEST_F(AccountTrafficTest, FirstContactFromTheAccountItselfIsDropped) {
  Party a = make_party("Ann");
  ASSERT_TRUE(a->current_invite().has_value());
  const PrekeyBundle own =
      build_bundle(a->state.prekeys, a->state.identity, a->state.prekeys.spk_created, std::nullopt);
  auto started = pqxdh_initiate(a->state.identity, own, Content::new_text("me").to_bytes());
  ASSERT_TRUE(started.has_value()) << started.error().message();
  server_.put_item(fixed_inbox_of(a), Envelope::to_padded_bytes(started->message));

  EXPECT_TRUE(sync(a).empty());
  EXPECT_TRUE(a->state.contacts.empty());
  EXPECT_EQ(fixed_inbox_items(a), 0U);
  EXPECT_TRUE(reopen(a).state.contacts.empty());
}

}  // namespace
}  // namespace qv::net
