#include "net/account_state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/fingerprint.hpp"
#include "net/account.hpp"
#include "tests/net/account_fixtures.hpp"

namespace qv::net {
namespace {

using test::bare_contact;
using test::full_state;
using test::message;
using test::new_state;
using test::plain;
using test::state_bytes;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The state's fields before `contacts`, written field by field.
Bytes head_bytes(const AccountState& s) {
  Writer w;
  s.identity.encode(w);
  s.prekeys.encode(w);
  w.text(s.name);
  w.text(s.mailbox);
  return plain(w.take_secret());
}

TEST(AccountStateTest, NewAccountEndsWithFiveEmptyFields) {
  const AccountState s = new_state("Ada", "https://mb.example");
  // contacts 00, seen_inits 00, invite 00, last_sync_day 00, pending first
  // contacts 00.
  EXPECT_EQ(state_bytes(s), concat({head_bytes(s), Bytes{0, 0, 0, 0, 0}}));
}

// Files written before the pending first contacts were kept end after
// last_sync_day; they open as before, with none pending.
TEST(AccountStateTest, AStateWithoutPendingFirstContactsStillOpens) {
  AccountState s = full_state();
  for (auto& entry : s.contacts) entry.second.pending_first_contact.reset();
  const Bytes current = state_bytes(s);
  ASSERT_EQ(current.back(), 0);  // no pending first contacts
  const Bytes older(current.begin(), current.end() - 1);

  auto back = decode_state(older);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->contacts.size(), s.contacts.size());
  for (const auto& entry : back->contacts) EXPECT_FALSE(entry.second.pending_first_contact);
  EXPECT_EQ(state_bytes(*back), current);
}

TEST(AccountStateTest, FullStateRoundTripsEveryField) {
  const AccountState s = full_state();
  const Bytes bytes = state_bytes(s);
  auto back = decode_state(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(state_bytes(*back), bytes);

  ASSERT_EQ(back->contacts.size(), 2u);
  for (const auto& [id, contact] : s.contacts) {
    const Contact& got = back->contacts.at(id);
    EXPECT_EQ(got.cert, contact.cert);
    EXPECT_EQ(got.name, contact.name);
    EXPECT_EQ(got.status, contact.status);
    EXPECT_EQ(got.verified, contact.verified);
    EXPECT_EQ(got.unread, contact.unread);
    EXPECT_EQ(got.messages, contact.messages);
    EXPECT_EQ(got.profile_sent, contact.profile_sent);
    EXPECT_EQ(got.bundle, contact.bundle);
    EXPECT_EQ(got.pending_first_contact.has_value(), contact.pending_first_contact.has_value());
    if (got.pending_first_contact && contact.pending_first_contact) {
      EXPECT_EQ(got.pending_first_contact->mailbox_id, contact.pending_first_contact->mailbox_id);
      EXPECT_EQ(encode_record(got.pending_first_contact->message),
                encode_record(contact.pending_first_contact->message));
    }
    EXPECT_EQ(got.ratchet.has_value(), contact.ratchet.has_value());
  }
  EXPECT_EQ(back->seen_inits, s.seen_inits);
  EXPECT_EQ(back->invite, s.invite);
  EXPECT_EQ(back->last_sync_day, s.last_sync_day);
  EXPECT_EQ(back->name, s.name);
  EXPECT_EQ(back->mailbox, s.mailbox);
}

TEST(AccountStateTest, InviteAndSyncDayHaveTheirByteForm) {
  AccountState s = new_state();
  PublishedInvite invite;
  invite.fingerprint_prefix.fill(0x11);
  invite.nonce.fill(0x22);
  invite.published_at = 300;  // varint ac 02
  s.invite = invite;
  s.last_sync_day = 20000;  // varint a0 9c 01
  Bytes tail = {0, 0, 1};
  tail.insert(tail.end(), 16, 0x11);
  tail.insert(tail.end(), 8, 0x22);
  tail.insert(tail.end(), {0xac, 0x02, 0xa0, 0x9c, 0x01, 0x00});
  EXPECT_EQ(state_bytes(s), concat({head_bytes(s), tail}));
}

TEST(AccountStateTest, StoredMessageHasItsByteForm) {
  const std::vector<std::pair<StoredMessage, Bytes>> cases = {
      {message(5, false, ""), {0x00, 0x00}},
      {message(5, true, "hi"), {0x01, 0x02, 'h', 'i'}},
  };
  for (const auto& [m, middle] : cases) {
    Writer ts;
    ts.u64(m.ts);
    const Bytes expected = concat({Bytes(16, 5), middle, plain(ts.take_secret())});
    EXPECT_EQ(encode_record(m), expected) << m.text;
  }
}

TEST(AccountStateTest, ContactsEncodeInIdOrderAndDecodeFromAnyOrder) {
  const Identity x = Identity::generate(test::kFixtureNow);
  const Identity y = Identity::generate(test::kFixtureNow);
  const bool x_low = contact_id(x.cert.identity) < contact_id(y.cert.identity);
  const Identity& low = x_low ? x : y;
  const Identity& high = x_low ? y : x;
  const std::string low_id = contact_id(low.cert.identity);
  const std::string high_id = contact_id(high.cert.identity);

  // Created high first; encoded low first all the same.
  AccountState s = new_state();
  s.contacts.emplace(high_id, bare_contact(high, "High"));
  s.contacts.emplace(low_id, bare_contact(low, "Low"));

  auto contact_entry = [](const std::string& id, const Contact& c) {
    Writer w;
    w.text(id);
    c.encode(w);
    return plain(w.take_secret());
  };
  const Bytes low_entry = contact_entry(low_id, s.contacts.at(low_id));
  const Bytes high_entry = contact_entry(high_id, s.contacts.at(high_id));
  const Bytes tail = {0, 0, 0, 0};
  EXPECT_EQ(state_bytes(s), concat({head_bytes(s), Bytes{2}, low_entry, high_entry, tail}));

  auto back = decode_state(concat({head_bytes(s), Bytes{2}, high_entry, low_entry, tail}));
  ASSERT_TRUE(back);
  EXPECT_EQ(state_bytes(*back), state_bytes(s));

  // A repeated id keeps the later contact.
  Contact renamed = bare_contact(low, "Later");
  const Bytes later_entry = contact_entry(low_id, renamed);
  auto repeated = decode_state(concat({head_bytes(s), Bytes{2}, low_entry, later_entry, tail}));
  ASSERT_TRUE(repeated);
  ASSERT_EQ(repeated->contacts.size(), 1u);
  EXPECT_EQ(repeated->contacts.at(low_id).name, "Later");
}

TEST(AccountStateTest, InvalidContactBytesFailTheWholeState) {
  // A contact without messages, bundle or ratchet: after its certificate and
  // name come status, verified, unread (00), the message count (00),
  // profile_sent, the bundle tag and the ratchet tag, one byte each.
  AccountState s = new_state();
  const Identity peer = Identity::generate(test::kFixtureNow);
  const std::string id = contact_id(peer.cert.identity);
  s.contacts.emplace(id, bare_contact(peer, "Peer"));
  const Bytes good = state_bytes(s);
  const std::size_t status_at =
      head_bytes(s).size() + 1 + 1 + id.size() + encode_record(peer.cert).size() + 1 + 4;

  struct Case {
    const char* what;
    std::size_t offset;
    std::uint8_t value;
    bool decodes;
  };
  // Status 80 00 is a longer form of 0: every later field then moves one
  // byte on, and the state ends where a file written before the pending
  // first contacts ends, which opens. (The file's seal keeps such bytes from
  // ever reaching the decoder.)
  const Case cases[] = {
      {"status Blocked", 0, 2, true},  {"status 3", 0, 3, false},
      {"status 0x80", 0, 0x80, true},  {"verified 2", 1, 2, false},
      {"profile_sent 2", 4, 2, false}, {"bundle tag 2", 5, 2, false},
      {"ratchet tag 2", 6, 2, false},
  };
  ASSERT_EQ(good[status_at], 0u);  // Accepted
  for (const Case& c : cases) {
    Bytes bad = good;
    bad[status_at + c.offset] = c.value;
    auto got = decode_state(bad);
    EXPECT_EQ(got.has_value(), c.decodes) << c.what;
    if (!got) {
      EXPECT_EQ(got.error().message(), "malformed input: encoding") << c.what;
    }
  }
}

TEST(AccountStateTest, DecodeIgnoresTrailingBytesButNotTruncation) {
  const AccountState s = full_state();
  Bytes bytes = state_bytes(s);
  Bytes longer = bytes;
  longer.insert(longer.end(), {0xff, 0x00, 0x13});
  auto extra = decode_state(longer);
  ASSERT_TRUE(extra);
  EXPECT_EQ(state_bytes(*extra), bytes);

  for (const std::size_t cut :
       {std::size_t{0}, std::size_t{1}, bytes.size() / 2, bytes.size() - 1}) {
    auto got = decode_state(ByteView(bytes).first(cut));
    ASSERT_FALSE(got) << cut;
    EXPECT_EQ(got.error(), CoreError::malformed("encoding")) << cut;
  }
}

// The sync's notes follow the day only when there are any: a state without
// them (every older file) reads with their defaults, and one with them
// reads them back, each tag's prekey id beside its tag.
TEST(AccountStateTest, SyncNotesFollowTheDayOnlyWhenThereAreAny) {
  AccountState s = full_state();
  const Bytes without = state_bytes(s);
  auto old = decode_state(without);
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->sync_notes.empty());

  ReplayTag tag{};
  tag.fill(0x42);  // one of the state's tags
  EXPECT_TRUE(s.insert_seen_init(tag, 7));
  s.sync_notes.last_sync_at = test::kFixtureNow;
  MailboxId mailbox{};
  mailbox.fill(3);
  s.sync_notes.unopened[{mailbox, 99}] = UnopenedCount{test::kFixtureNow - 60, 4};
  const Bytes with = state_bytes(s);
  EXPECT_EQ(Bytes(with.begin(), with.begin() + static_cast<std::ptrdiff_t>(without.size())),
            without);
  auto back = decode_state(with);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sync_notes, s.sync_notes);
  EXPECT_EQ(back->seen_inits, s.seen_inits);
}

// Every save writes the unopened counts, at every sync while a flood lasts,
// so they take a few bytes an item. A flood at the bound, counted over the
// junk rule's syncs, with ids that a server numbers in order (here among
// other mailboxes' items) or draws at random.
TEST(AccountStateTest, UnopenedCountsTakeFewBytesAnItem) {
  struct Case {
    const char* ids;
    bool numbered;
    std::size_t bytes_per_item;
  };
  for (const Case c : {Case{"numbered", true, 2}, Case{"random", false, 9}}) {
    AccountState s = new_state();
    s.sync_notes.last_sync_at = test::kFixtureNow;
    const std::size_t without = state_bytes(s).size();
    MailboxId mailbox{};
    mailbox.fill(3);
    std::mt19937_64 draw(7);
    for (std::size_t i = 0; i < kMaxUnopenedTracked; ++i) {
      const std::uint64_t id = c.numbered ? (std::uint64_t{1} << 53) + 3 * i : draw();
      const auto sync = static_cast<std::uint32_t>(i * kUnopenedRetrySyncs / kMaxUnopenedTracked);
      s.sync_notes.unopened[{mailbox, id}] =
          UnopenedCount{test::kFixtureNow + 600 * sync, kUnopenedRetrySyncs - sync};
    }
    const Bytes with = state_bytes(s);
    EXPECT_LE(with.size() - without, kMaxUnopenedTracked * c.bytes_per_item) << c.ids;
    auto back = decode_state(with);
    ASSERT_TRUE(back) << c.ids;
    EXPECT_EQ(back->sync_notes, s.sync_notes) << c.ids;
  }
}

// Counts written by an older program, inside the notes, still open; an
// older program reads the notes of a newer file without the counts, which
// follow them apart, and only counts again.
TEST(AccountStateTest, UnopenedCountsOpenFromTheOlderFormAndAreSkippedByIt) {
  AccountState s = full_state();
  const Bytes without = state_bytes(s);
  ReplayTag tag{};
  tag.fill(0x42);  // one of the state's tags
  s.insert_seen_init(tag, 7);
  s.sync_notes.last_sync_at = test::kFixtureNow;
  MailboxId mailbox{};
  mailbox.fill(3);
  const UnopenedCount count{test::kFixtureNow - 60, 4};

  Writer older;
  older.u64(s.sync_notes.last_sync_at);
  older.length(1);
  older.raw(mailbox);
  older.u64(99);
  older.u64(count.first_failed);
  older.u32(count.syncs);
  older.length(s.seen_inits.size());
  for (const ReplayTag& t : s.seen_inits) older.u32(t == tag ? 7 : 0);
  Writer older_tail;
  older_tail.bytes(older.take_public());
  const Bytes older_file = concat({without, plain(older_tail.take_secret())});
  auto opened = decode_state(older_file);
  ASSERT_TRUE(opened);
  s.sync_notes.unopened[{mailbox, 99}] = count;
  EXPECT_EQ(opened->sync_notes, s.sync_notes);

  // The newer file, cut after the notes, is what an older program reads.
  const Bytes newer = state_bytes(s);
  s.sync_notes.unopened.clear();
  const std::size_t notes_end = state_bytes(s).size();
  ASSERT_LT(notes_end, newer.size());
  auto read_by_older = decode_state(ByteView(newer).first(notes_end));
  ASSERT_TRUE(read_by_older);
  EXPECT_EQ(read_by_older->sync_notes, s.sync_notes);
}

// What the sync keeps for later comes back whole, also when there are no
// notes or counts before it; an older program reads the records before it
// and stops there, as it does before any bytes it does not know.
TEST(AccountStateTest, KeptItemsComeBackAndAreSkippedByAnOlderProgram) {
  AccountState s = full_state();
  ASSERT_TRUE(s.sync_notes.empty());
  const auto item = [](std::uint8_t mailbox, std::uint64_t id, std::size_t bytes) {
    KeptItem kept;
    kept.mailbox.fill(mailbox);
    kept.server_id = id;
    kept.first_failed = test::kFixtureNow - 60;
    kept.syncs = 2;
    kept.envelope.assign(bytes, mailbox);
    return kept;
  };
  s.kept.unopened_fixed = {item(1, 10, 300), item(1, 11, 0)};
  s.kept.unopened_days = {item(2, std::uint64_t{1} << 60, 70)};
  s.kept.waiting = {WaitingSender{std::string(kContactIdChars, 'c'), {item(1, 12, 900)}}};
  s.kept.unchecked = {item(1, 13, 40)};
  s.kept.unacknowledged[MailboxId{}] = {5, 9, 77};
  s.kept.last_day_unfinished = true;

  const Bytes newer = state_bytes(s);
  auto back = decode_state(newer);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kept, s.kept);
  EXPECT_EQ(back->sync_notes, s.sync_notes);

  Writer items;
  s.kept.encode(items);
  // The file writes the record in place after its length, told beforehand.
  EXPECT_EQ(items.size(), s.kept.encoded_size());
  Writer record;
  record.bytes(items.take_public());
  const std::size_t record_bytes = record.take_public().size();
  auto read_by_older = decode_state(ByteView(newer).first(newer.size() - record_bytes));
  ASSERT_TRUE(read_by_older);
  EXPECT_TRUE(read_by_older->kept.empty());
  EXPECT_EQ(read_by_older->sync_notes, s.sync_notes);
}

// A state whose kept record holds one item of every kind, for the tests of
// the record's form.
AccountState state_with_kept() {
  AccountState s = full_state();
  const auto item = [](std::uint8_t mailbox, std::uint64_t id) {
    KeptItem kept;
    kept.mailbox.fill(mailbox);
    kept.server_id = id;
    kept.envelope.assign(50, mailbox);
    return kept;
  };
  s.kept.unopened_fixed = {item(1, 10)};
  s.kept.unopened_days = {item(2, 20)};
  s.kept.waiting = {WaitingSender{std::string(kContactIdChars, 'a'), {item(1, 11), item(1, 12)}},
                    WaitingSender{std::string(kContactIdChars, '7'), {item(1, 13)}}};
  s.kept.unchecked = {item(1, 14)};
  MailboxId first{};
  first.fill(1);
  MailboxId second{};
  second.fill(2);
  s.kept.unacknowledged[first] = {3, 40, 500};
  s.kept.unacknowledged[second] = {6};
  s.kept.last_day_unfinished = true;
  return s;
}

// The kept record is read in the form that its writer makes: each waiting
// contact once, by its id of lower-case hexadecimal digits, with at least one
// item; unacknowledged ids ascending without repeats, in lists that hold
// some. What breaks it costs only what follows the fault: the account opens
// with what was read whole before it, and says that the rest is gone.
TEST(AccountStateTest, AKeptRecordOutOfItsFormKeepsWhatCameBeforeTheFault) {
  MailboxId second{};
  second.fill(2);
  const auto waiting_from = [](std::size_t kept_senders) {
    return [kept_senders](KeptItems& expected) {
      expected.waiting.resize(kept_senders);
      expected.unchecked.clear();
      expected.unacknowledged.clear();
      expected.last_day_unfinished = false;
    };
  };
  const auto acks_from_second = [second](KeptItems& expected) {
    expected.unacknowledged.erase(second);
    expected.last_day_unfinished = false;
  };
  struct Case {
    const char* what;
    std::function<void(KeptItems&)> damage;
    // What is left of the record that was written.
    std::function<void(KeptItems&)> left;
  };
  const std::vector<Case> cases = {
      {"an upper-case contact id",
       [](KeptItems& k) { k.waiting[1].contact = std::string(kContactIdChars, 'A'); },
       waiting_from(1)},
      {"a contact id a digit short",
       [](KeptItems& k) { k.waiting[1].contact.pop_back(); }, waiting_from(1)},
      {"a contact id of other letters",
       [](KeptItems& k) { k.waiting[1].contact.back() = 'g'; }, waiting_from(1)},
      {"the first sender's id in upper case",
       [](KeptItems& k) { k.waiting[0].contact[0] = 'F'; }, waiting_from(0)},
      {"the same contact twice",
       [](KeptItems& k) { k.waiting[1].contact = k.waiting[0].contact; }, waiting_from(1)},
      {"a waiting contact without items",
       [](KeptItems& k) { k.waiting[1].items.clear(); }, waiting_from(1)},
      {"ids out of order",
       [second](KeptItems& k) { k.unacknowledged[second] = {9, 6}; }, acks_from_second},
      {"an id twice",
       [second](KeptItems& k) { k.unacknowledged[second] = {6, 6}; }, acks_from_second},
      {"no ids", [second](KeptItems& k) { k.unacknowledged[second].clear(); }, acks_from_second},
  };
  for (const Case& c : cases) {
    AccountState s = state_with_kept();
    const KeptItems written = s.kept;
    c.damage(s.kept);
    auto back = decode_state(state_bytes(s));
    ASSERT_TRUE(back) << c.what;
    EXPECT_TRUE(back->kept_damaged) << c.what;
    KeptItems expected = written;
    c.left(expected);
    EXPECT_EQ(back->kept, expected) << c.what;
    // Everything before the record stays.
    EXPECT_EQ(back->contacts.size(), s.contacts.size()) << c.what;
    EXPECT_EQ(back->sync_notes, s.sync_notes) << c.what;
  }

  auto whole = decode_state(state_bytes(state_with_kept()));
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->kept_damaged);
  EXPECT_EQ(whole->kept, state_with_kept().kept);
}

// A later version may append fields to the kept record: they are skipped, and
// what this version knows of the record is read whole. A record cut short
// keeps what it holds whole.
TEST(AccountStateTest, AKeptRecordSkipsLaterFieldsAndKeepsWhatACutLeaves) {
  const AccountState s = state_with_kept();
  const Bytes file = state_bytes(s);
  Writer items;
  s.kept.encode(items);
  const Bytes record = items.take_public();
  Writer framed;
  framed.bytes(record);
  const std::size_t before_record = file.size() - framed.take_public().size();
  const auto with_record = [&](const Bytes& body) {
    Writer w;
    w.bytes(body);
    return concat({Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(before_record)),
                   w.take_public()});
  };

  auto later = decode_state(with_record(concat({record, Bytes{0x02, 0x07, 0x07}})));
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->kept_damaged);
  EXPECT_EQ(later->kept, s.kept);

  // Cut inside the second mailbox's ids (34 bytes) and the flag after them.
  auto cut = decode_state(with_record(Bytes(record.begin(), record.end() - 30)));
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->kept_damaged);
  KeptItems expected = s.kept;
  MailboxId second{};
  second.fill(2);
  expected.unacknowledged.erase(second);
  expected.last_day_unfinished = false;
  EXPECT_EQ(cut->kept, expected);
}

TEST(AccountStateTest, SeenInitCountsATagOnce) {
  AccountState s = new_state();
  ReplayTag tag{};
  tag.fill(9);
  EXPECT_FALSE(s.insert_seen_init(tag));
  EXPECT_TRUE(s.insert_seen_init(tag));
  EXPECT_EQ(s.seen_inits.size(), 1u);

  // A repeated tag in the file also counts once.
  Bytes bytes = head_bytes(s);
  bytes.insert(bytes.end(), {0, 2});
  bytes.insert(bytes.end(), 32, 9);
  bytes.insert(bytes.end(), 32, 9);
  bytes.insert(bytes.end(), {0, 0});
  auto back = decode_state(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->seen_inits, s.seen_inits);
}

TEST(AccountStateTest, AppendKeepsTheNewestFiveThousand) {
  const Identity peer = Identity::generate(test::kFixtureNow);
  Contact c = bare_contact(peer, "Peer");
  for (std::size_t i = 0; i < kMaxStoredMessages; ++i) {
    c.append_message(message(static_cast<std::uint8_t>(i), false, std::to_string(i)));
  }
  ASSERT_EQ(c.messages.size(), kMaxStoredMessages);
  EXPECT_EQ(c.messages.front().text, "0");

  c.append_message(message(1, true, "newest"));
  ASSERT_EQ(c.messages.size(), kMaxStoredMessages);
  EXPECT_EQ(c.messages.front().text, "1");
  EXPECT_EQ(c.messages.back().text, "newest");

  // The limit belongs to appending; a longer list read from a file stays.
  c.messages.push_back(message(2, false, "over"));
  AccountState s = new_state();
  s.contacts.emplace(contact_id(peer.cert.identity), std::move(c));
  auto back = decode_state(state_bytes(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->contacts.begin()->second.messages.size(), kMaxStoredMessages + 1);
}

TEST(AccountStateTest, ContactNamesAndIds) {
  const Identity peer = Identity::generate(test::kFixtureNow);
  const std::string id = contact_id(peer.cert.identity);
  ASSERT_EQ(id.size(), kContactIdChars);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(default_contact_name(id), "Contact " + id.substr(0, 8));
  const Contact c = bare_contact(peer, "P");
  EXPECT_EQ(short_id(c), short_fingerprint(peer.cert.identity));

  EXPECT_EQ(status_word(ContactStatus::Accepted), "Accepted");
  EXPECT_EQ(status_word(ContactStatus::Request), "Request");
  EXPECT_EQ(status_word(ContactStatus::Blocked), "Blocked");

  MessageId mid{};
  mid.fill(0xa5);
  const SyncEvent e = SyncEvent::message(id, mid);
  EXPECT_EQ(e.kind, SyncEvent::Kind::Message);
  std::string expected;
  for (std::size_t i = 0; i < kMessageIdBytes; ++i) expected += "a5";
  EXPECT_EQ(e.message_id, expected);
  EXPECT_EQ(SyncEvent::request(id), (SyncEvent{SyncEvent::Kind::Request, id, ""}));
}

}  // namespace
}  // namespace qv::net
