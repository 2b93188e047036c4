#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/day_keys.hpp"
#include "core/envelope.hpp"
#include "core/fingerprint.hpp"
#include "core/hex.hpp"
#include "tests/net/account_pair.hpp"

namespace qv::net {
namespace {

using test_support::kAckPath;
using test_support::kFetchPath;
using test_support::kRefusedText;
using test_support::random_bytes;

// Counts the exchanges of an account and tells whether one is under way.
class WatchedHttp final : public HttpClient {
 public:
  explicit WatchedHttp(std::shared_ptr<const HttpClient> inner) : inner_(std::move(inner)) {}

  HttpResult send(const HttpRequest& request) const override {
    ++exchanges;
    busy = true;
    HttpResult reply = inner_->send(request);
    busy = false;
    return reply;
  }

  mutable std::atomic<std::size_t> exchanges{0};
  mutable std::atomic<bool> busy{false};

 private:
  std::shared_ptr<const HttpClient> inner_;
};

// A server that takes connections on loopback and never answers a byte.
class BlackHole {
 public:
  BlackHole() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    EXPECT_EQ(::bind(socket_, generic, length), 0);
    EXPECT_EQ(::listen(socket_, 64), 0);
    EXPECT_EQ(::getsockname(socket_, generic, &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~BlackHole() { ::close(socket_); }
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  int socket_;
  std::uint16_t port_ = 0;
};

// A hostile server of one's own: every fetch is answered with a great many
// items of empty blobs, streamed in pieces, and every acknowledgement with
// success, though nothing goes: the same items come again, or, when `fresh`,
// items of new ids without end. The fetches, the acknowledgements, the
// largest fetch read and the largest acknowledgement are noted.
class ManyEmptyItems final : public HttpClient {
 public:
  static constexpr std::size_t kItems = 300000;

  ManyEmptyItems(bool fresh, std::chrono::milliseconds limit) : fresh_(fresh), limit_(limit) {}

  std::chrono::milliseconds time_limit() const override { return limit_; }

  HttpResult send(const HttpRequest& request) const override {
    if (request.url.ends_with(kAckPath)) {
      ++acks;
      const auto ids = nlohmann::json::parse(request.body).at("ids").size();
      largest_ack = std::max<std::size_t>(largest_ack, ids);
      return HttpReply{200, {}};
    }
    ++fetches;
    const std::size_t first = fresh_ ? first_id_.fetch_add(kItems) : 0;
    std::string piece = R"({"items":[)";
    for (std::size_t i = 0; i < kItems; ++i) {
      piece += R"({"id":)" + std::to_string(first + i) + R"(,"blob":""})";
      piece += i + 1 < kItems ? "," : "]}";
      if (piece.size() < 16384 && i + 1 < kItems) continue;
      largest_fetch = std::max(largest_fetch.load(), i + 1);
      if (!request.on_success_body(ByteView(reinterpret_cast<const std::uint8_t*>(piece.data()),
                                            piece.size()))) {
        return std::unexpected(HttpFailure::in_reply(kReaderStoppedText));
      }
      piece.clear();
    }
    return HttpReply{200, {}};
  }

  mutable std::atomic<std::size_t> fetches{0};
  mutable std::atomic<std::size_t> acks{0};
  mutable std::atomic<std::size_t> largest_fetch{0};
  mutable std::atomic<std::size_t> largest_ack{0};

 private:
  const bool fresh_;
  const std::chrono::milliseconds limit_;
  mutable std::atomic<std::size_t> first_id_{0};
};

// The smallest padded envelope, and its length in a fetch reply.
constexpr std::size_t kPaddedItemBytes = 16384;
constexpr std::size_t kItemReplyBytes = (kPaddedItemBytes + 2) / 3 * 4 + 40;

class AccountSyncTest : public test_support::AccountPairTest {
 protected:
  AccountSyncTest() : day_(test::kFixtureDay) {}

  static void set_day(Party& party, std::uint64_t day) {
    at(party, day * kSecondsPerDay + kSecondsPerDay / 2);
  }

  // The ratchet-shaped items that the account keeps until they open or
  // their time is up.
  static std::size_t kept_unopened(Party& party) {
    return party->state.kept.unopened_fixed.size() + party->state.kept.unopened_days.size();
  }

  std::size_t day_items(Party& party, std::uint64_t day) {
    const auto key = blinded_public_key(party->state.identity.inbox_key(), day);
    EXPECT_TRUE(key.has_value());
    return server_.stored_items(inbox_id(*key));
  }

  // The public keys of the fetches received so far, in order, as hex.
  std::vector<std::string> fetched_keys() {
    std::vector<std::string> keys;
    for (const auto& request : server_.requests()) {
      if (request.path != kFetchPath) continue;
      keys.push_back(nlohmann::json::parse(request.body).at("public").get<std::string>());
    }
    return keys;
  }

  void deliver_raw(const MailboxId& id, const Bytes& bytes) {
    const MailboxClient raw(server_.base_url(), real_http_);
    const auto done = raw.deliver(id, bytes);
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  // Junk of the smallest padded size that is no envelope: dropped once read.
  void flood(const MailboxId& id, int items) {
    for (int i = 0; i < items; ++i) server_.put_item(id, random_bytes(kPaddedItemBytes));
  }

  // The fetches signed with `key` go over a line whose time limit is short:
  // it ends a reply that the server holds back.
  void impatient_line(Party& party, const ExpandedSigningKey& key) {
    HttpsTestHooks hooks = server_.client_hooks();
    // Ends a stalled reply; long enough for a handshake and the first part
    // of a reply on a busy machine.
    hooks.time_limit = std::chrono::seconds(10);
    party.http->fetch_over(key, std::make_shared<const HttpsClient>(hooks));
  }

  // Every save draws a new salt, so any save changes these bytes.
  static std::string file_bytes(const std::filesystem::path& path) {
    std::string bytes(std::filesystem::file_size(path), '\0');
    std::ifstream in(path, std::ios::binary);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  }

  const std::uint64_t day_;
};

TEST_F(AccountSyncTest, RequestAcceptAndManyTurnsBothWays) {
  Party a = make_party("Ann");
  Party b = make_party("Bob");
  const std::string ann = introduce(b, a);
  const std::string bob = id_of(b);

  const StoredMessage first = send(b, ann, "hello Ann  ");
  const auto events = sync(a);
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0], SyncEvent::request(bob));
  EXPECT_EQ(events[1], SyncEvent::message(bob, first.id));
  {
    const Contact& seen = a->state.contacts.at(bob);
    EXPECT_EQ(seen.status, ContactStatus::Request);
    EXPECT_EQ(seen.name, "Bob");  // the display name replaced the default at once
    EXPECT_EQ(seen.unread, 1U);
    ASSERT_EQ(seen.messages.size(), 1U);
    EXPECT_EQ(seen.messages[0], (StoredMessage{first.id, false, "hello Ann", first.ts}));
  }
  EXPECT_EQ(fixed_inbox_items(a), 0U);  // both items acknowledged

  // A request can be written to, and stays a request.
  const StoredMessage reply = send(a, bob, "hi Bob");
  EXPECT_EQ(a->state.contacts.at(bob).status, ContactStatus::Request);
  // The display name and the text, to Bob's mailbox of the day.
  EXPECT_EQ(day_items(b, day_), 2U);
  EXPECT_EQ(sync(b), std::vector<SyncEvent>{SyncEvent::message(ann, reply.id)});
  EXPECT_EQ(b->state.contacts.at(ann).name, "Ann");
  ASSERT_TRUE(a->accept(bob).has_value());

  for (int turn = 0; turn < 4; ++turn) {
    const std::string from_bob = "from Bob " + std::to_string(turn);
    const StoredMessage sent = send(b, ann, from_bob);
    EXPECT_EQ(day_items(a, day_), 1U) << turn;  // Ann announced her inbox key
    EXPECT_EQ(sync(a), std::vector<SyncEvent>{SyncEvent::message(bob, sent.id)}) << turn;
    EXPECT_EQ(a->state.contacts.at(bob).messages.back().text, from_bob);

    const std::string from_ann = "from Ann " + std::to_string(turn);
    const StoredMessage answered = send(a, bob, from_ann);
    EXPECT_EQ(sync(b), std::vector<SyncEvent>{SyncEvent::message(ann, answered.id)}) << turn;
    EXPECT_EQ(b->state.contacts.at(ann).messages.back().text, from_ann);
  }

  const Contact& seen = a->state.contacts.at(bob);
  EXPECT_EQ(seen.messages.size(), 10U);
  EXPECT_EQ(seen.unread, 5U);
  EXPECT_EQ(seen.status, ContactStatus::Accepted);
  EXPECT_TRUE(seen.ratchet->pq_confirmed);

  const Account again = reopen(a);
  EXPECT_EQ(again.state.contacts.at(bob).messages, seen.messages);
  EXPECT_EQ(again.state.last_sync_day, day_);
}

TEST_F(AccountSyncTest, FetchesNeighbouringDaysOnlyWhenTheDayChanged) {
  Party a = make_party("Ann");
  set_day(a, day_);
  const auto key_hex = [&](const ExpandedSigningKey& key) { return to_hex(key.public_key); };
  const std::vector<std::string> first_sync = {
      key_hex(a->state.identity.blinded_inbox_key(day_ - 1)),
      key_hex(a->state.identity.blinded_inbox_key(day_)),
      key_hex(a->state.identity.blinded_inbox_key(day_ + 1)),
      key_hex(a->state.prekeys.fixed_inbox_signing_key()),
  };

  EXPECT_TRUE(sync(a).empty());
  EXPECT_EQ(fetched_keys(), first_sync);
  EXPECT_TRUE(sync(a).empty());
  const std::vector<std::string> both = fetched_keys();
  ASSERT_EQ(both.size(), 6U);
  EXPECT_EQ(std::vector<std::string>(both.begin() + 4, both.end()),
            (std::vector<std::string>{first_sync[1], first_sync[3]}));
  EXPECT_EQ(server_.counters().acks, 0U);
  EXPECT_EQ(reopen(a).state.last_sync_day, day_);
}

TEST_F(AccountSyncTest, MessagesOfNeighbouringDaysArriveOnTheFirstSyncOfADay) {
  Party a = make_party("Ann");
  Party b = make_party("Bob");
  converse(a, b);
  const std::string ann = id_of(a);
  const std::string bob = id_of(b);
  set_day(a, day_);
  sync(a);

  // Bob's clock runs a day ahead: his message waits in tomorrow's mailbox,
  // which a second sync of the same day does not look at.
  set_day(b, day_ + 1);
  const StoredMessage early = send(b, ann, "from tomorrow");
  EXPECT_TRUE(sync(a).empty());
  EXPECT_EQ(day_items(a, day_ + 1), 1U);

  // Ann's new day: now it is the current day's mailbox, and Bob, still a day
  // ahead, writes to the one after.
  set_day(a, day_ + 1);
  set_day(b, day_ + 2);
  const StoredMessage ahead = send(b, ann, "from the day after");
  EXPECT_EQ(sync(a), (std::vector<SyncEvent>{SyncEvent::message(bob, early.id),
                                             SyncEvent::message(bob, ahead.id)}));

  // Bob's clock falls back behind Ann's: yesterday's mailbox.
  set_day(b, day_ + 1);
  const StoredMessage late = send(b, ann, "from yesterday");
  set_day(a, day_ + 2);
  EXPECT_EQ(sync(a), std::vector<SyncEvent>{SyncEvent::message(bob, late.id)});
  EXPECT_EQ(a->state.last_sync_day, day_ + 2);
}

// Away for the weekend: Friday's and Saturday's mailboxes are fetched at the
// first sync on Monday.
TEST_F(AccountSyncTest, MessagesOfTheWeekendArriveOnMonday) {
  Party a = make_party("Ann");
  Party b = make_party("Bob");
  converse(a, b);
  const std::string ann = id_of(a);
  const std::string bob = id_of(b);
  const std::uint64_t friday = day_;
  set_day(a, friday);
  sync(a);

  set_day(b, friday);
  const StoredMessage on_friday = send(b, ann, "Friday evening");
  set_day(b, friday + 1);
  const StoredMessage on_saturday = send(b, ann, "Saturday");
  set_day(b, friday + 3);
  const StoredMessage on_monday = send(b, ann, "Monday");

  set_day(a, friday + 3);
  EXPECT_EQ(sync(a), (std::vector<SyncEvent>{SyncEvent::message(bob, on_friday.id),
                                             SyncEvent::message(bob, on_saturday.id),
                                             SyncEvent::message(bob, on_monday.id)}));
  EXPECT_EQ(day_items(a, friday), 0U);
  EXPECT_EQ(day_items(a, friday + 1), 0U);
  EXPECT_EQ(reopen(a).state.last_sync_day, friday + 3);
}

// After a long absence sync looks back a bounded number of days: the days
// before today up to the bound, today and tomorrow, oldest first.
TEST_F(AccountSyncTest, CatchingUpLooksBackAtMostTheBoundedNumberOfDays) {
  Party a = make_party("Ann");
  const auto key_hex = [&](std::uint64_t day) {
    return to_hex(a->state.identity.blinded_inbox_key(day).public_key);
  };
  struct Case {
    std::uint64_t last_sync_day;
    std::vector<std::uint64_t> days;  // in fetch order, after the fixed inbox
  };
  set_day(a, day_);
  std::vector<std::uint64_t> month;
  for (std::uint64_t d = day_ - (kCatchUpDays - 1); d <= day_ + 1; ++d) month.push_back(d);
  const Case cases[] = {
      {day_, {day_}},
      {day_ - 1, {day_ - 1, day_, day_ + 1}},
      {day_ - 3, {day_ - 3, day_ - 2, day_ - 1, day_, day_ + 1}},
      {day_ - (kCatchUpDays - 1), month},
      {day_ - 400, month},
      {0, {day_ - 1, day_, day_ + 1}},  // never synced
      {day_ + 5, month},                // the clock went back
  };
  for (const Case& c : cases) {
    a->state.last_sync_day = c.last_sync_day;
    a->state.sync_notes.last_sync_at = a->now();
    const std::size_t before = fetched_keys().size();
    sync(a);
    const std::vector<std::string> all = fetched_keys();
    std::vector<std::string> expected;
    for (const std::uint64_t d : c.days) expected.push_back(key_hex(d));
    expected.push_back(to_hex(a->state.prekeys.fixed_inbox_signing_key().public_key));
    EXPECT_EQ(
        std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
        expected)
        << c.last_sync_day;
    EXPECT_EQ(a->state.last_sync_day, day_);
  }
}

// Just after midnight a sender whose clock runs behind still writes to
// yesterday's mailbox: it is read again until a sync has begun late enough
// in the day, across a restart too, and after that no more.
TEST_F(AccountSyncTest, ASenderBehindAtMidnightStillArrives) {
  Party a = make_party("Ann");
  Party b = make_party("Bob");
  converse(a, b);
  const std::string ann = id_of(a);
  const std::string bob = id_of(b);
  const std::uint64_t midnight = (day_ + 1) * kSecondsPerDay;
  at(a, midnight + 10);
  EXPECT_TRUE(sync(a).empty());

  // Bob's clock is a minute behind: after Ann's first sync of the day his
  // text goes to yesterday's mailbox.
  at(b, midnight - 50);
  const StoredMessage late = send(b, ann, "a minute late");
  at(a, midnight + 20);
  EXPECT_EQ(sync(a), std::vector<SyncEvent>{SyncEvent::message(bob, late.id)});

  at(b, midnight - 1);
  const StoredMessage later = send(b, ann, "just before his midnight");
  a.account.emplace(reopen(a));
  at(a, midnight + kLateSenderSeconds - 1);
  EXPECT_EQ(sync(a), std::vector<SyncEvent>{SyncEvent::message(bob, later.id)});

  // The first sync past the window reads yesterday's mailbox once more;
  // the next ones read the fixed inbox and today's.
  at(a, midnight + kLateSenderSeconds);
  std::size_t fetches = fetched_keys().size();
  EXPECT_TRUE(sync(a).empty());
  EXPECT_EQ(fetched_keys().size(), fetches + 3);
  fetches += 3;
  a.account.emplace(reopen(a));
  at(a, midnight + kLateSenderSeconds + 1);
  EXPECT_TRUE(sync(a).empty());
  EXPECT_EQ(fetched_keys().size(), fetches + 2);
}

// Junk shaped like ratchet messages in the fixed inbox of someone who
// closes the program every evening: the bound on unopened items holds across
// restarts, and no item is opened while an exchange is under way, so the
// time the junk takes never counts against the exchange's limit and a first
// contact behind it arrives. The junk stays on the server for a day, ahead
// of the first contact in every fetch, and is more than a megabyte of it.
TEST_F(AccountSyncTest, JunkGoesWhenTheProgramIsRestartedEveryDay) {
  Party a = make_party("Ann");
  Party c = make_party("Cid");
  const std::string cid = id_of(c);
  constexpr int kJunk = 60;
  for (int i = 0; i < kJunk; ++i) {
    const EnvelopeMessage junk{random_bytes(100), random_bytes(100)};
    server_.put_item(fixed_inbox_of(a), Envelope::to_padded_bytes(junk));
  }
  const std::string ann = introduce(c, a);
  const StoredMessage hello = send(c, ann, "behind the junk");

  const auto watched = std::make_shared<WatchedHttp>(a.http);
  std::size_t reads_during_exchanges = 0;
  std::vector<SyncEvent> events;
  constexpr int kSyncsPerDay = 3;  // fewer than the bound's count
  for (std::uint64_t day = day_; day < day_ + 3; ++day) {
    auto opened = Account::open(a.path, a.key.copy(), watched);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    a.account.emplace(std::move(*opened));
    for (int n = 0; n < kSyncsPerDay; ++n) {
      const std::uint64_t t =
          day * kSecondsPerDay + kSecondsPerDay / 2 + static_cast<std::uint64_t>(n);
      a->clock = [&watched, &reads_during_exchanges, t] {
        if (watched->busy) ++reads_during_exchanges;
        return t;
      };
      for (SyncEvent& event : sync(a)) events.push_back(std::move(event));
      // The first contact comes with the first sync, though the junk ahead
      // of it is still there.
      if (day == day_ && n == 0) {
        EXPECT_EQ(events, (std::vector<SyncEvent>{SyncEvent::request(cid),
                                                  SyncEvent::message(cid, hello.id)}));
      }
    }
  }
  EXPECT_EQ(events,
            (std::vector<SyncEvent>{SyncEvent::request(cid), SyncEvent::message(cid, hello.id)}));
  EXPECT_EQ(fixed_inbox_items(a), 0U);
  EXPECT_EQ(reads_during_exchanges, 0U);
}

// A clock a year ahead for one morning: junk counted then goes within the
// usual bound once the clock is right again, across restarts, and not a
// year later.
TEST_F(AccountSyncTest, JunkCountedUnderAClockAheadGoesOnceTheClockIsRight) {
  Party a = make_party("Ann");
  constexpr std::size_t kJunk = 3;
  for (std::size_t i = 0; i < kJunk; ++i) {
    const EnvelopeMessage junk{random_bytes(100), random_bytes(100)};
    server_.put_item(fixed_inbox_of(a), Envelope::to_padded_bytes(junk));
  }
  const std::uint64_t noon = day_ * kSecondsPerDay + kSecondsPerDay / 2;
  at(a, noon + 365 * kSecondsPerDay);
  EXPECT_TRUE(sync(a).empty());
  EXPECT_EQ(fixed_inbox_items(a), 0U);
  EXPECT_EQ(kept_unopened(a), kJunk);

  // The rest of the bound's syncs, one a day with the program restarted.
  for (std::uint64_t day = 0; day < 4; ++day) {
    EXPECT_EQ(kept_unopened(a), kJunk) << day;
    a.account.emplace(reopen(a));
    at(a, noon + day * kSecondsPerDay);
    EXPECT_TRUE(sync(a).empty());
  }
  EXPECT_EQ(kept_unopened(a), 0U);
}

// With the network gone (a server that takes the connection and never
// answers) after ten days away, the sync ends after the first exchange's
// time limit instead of waiting it out once for every mailbox, and the next
// sync catches up on the same days.
TEST_F(AccountSyncTest, ADeadServerEndsTheSyncAfterOneExchange) {
  Party a = make_party("Ann");
  set_day(a, day_);
  a->state.last_sync_day = day_ - 10;
  const BlackHole hole;
  HttpsTestHooks impatient = server_.client_hooks();
  impatient.time_limit = std::chrono::milliseconds(1000);
  const auto watched =
      std::make_shared<WatchedHttp>(std::make_shared<const HttpsClient>(impatient));
  a->client = MailboxClient(hole.base_url(), watched);

  const auto synced = a->sync();
  ASSERT_FALSE(synced.has_value());
  EXPECT_EQ(watched->exchanges, 1U);
  EXPECT_EQ(a->state.last_sync_day, day_ - 10);

  a->client = MailboxClient(server_.base_url(), real_http_);
  sync(a);
  EXPECT_EQ(fetched_keys().size(), 1U + 10U + 1U + 1U);
}

// Anyone holding the invite can fill the fixed inbox. On a line too slow
// for the whole flood, the reply breaks off or runs out of time in the
// middle: what came is dealt with, and the contact's message in the day
// mailbox arrives all the same.
TEST_F(AccountSyncTest, AFloodedFixedInboxDoesNotHideAContactsMessage) {
  struct Case {
    const char* name;
    bool stall;  // the line stalls until the time limit, or breaks off
  };
  const Case cases[] = {{"the reply stalls", true}, {"the reply breaks off", false}};
  constexpr int kJunk = 12;
  constexpr std::size_t kCarried = 4 * kItemReplyBytes + kItemReplyBytes / 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string round = std::to_string(&c - cases);
    Party a = make_party("Ann" + round);
    Party b = make_party("Bob" + round);
    converse(a, b);
    const std::string ann = id_of(a);
    const std::string bob = id_of(b);
    const MailboxId inbox = fixed_inbox_of(a);
    flood(inbox, kJunk);
    server_.cut_fetches(inbox, kCarried, c.stall);
    impatient_line(a, a->state.prekeys.fixed_inbox_signing_key());
    const StoredMessage hello = send(b, ann, "through the flood");
    EXPECT_EQ(sync(a), std::vector<SyncEvent>{SyncEvent::message(bob, hello.id)});
    EXPECT_EQ(reopen(a).state.contacts.at(bob).messages.back().text, "through the flood");
    // What came before the reply stopped was read and dropped.
    EXPECT_NEAR(static_cast<double>(fixed_inbox_items(a)), kJunk - 4.0, 1.0);
    server_.clear_faults();
    EXPECT_TRUE(sync(a).empty());
    EXPECT_EQ(fixed_inbox_items(a), 0U);
  }
}

// A contact writes to the fixed inbox until it learns the inbox key, and to
// the day mailboxes after that; one sync that finds both keeps the
// contact's order, though it reads the fixed inbox last.
TEST_F(AccountSyncTest, TextsOfTheFixedInboxComeBeforeTheSameContactsLaterOnes) {
  Party a = make_party("Ann");
  Party b = make_party("Bob");
  const std::string ann = introduce(b, a);
  const std::string bob = id_of(b);
  send(b, ann, "one");
  sync(a);
  send(a, bob, "hi Bob");
  // Bob has not read the answer that announces Ann's inbox key yet.
  send(b, ann, "two");
  EXPECT_EQ(fixed_inbox_items(a), 1U);
  sync(b);
  send(b, ann, "three");
  send(b, ann, "four");
  EXPECT_EQ(day_items(a, day_), 2U);

  EXPECT_EQ(sync(a).size(), 3U);
  const Account again = reopen(a);
  std::vector<std::string> texts;
  for (const StoredMessage& m : again.state.contacts.at(bob).messages) texts.emplace_back(m.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "hi Bob", "two", "three", "four"}));
}

// A contact fills one day mailbox so that its reply never ends in time; the
// others' messages arrive, what came before the stall is kept, and that day
// is read again by the next sync, tomorrow's included.
TEST_F(AccountSyncTest, AContactFloodingADayMailboxDoesNotHideTheOthers) {
  for (const std::int64_t flooded : {-1, 1}) {
    SCOPED_TRACE(flooded < 0 ? "yesterday's mailbox" : "tomorrow's mailbox");
    const std::string round = std::to_string(flooded);
    Party a = make_party("Ann" + round);
    Party b = make_party("Bob" + round);
    Party c = make_party("Cid" + round);
    converse(a, b);
    converse(a, c);
    const std::string ann = id_of(a);
    const std::string bob = id_of(b);
    const std::string cid = id_of(c);
    set_day(a, day_);
    sync(a);

    // The first sync of the next day reads yesterday's, today's and
    // tomorrow's mailboxes.
    const std::uint64_t today = day_ + 1;
    const auto flooded_day = static_cast<std::uint64_t>(static_cast<std::int64_t>(today) + flooded);
    set_day(b, flooded_day);
    const StoredMessage first = send(b, ann, "before the flood");
    const auto key = a->state.identity.blinded_inbox_key(flooded_day);
    flood(inbox_id(key.public_key), 12);
    server_.cut_fetches(inbox_id(key.public_key), kItemReplyBytes + kItemReplyBytes / 2, true);
    impatient_line(a, key);
    set_day(c, today);
    const StoredMessage other = send(c, ann, "from Cid");

    set_day(a, today);
    const auto events = sync(a);
    EXPECT_EQ(events.size(), 2U);
    EXPECT_NE(std::ranges::find(events, SyncEvent::message(bob, first.id)), events.end());
    EXPECT_NE(std::ranges::find(events, SyncEvent::message(cid, other.id)), events.end());
    EXPECT_EQ(reopen(a).state.contacts.at(cid).messages.back().text, "from Cid");
    EXPECT_EQ(day_items(a, flooded_day), 12U);

    // Later the same day, with the line well again.
    server_.clear_faults();
    const StoredMessage again = send(b, ann, "after the flood");
    at(a, today * kSecondsPerDay + kSecondsPerDay / 2 + 60);
    EXPECT_EQ(sync(a), std::vector<SyncEvent>{SyncEvent::message(bob, again.id)});
    EXPECT_EQ(day_items(a, flooded_day), 0U);
    EXPECT_EQ(a->state.last_sync_day, today);
  }
}

// A hostile server of one's own answers every fetch with a great many items
// of empty blobs. Each fetch holds a bounded number of them, and so does each
// acknowledgement; the rest waits for later syncs. A server that sends again
// what it was told to remove gets one more fetch of each mailbox and no
// acknowledgement of the repeats; one that sends new items without end
// costs the sync its time, and the days it did not read to their end are
// read again by the next sync.
TEST_F(AccountSyncTest, OneFetchHoldsABoundedNumberOfItems) {
  struct Case {
    const char* name;
    bool fresh;
    std::chrono::milliseconds limit;
  };
  const Case cases[] = {{"the same items again", false, kRequestTimeLimit},
                        {"new items without end", true, std::chrono::milliseconds(1500)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Party a = make_party(std::string("Ann") + (c.fresh ? "1" : "0"));
    set_day(a, day_);
    const auto hostile = std::make_shared<ManyEmptyItems>(c.fresh, c.limit);
    a->client = MailboxClient(server_.base_url(), hostile);
    const auto synced = a->sync();
    ASSERT_TRUE(synced.has_value()) << synced.error();
    EXPECT_TRUE(synced->empty());
    // A piece of the reply holds some 700 items.
    EXPECT_LT(hostile->largest_fetch, kMaxItemsPerFetch + 1000);
    EXPECT_EQ(hostile->largest_ack, kMaxItemsPerFetch);
    // A first sync: yesterday's, today's and tomorrow's mailboxes and the
    // fixed inbox.
    constexpr std::size_t kMailboxes = 4;
    if (c.fresh) {
      EXPECT_EQ(a->state.last_sync_day, day_ - 1);
      EXPECT_TRUE(a->state.kept.last_day_unfinished);
    } else {
      EXPECT_EQ(hostile->fetches, 2 * kMailboxes);
      EXPECT_EQ(hostile->acks, kMailboxes);
      EXPECT_EQ(a->state.last_sync_day, day_);
    }
  }
}

// A first-contact message is known by its replay tag for as long as its
// signed prekey is held, so a copy that comes again changes nothing; once
// the prekey has rotated out, the message cannot open any more and its tag
// goes too.
TEST_F(AccountSyncTest, ReplayTagsAreKeptWhileTheirSignedPrekeyIs) {
  Party a = make_party("Ann");
  Party b = make_party("Bob");
  const std::string ann = introduce(b, a);
  const std::string bob = id_of(b);
  send(b, ann, "hello");
  const MailboxClient peek(server_.base_url(), real_http_);
  const auto items = peek.fetch(a->state.prekeys.fixed_inbox_signing_key());
  ASSERT_TRUE(items.has_value());
  Bytes first_contact;
  for (const FetchedItem& item : *items) {
    const auto envelope = Envelope::from_padded(item.blob);
    if (envelope && std::holds_alternative<InitMessage>(envelope->body)) first_contact = item.blob;
  }
  ASSERT_FALSE(first_contact.empty());

  set_day(a, day_);
  EXPECT_EQ(sync(a).size(), 2U);
  ASSERT_EQ(a->state.seen_inits.size(), 1U);
  for (const std::uint64_t day : {day_ + 1, day_ + 15}) {
    server_.put_item(fixed_inbox_of(a), first_contact);
    set_day(a, day);
    EXPECT_TRUE(sync(a).empty()) << day;
    EXPECT_EQ(fixed_inbox_items(a), 0U) << day;
    EXPECT_EQ(reopen(a).state.seen_inits.size(), 1U) << day;
  }
  EXPECT_EQ(a->state.contacts.at(bob).messages.size(), 1U);

  set_day(a, day_ + 30);
  EXPECT_TRUE(sync(a).empty());
  EXPECT_TRUE(reopen(a).state.seen_inits.empty());
  server_.put_item(fixed_inbox_of(a), first_contact);
  EXPECT_TRUE(sync(a).empty());
  EXPECT_EQ(fixed_inbox_items(a), 0U);
  EXPECT_EQ(a->state.contacts.at(bob).messages.size(), 1U);
}

TEST_F(AccountSyncTest, ItemsThatCanNeverOpenAreDroppedAndUnopenedOnesStayForABoundedTime) {
  Party a = make_party("Ann");
  set_day(a, day_);
  const MailboxId inbox = fixed_inbox_of(a);

  const EnvelopeMessage stray{random_bytes(100), random_bytes(100)};
  Bytes other_suite = Envelope::to_padded_bytes(stray);
  other_suite[1] ^= 1;  // the suite, big-endian, opens the envelope
  InitMessage unknown_prekey;
  unknown_prekey.spk_id = 77;
  unknown_prekey.ct1 = random_bytes(kKemCiphertextBytes);
  unknown_prekey.ct2 = random_bytes(kKemCiphertextBytes);
  unknown_prekey.sealed = random_bytes(200);

  deliver_raw(inbox, random_bytes(300));
  deliver_raw(inbox, other_suite);
  deliver_raw(inbox, Envelope::to_padded_bytes(stray));
  deliver_raw(inbox, Envelope::to_padded_bytes(unknown_prekey));
  ASSERT_EQ(fixed_inbox_items(a), 4U);

  // A first-contact message names prekeys that only ever go away: one that
  // does not open now never will. A ratchet message may still find its
  // session, so the account keeps it. All four leave the server.
  EXPECT_TRUE(sync(a).empty());
  EXPECT_EQ(fixed_inbox_items(a), 0U);
  EXPECT_EQ(kept_unopened(a), 1U);
  EXPECT_EQ(server_.counters().acks, 1U);
  EXPECT_TRUE(a->state.seen_inits.empty());

  // It is tried again at every sync until it has failed at enough syncs
  // spread over enough time, whichever comes last.
  for (std::uint32_t n = 2; n <= kUnopenedRetrySyncs; ++n) {
    EXPECT_TRUE(sync(a).empty());
    EXPECT_EQ(reopen(a).state.kept.unopened_fixed.size(), 1U) << n;
  }
  at(a, (day_ + 1) * kSecondsPerDay - 1);
  EXPECT_TRUE(sync(a).empty());
  EXPECT_EQ(kept_unopened(a), 1U);
  at(a, day_ * kSecondsPerDay + kSecondsPerDay / 2 + kUnopenedRetrySeconds);
  EXPECT_TRUE(sync(a).empty());
  EXPECT_EQ(kept_unopened(a), 0U);
  EXPECT_TRUE(a->state.contacts.empty());
}

// A mailbox that cannot be read is fetched again by the next sync, while
// the others are read, applied and acknowledged as usual.
TEST_F(AccountSyncTest, AMailboxThatCannotBeReadDoesNotStopTheOthers) {
  Party a = make_party("Ann");
  Party b = make_party("Bob");
  converse(a, b);
  const std::string ann = id_of(a);
  const std::string bob = id_of(b);
  set_day(a, day_);
  set_day(b, day_);

  // The fixed inbox fails: today's mailbox is read all the same, and what
  // it brought is answered. With nothing to tell, nothing is: the server
  // answered, so the line works.
  const StoredMessage today = send(b, ann, "today");
  a.http->refuse(std::string(kFetchPath), 1);  // today, fixed inbox
  EXPECT_EQ(sync(a), std::vector<SyncEvent>{SyncEvent::message(bob, today.id)});
  EXPECT_EQ(day_items(a, day_), 0U);
  EXPECT_EQ(reopen(a).state.contacts.at(bob).messages.back().text, "today");
  a.http->refuse(std::string(kFetchPath), 1);
  EXPECT_TRUE(sync(a).empty());

  // Yesterday's mailbox fails on the first sync of a new day: what the
  // others brought is answered, and yesterday is looked at again next time.
  set_day(b, day_);
  const StoredMessage late = send(b, ann, "late");
  set_day(b, day_ + 1);
  const StoredMessage next = send(b, ann, "next day");
  set_day(a, day_ + 1);
  a.http->refuse(std::string(kFetchPath), 0);  // yesterday
  EXPECT_EQ(sync(a), std::vector<SyncEvent>{SyncEvent::message(bob, next.id)});
  EXPECT_EQ(a->state.last_sync_day, day_);
  EXPECT_EQ(day_items(a, day_), 1U);
  EXPECT_EQ(sync(a), std::vector<SyncEvent>{SyncEvent::message(bob, late.id)});
  EXPECT_EQ(a->state.last_sync_day, day_ + 1);
  EXPECT_EQ(reopen(a).state.contacts.at(bob).messages.size(), 5U);
}

// What a mailbox's items brought is written before they are acknowledged:
// when the save fails they stay on the server, and a program that ends
// before the next save finds them there again.
TEST_F(AccountSyncTest, ItemsAreAcknowledgedOnlyOnceWhatTheyBroughtIsSaved) {
  Party a = make_party("Ann");
  Party b = make_party("Bob");
  const std::string ann = introduce(b, a);
  const std::string bob = id_of(b);
  const StoredMessage hello = send(b, ann, "hello");
  const std::string storage_error = "storage error: ";

  const std::filesystem::path home = a->path;
  a->path = scratch_ / "gone" / "Ann.quorvantis";
  const auto synced = a->sync();
  ASSERT_FALSE(synced.has_value());
  EXPECT_TRUE(synced.error().starts_with(storage_error)) << synced.error();
  EXPECT_EQ(fixed_inbox_items(a), 2U);
  EXPECT_EQ(a->state.contacts.at(bob).messages.size(), 1U);
  EXPECT_EQ(server_.counters().acks, 0U);

  // The program ends here; the next run starts from the file and the server.
  Account restarted = reopen(a);
  EXPECT_TRUE(restarted.state.contacts.empty());
  a.account.emplace(std::move(restarted));
  EXPECT_EQ(sync(a),
            (std::vector<SyncEvent>{SyncEvent::request(bob), SyncEvent::message(bob, hello.id)}));
  EXPECT_EQ(fixed_inbox_items(a), 0U);
  EXPECT_EQ(reopen(a).state.contacts.at(bob).messages.size(), 1U);
  EXPECT_EQ(a->path, home);
}

// The acknowledgement fails after the save: the news is answered, and the
// items that come back are recognised without a second copy.
TEST_F(AccountSyncTest, FailedAcknowledgementLeavesTheItemsForTheNextSync) {
  Party a = make_party("Ann");
  Party b = make_party("Bob");
  const std::string ann = introduce(b, a);
  const std::string bob = id_of(b);
  const StoredMessage hello = send(b, ann, "hello");

  a.http->refuse(std::string(kAckPath), 0);
  EXPECT_EQ(sync(a),
            (std::vector<SyncEvent>{SyncEvent::request(bob), SyncEvent::message(bob, hello.id)}));
  EXPECT_EQ(fixed_inbox_items(a), 2U);
  EXPECT_EQ(reopen(a).state.contacts.at(bob).messages.size(), 1U);

  // The account noted both as applied: when they come again they are only
  // acknowledged, and the text, which never opens again, is not kept as
  // junk either.
  EXPECT_TRUE(sync(a).empty());
  EXPECT_EQ(fixed_inbox_items(a), 0U);
  EXPECT_EQ(kept_unopened(a), 0U);
  EXPECT_TRUE(a->state.kept.unacknowledged.empty());
  EXPECT_EQ(a->state.contacts.size(), 1U);
  EXPECT_EQ(a->state.contacts.at(bob).messages.size(), 1U);
  EXPECT_EQ(a->state.contacts.at(bob).unread, 1U);
}

// Answers every request with a refusal, before it reaches any server.
class RefusingHttp final : public HttpClient {
 public:
  HttpResult send(const HttpRequest&) const override { return HttpReply{503, {}}; }
};

// A server that never takes an acknowledgement makes the account keep ids in
// every mailbox it reads: all of them together stay within their bounds,
// and the mailbox that failed last keeps its own, the others' lowest going.
TEST_F(AccountSyncTest, IdsOfFailedAcknowledgementsStayWithinTheirBounds) {
  Party a = make_party("Ann");
  Party b = make_party("Bob");
  converse(a, b);
  const std::string ann = id_of(a);
  const MailboxId fixed = fixed_inbox_of(a);
  std::vector<std::uint64_t>& earlier = a->state.kept.unacknowledged[fixed];
  for (std::uint64_t id = 1; id <= kMaxUnacknowledgedIds; ++id) earlier.push_back(id);
  // The fixed inbox cannot be read, so its ids stay as they are.
  a.http->fetch_over(a->state.prekeys.fixed_inbox_signing_key(),
                     std::make_shared<const RefusingHttp>());

  send(b, ann, "unacknowledged");
  a.http->refuse(std::string(kAckPath), 0);
  EXPECT_EQ(sync(a).size(), 1U);
  const auto& lists = a->state.kept.unacknowledged;
  const MailboxId today = inbox_id(a->state.identity.blinded_inbox_key(day_).public_key);
  ASSERT_TRUE(lists.contains(today));
  EXPECT_EQ(lists.at(today).size(), 1U);
  ASSERT_TRUE(lists.contains(fixed));
  EXPECT_EQ(lists.at(fixed).size(), kMaxUnacknowledgedIds - 1);
  EXPECT_EQ(lists.at(fixed).front(), 2U);
}

TEST_F(AccountSyncTest, RepeatedTextIsDroppedAndTheOldestMessageGoes) {
  Party a = make_party("Ann");
  Party b = make_party("Bob");
  converse(a, b);
  const std::string ann = id_of(a);
  const std::string bob = id_of(b);
  ASSERT_TRUE(a->accept(bob).has_value());
  Contact& seen = a->state.contacts.at(bob);
  seen.messages.assign(kMaxStoredMessages, StoredMessage{});
  seen.messages.front().text = "oldest";
  seen.unread = 7;

  // The same content record sealed twice: two different envelopes.
  const Content content = Content::new_text("once");
  for (int copy = 0; copy < 2; ++copy) {
    auto items = b->seal_outgoing(ann, content);
    ASSERT_TRUE(items.has_value()) << items.error();
    for (const OutgoingItem& item : *items) {
      const auto done =
          b->client.deliver(item.mailbox_id, Envelope::to_padded_bytes(item.envelope));
      ASSERT_TRUE(done.has_value()) << done.error();
    }
  }

  EXPECT_EQ(sync(a), std::vector<SyncEvent>{SyncEvent::message(bob, content.id)});
  EXPECT_EQ(day_items(a, day_), 0U);  // the copy is acknowledged too
  EXPECT_EQ(seen.unread, 8U);
  ASSERT_EQ(seen.messages.size(), kMaxStoredMessages);
  EXPECT_EQ(seen.messages.back().text, "once");
  EXPECT_NE(seen.messages.front().text, "oldest");
}

// A request keeps its newest texts only. A stranger's text beyond them that
// was written before all of them is not held: it tells of nothing and counts
// for nothing. One written after them pushes the oldest out, and the count
// of unread texts stays within those held.
TEST_F(AccountSyncTest, ARequestCountsOnlyTheTextsItHolds) {
  struct Case {
    const char* name;
    std::int64_t written;  // milliseconds from the texts held
    bool held;
  };
  const Case cases[] = {{"written before the others", -3'600'000, false},
                        {"written after the others", 60'000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string round = std::to_string(&c - cases);
    Party a = make_party("Ann" + round);
    Party b = make_party("Bob" + round);
    const std::string ann = introduce(b, a);
    const std::string bob = id_of(b);
    for (std::size_t i = 0; i < kRequestMessageLimit; ++i) {
      send(b, ann, "text " + std::to_string(i));
    }
    sync(a);
    const Contact& request = a->state.contacts.at(bob);
    ASSERT_EQ(request.status, ContactStatus::Request);
    ASSERT_EQ(request.messages.size(), kRequestMessageLimit);
    ASSERT_EQ(request.unread, kRequestMessageLimit);

    Content content = Content::new_text("one more");
    content.ts_ms = static_cast<std::uint64_t>(
        static_cast<std::int64_t>(request.messages.back().ts) + c.written);
    auto items = b->seal_outgoing(ann, content);
    ASSERT_TRUE(items.has_value()) << items.error();
    for (const OutgoingItem& item : *items) {
      const auto done =
          b->client.deliver(item.mailbox_id, Envelope::to_padded_bytes(item.envelope));
      ASSERT_TRUE(done.has_value()) << done.error();
    }
    const std::vector<SyncEvent> events = sync(a);
    EXPECT_EQ(events, c.held ? std::vector<SyncEvent>{SyncEvent::message(bob, content.id)}
                             : std::vector<SyncEvent>{});
    const Account again = reopen(a);
    const Contact& after = again.state.contacts.at(bob);
    ASSERT_EQ(after.messages.size(), kRequestMessageLimit);
    const std::string newest = "text " + std::to_string(kRequestMessageLimit - 1);
    EXPECT_EQ(after.messages.back().text, c.held ? "one more" : newest);
    EXPECT_EQ(after.unread, kRequestMessageLimit);
  }
}

TEST_F(AccountSyncTest, FirstContactFromABlockedContactChangesNothing) {
  Party a = make_party("Ann");
  Party b = make_party("Bob");
  const std::string ann = introduce(b, a);
  const std::string bob = id_of(b);
  send(b, ann, "hello");
  sync(a);
  ASSERT_TRUE(a->block(bob).has_value());

  // Bob starts over from Ann's invite.
  introduce(b, a);
  b->state.contacts.at(ann).ratchet.reset();
  send(b, ann, "hello again");

  const std::size_t one_time = a->state.prekeys.one_time.size();
  const std::size_t tags = a->state.seen_inits.size();
  EXPECT_TRUE(sync(a).empty());
  const Contact& blocked = a->state.contacts.at(bob);
  EXPECT_EQ(blocked.status, ContactStatus::Blocked);
  EXPECT_FALSE(blocked.ratchet.has_value());
  EXPECT_EQ(blocked.messages.size(), 1U);
  EXPECT_EQ(a->state.seen_inits.size(), tags + 1);
  EXPECT_EQ(a->state.prekeys.one_time.size(), one_time - 1);
  // The first-contact message is acknowledged; the text opens for no one.
  EXPECT_EQ(fixed_inbox_items(a), 0U);
  EXPECT_EQ(kept_unopened(a), 1U);
}

TEST_F(AccountSyncTest, NewFirstContactReplacesSessionAndCertificateButNotAGivenName) {
  Party a = make_party("Ann");
  Party b = make_party("Bob");
  converse(a, b);
  const std::string ann = id_of(a);
  const std::string bob = id_of(b);
  Contact& seen = a->state.contacts.at(bob);
  ASSERT_TRUE(a->rename(bob, "Robert").has_value());
  ASSERT_TRUE(a->set_verified(bob, true).has_value());
  seen.cert.created += 1;  // as if Bob's device had changed

  introduce(b, a);
  b->state.contacts.at(ann).ratchet.reset();
  const StoredMessage restart = send(b, ann, "new start");
  EXPECT_EQ(sync(a), std::vector<SyncEvent>{SyncEvent::message(bob, restart.id)});
  EXPECT_EQ(seen.cert, b->state.identity.cert);
  EXPECT_FALSE(seen.verified);
  EXPECT_EQ(seen.name, "Robert");
  EXPECT_FALSE(seen.profile_sent);

  // The new session carries Ann's name again, then the text.
  const StoredMessage answer = send(a, bob, "welcome back");
  EXPECT_EQ(sync(b), std::vector<SyncEvent>{SyncEvent::message(ann, answer.id)});
}

TEST_F(AccountSyncTest, SimultaneousFirstContactsSettleOnOneSession) {
  Party a = make_party("Ann");
  Party b = make_party("Bob");
  const std::string bob = introduce(a, b);
  const std::string ann = introduce(b, a);
  send(a, bob, "Ann first");
  send(b, ann, "Bob first");
  sync(a);
  sync(b);

  // The smaller fingerprint keeps the session it started; the other side
  // took it over as responder.
  const bool ann_smaller =
      fingerprint(a->state.identity.cert.identity) < fingerprint(b->state.identity.cert.identity);
  EXPECT_EQ(a->state.contacts.at(bob).ratchet->initiator, ann_smaller);
  EXPECT_EQ(b->state.contacts.at(ann).ratchet->initiator, !ann_smaller);

  // The names travel in both first-contact messages.
  EXPECT_EQ(a->state.contacts.at(bob).name, "Bob");
  EXPECT_EQ(b->state.contacts.at(ann).name, "Ann");
  ASSERT_TRUE(a->accept(bob).has_value());

  for (int turn = 0; turn < 2; ++turn) {
    const StoredMessage to_bob = send(a, bob, "to Bob " + std::to_string(turn));
    EXPECT_EQ(sync(b), std::vector<SyncEvent>{SyncEvent::message(ann, to_bob.id)}) << turn;
    const StoredMessage to_ann = send(b, ann, "to Ann " + std::to_string(turn));
    EXPECT_EQ(sync(a), std::vector<SyncEvent>{SyncEvent::message(bob, to_ann.id)}) << turn;
  }
}

TEST_F(AccountSyncTest, FailedSaveIsAnsweredAndKeepsTheItemsOnTheServer) {
  Party a = make_party("Ann");
  Party b = make_party("Bob");
  const std::string ann = introduce(b, a);
  const std::string bob = id_of(b);
  const std::string storage_error = "storage error: ";

  // A send saves its sending state before anything leaves: when that save
  // fails, nothing is delivered.
  b->path = scratch_ / "gone" / "Bob.quorvantis";
  const auto sent = b->send(ann, "hello");
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().starts_with(storage_error)) << sent.error();
  EXPECT_EQ(fixed_inbox_items(a), 0U);
  EXPECT_TRUE(b->state.contacts.at(ann).messages.empty());
  b->path = b.path;
  ASSERT_TRUE(b->send(ann, "hello").has_value());
  EXPECT_EQ(fixed_inbox_items(a), 2U);

  a->path = scratch_ / "gone" / "Ann.quorvantis";
  const auto synced = a->sync();
  ASSERT_FALSE(synced.has_value());
  EXPECT_TRUE(synced.error().starts_with(storage_error)) << synced.error();
  // Nothing was written, so nothing was acknowledged.
  EXPECT_EQ(fixed_inbox_items(a), 2U);
  EXPECT_EQ(a->state.contacts.at(bob).messages.size(), 1U);
  EXPECT_EQ(a->state.last_sync_day, 0U);
}

TEST_F(AccountSyncTest, RotatesTheSignedPrekeyWhenDueAndPublishesNothing) {
  Party a = make_party("Ann");
  ASSERT_TRUE(a->current_invite().has_value());
  const std::size_t publications = server_.counters().publications;
  const std::uint32_t first = a->state.prekeys.spk_id;

  set_day(a, day_ + 13);
  sync(a);
  EXPECT_EQ(a->state.prekeys.spk_id, first);

  set_day(a, day_ + 15);
  sync(a);
  EXPECT_NE(a->state.prekeys.spk_id, first);
  ASSERT_TRUE(a->state.prekeys.previous.has_value());
  EXPECT_EQ(a->state.prekeys.previous->id, first);
  EXPECT_EQ(reopen(a).state.prekeys.spk_id, a->state.prekeys.spk_id);
  EXPECT_EQ(server_.counters().publications, publications);
}

// A sync that finds nothing new leaves the account file alone: it holds that
// state already. Every change is written all the same, whatever made it: the
// sync (what it applied or kept, a kept item's count, the day and the time
// of the sync where the next syncs need them, a rotation, the ids of a
// failed acknowledgement) or an operation that left its change unsaved.
TEST_F(AccountSyncTest, ASyncThatChangesNothingWritesNothing) {
  Party a = make_party("Ann");
  Party b = make_party("Bob");
  Party c = make_party("Cid");
  converse(a, b);
  const std::string ann = id_of(a);
  const std::uint64_t midnight = (day_ + 1) * kSecondsPerDay;
  struct Step {
    const char* what;
    std::function<void()> before;
    bool written;
  };
  const auto nothing = [] {};
  std::vector<Step> steps = {
      {"a quiet sync", nothing, false},
      {"a text", [&] { send(b, ann, "one more"); }, true},
      {"quiet after it", nothing, false},
      {"junk kept for later",
       [&] {
         server_.put_item(fixed_inbox_of(a), Envelope::to_padded_bytes(EnvelopeMessage{
                                                 random_bytes(100), random_bytes(100)}));
       },
       true},
  };
  for (std::uint32_t n = 2; n <= kUnopenedRetrySyncs; ++n) {
    steps.push_back({"the junk counted once more", nothing, true});
  }
  const std::vector<Step> rest = {
      {"the junk's count at its bound", nothing, false},
      {"a contact added and not saved", [&] { introduce(a, c); }, true},
      {"a text whose acknowledgement fails",
       [&] {
         send(b, ann, "acknowledged later");
         a.http->refuse(std::string(kAckPath), 0);
       },
       true},
      {"its id answered by a whole reply", nothing, true},
      {"a new day, early", [&] { at(a, midnight + 3600); }, true},
      {"later, still before late senders' time",
       [&] { at(a, midnight + kLateSenderSeconds - 1); }, false},
      {"past late senders' time", [&] { at(a, midnight + kLateSenderSeconds); }, true},
      // Short of a day since the junk came: it stays, as it was.
      {"later on the same day", [&] { at(a, midnight + 10 * 3600); }, false},
      {"the signed prekey due", [&] {
         a->state.prekeys.spk_created = a->now() - kSignedPrekeyLifetimeSeconds;
         ASSERT_TRUE(a->save().has_value());
       },
       true},
      {"quiet at the end", nothing, false},
  };
  steps.insert(steps.end(), rest.begin(), rest.end());

  for (const Step& step : steps) {
    step.before();
    const std::string before = file_bytes(a.path);
    sync(a);
    // Every save draws a new salt, so any save changes the bytes.
    EXPECT_EQ(file_bytes(a.path) != before, step.written) << step.what;
    EXPECT_EQ(test::state_bytes(reopen(a).state), test::state_bytes(a->state)) << step.what;
  }
}


// --- Every sync moves each mailbox forward ---

// Ratchet-shaped junk: no session opens it, and nothing says it never will.
Bytes ratchet_shaped_junk() {
  return Envelope::to_padded_bytes(EnvelopeMessage{random_bytes(100), random_bytes(100)});
}

std::vector<std::string> texts_of(const Contact& contact) {
  std::vector<std::string> texts;
  for (const StoredMessage& m : contact.messages) texts.emplace_back(m.text);
  return texts;
}

// A contact fills Ann's mailbox of today, or a stranger holding the invite
// fills her fixed inbox, with junk that may still open later, on a line
// that carries only part of it per sync. Each sync takes what arrived whole
// off the server, so the flood passes once and what stands behind it (a
// third person's text, a newcomer's first contact) arrives as soon as the
// line has carried the flood.
TEST_F(AccountSyncTest, AFloodCostsOneDownloadWhoeverWroteIt) {
  struct Case {
    const char* name;
    bool fixed_inbox;
    bool stall;
  };
  // A reply that stalls instead of breaking off behaves the same (see the
  // flood tests above); a case of it here would cost a time limit a sync.
  const Case cases[] = {{"a contact floods today's mailbox", false, false},
                        {"a stranger floods the fixed inbox", true, false}};
  constexpr std::size_t kJunk = 12;
  constexpr std::size_t kPerSync = 4;
  constexpr std::size_t kCarried = kPerSync * kItemReplyBytes + kItemReplyBytes / 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string round = std::to_string(&c - cases);
    Party a = make_party("Ann" + round);
    Party b = make_party("Bob" + round);
    Party d = make_party("Dan" + round);
    converse(a, b);
    const std::string ann = id_of(a);
    const std::string bob = id_of(b);
    set_day(a, day_);
    set_day(b, day_);
    const ExpandedSigningKey key = c.fixed_inbox ? a->state.prekeys.fixed_inbox_signing_key()
                                                 : a->state.identity.blinded_inbox_key(day_);
    const MailboxId flooded = inbox_id(key.public_key);
    for (std::size_t i = 0; i < kJunk; ++i) server_.put_item(flooded, ratchet_shaped_junk());
    server_.cut_fetches(flooded, kCarried, c.stall);
    if (c.stall) impatient_line(a, key);

    // Behind the flood: Bob's text in today's mailbox, or a newcomer.
    std::vector<SyncEvent> expected;
    std::string behind;
    if (c.fixed_inbox) {
      const std::string dan = id_of(d);
      const StoredMessage hello = send(d, introduce(d, a), "behind the junk");
      expected = {SyncEvent::request(dan), SyncEvent::message(dan, hello.id)};
      behind = dan;
    } else {
      const StoredMessage hello = send(b, ann, "behind the junk");
      expected = {SyncEvent::message(bob, hello.id)};
      behind = bob;
    }

    std::vector<SyncEvent> events;
    const std::size_t syncs = (kJunk + kPerSync - 1) / kPerSync + 1;
    for (std::size_t n = 0; n < syncs && events.empty(); ++n) {
      at(a, day_ * kSecondsPerDay + kSecondsPerDay / 2 + n);
      events = sync(a);
    }
    EXPECT_EQ(events, expected);
    EXPECT_EQ(server_.stored_items(flooded), 0U);
    EXPECT_EQ(reopen(a).state.contacts.at(behind).messages.back().text, "behind the junk");
    server_.clear_faults();
  }
}

// A server that begins every reply and then stalls, after ten days away:
// the sync spends one time limit on the network, not one per mailbox, and
// the next syncs go on from the first day it did not read.
TEST_F(AccountSyncTest, OneSyncSpendsAtMostOneTimeLimitOnTheNetwork) {
  Party a = make_party("Ann");
  set_day(a, day_);
  a->state.last_sync_day = day_ - 10;
  std::vector<MailboxId> mailboxes;
  for (std::uint64_t d = day_ - 10; d <= day_ + 1; ++d) {
    mailboxes.push_back(inbox_id(a->state.identity.blinded_inbox_key(d).public_key));
  }
  mailboxes.push_back(fixed_inbox_of(a));
  for (const MailboxId& mailbox : mailboxes) {
    server_.put_item(mailbox, random_bytes(kPaddedItemBytes));
    server_.cut_fetches(mailbox, 1, true);
  }
  HttpsTestHooks impatient = server_.client_hooks();
  impatient.time_limit = std::chrono::seconds(2);
  a->client = MailboxClient(server_.base_url(), std::make_shared<const HttpsClient>(impatient));

  const auto synced = a->sync();
  ASSERT_TRUE(synced.has_value()) << synced.error();
  EXPECT_EQ(server_.counters().fetches, 1U);
  EXPECT_EQ(a->state.last_sync_day, day_ - 10);

  server_.clear_faults();
  sync(a);
  for (const MailboxId& mailbox : mailboxes) EXPECT_EQ(server_.stored_items(mailbox), 0U);
  EXPECT_EQ(a->state.last_sync_day, day_);
}

// The page tells of a line that is down when a sync answers with a failure.
// A sync that reached the server answers what it brought, nothing included,
// whatever one mailbox answered; only a sync that reached no server fails.
TEST_F(AccountSyncTest, ASyncThatReachedTheServerIsNoFailure) {
  Party a = make_party("Ann");
  Party b = make_party("Bob");
  converse(a, b);
  set_day(a, day_);
  sync(a);
  struct Case {
    const char* name;
    std::function<void()> arm;
  };
  const MailboxId today = inbox_id(a->state.identity.blinded_inbox_key(day_).public_key);
  const Case cases[] = {
      {"the fixed inbox is refused", [&] { a.http->refuse(std::string(kFetchPath), 1); }},
      {"today's mailbox is refused", [&] { a.http->refuse(std::string(kFetchPath), 0); }},
      {"today's reply breaks off",
       [&] {
         for (int i = 0; i < 3; ++i) server_.put_item(today, random_bytes(kPaddedItemBytes));
         server_.cut_fetches(today, kItemReplyBytes + kItemReplyBytes / 2, false);
       }},
      {"every acknowledgement is refused",
       [&] {
         server_.put_item(today, random_bytes(kPaddedItemBytes));
         a.http->refuse(std::string(kAckPath), 0);
       }},
  };
  for (const Case& c : cases) {
    c.arm();
    const auto synced = a->sync();
    EXPECT_TRUE(synced.has_value()) << c.name << ": " << synced.error();
    server_.clear_faults();
  }

  const BlackHole hole;
  HttpsTestHooks impatient = server_.client_hooks();
  impatient.time_limit = std::chrono::milliseconds(1000);
  a->client = MailboxClient(hole.base_url(), std::make_shared<const HttpsClient>(impatient));
  EXPECT_FALSE(a->sync().has_value());
}

// One sender's texts are stored in the order written, whichever mailbox,
// sync, broken reply or session brings them.
TEST_F(AccountSyncTest, EachSendersTextsAreStoredInTheOrderWritten) {
  // Bob writes "two" to the fixed inbox before he learns Ann's inbox key,
  // then "three" and "four" to today's mailbox; Ann's read of the fixed
  // inbox fails once, by a refusal or a cut reply.
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "the fixed inbox's reply breaks off" : "the fixed inbox is refused");
    const std::string round = cut ? "cut" : "refused";
    Party a = make_party("Ann" + round);
    Party b = make_party("Bob" + round);
    const std::string ann = introduce(b, a);
    const std::string bob = id_of(b);
    send(b, ann, "one");
    sync(a);
    send(a, bob, "hi Bob");
    send(b, ann, "two");
    sync(b);
    send(b, ann, "three");
    send(b, ann, "four");
    if (cut) {
      server_.cut_fetches(fixed_inbox_of(a), 1, false);
    } else {
      a.http->refuse(std::string(kFetchPath), 1);
    }
    sync(a);
    server_.clear_faults();
    sync(a);
    EXPECT_EQ(texts_of(reopen(a).state.contacts.at(bob)),
              (std::vector<std::string>{"one", "hi Bob", "two", "three", "four"}));
  }
}

// Yesterday's reply breaks off between two of Bob's texts while today's
// mailbox is read; and an old session's text in today's mailbox arrives in
// the same sync as Bob's new first contact.
TEST_F(AccountSyncTest, TextsKeepTheirOrderAcrossDaysAndSessions) {
  Party a = make_party("Ann");
  Party b = make_party("Bob");
  converse(a, b);
  const std::string ann = id_of(a);
  const std::string bob = id_of(b);
  set_day(a, day_);
  sync(a);

  set_day(b, day_);
  send(b, ann, "d0 a");
  send(b, ann, "d0 b");
  set_day(b, day_ + 1);
  send(b, ann, "d1 c");
  const MailboxId yesterday = inbox_id(a->state.identity.blinded_inbox_key(day_).public_key);
  // The first text's item is the smallest bucket; the reply ends in the second.
  server_.cut_fetches(yesterday, kItemReplyBytes + kItemReplyBytes / 2, false);
  set_day(a, day_ + 1);
  sync(a);
  server_.clear_faults();
  at(a, (day_ + 1) * kSecondsPerDay + kSecondsPerDay / 2 + 60);
  sync(a);

  // Bob starts a new session; his old one still has a text on the way.
  send(b, ann, "old session");
  introduce(b, a);
  b->state.contacts.at(ann).ratchet.reset();
  send(b, ann, "new session");
  at(a, (day_ + 1) * kSecondsPerDay + kSecondsPerDay / 2 + 120);
  sync(a);
  const std::vector<std::string> texts = texts_of(reopen(a).state.contacts.at(bob));
  EXPECT_EQ(std::vector<std::string>(texts.end() - 5, texts.end()),
            (std::vector<std::string>{"d0 a", "d0 b", "d1 c", "old session", "new session"}));
}

// A clock a year ahead for three days, one sync a day, while Bob writes
// every day; then the right clock again: what Bob wrote meanwhile is read.
TEST_F(AccountSyncTest, NoDayIsLostToAClockThatRanAhead) {
  Party a = make_party("Ann");
  Party b = make_party("Bob");
  converse(a, b);
  const std::string ann = id_of(a);
  const std::string bob = id_of(b);
  set_day(a, day_);
  sync(a);
  set_day(b, day_);
  send(b, ann, "day 0");
  for (std::uint64_t n = 1; n <= 3; ++n) {
    set_day(b, day_ + n);
    send(b, ann, "day " + std::to_string(n));
    set_day(a, day_ + n + 365);
    sync(a);
  }
  set_day(a, day_ + 4);
  set_day(b, day_ + 4);
  send(b, ann, "day 4");
  sync(a);
  const std::vector<std::string> texts = texts_of(reopen(a).state.contacts.at(bob));
  EXPECT_EQ(std::vector<std::string>(texts.end() - 5, texts.end()),
            (std::vector<std::string>{"day 0", "day 1", "day 2", "day 3", "day 4"}));
}

// Ann's first sync of a day runs under a clock three hours ahead, stamped
// past the late senders' window though it is just after midnight; then her
// clock is right again, on the same day. Bob's clock, an hour behind, puts a
// text in yesterday's mailbox after that sync. A sync stamped later than
// the next one proves nothing about what yesterday may still receive.
TEST_F(AccountSyncTest, ASyncUnderAClockAheadOnTheSameDayLeavesNoDayUnread) {
  Party a = make_party("Ann");
  Party b = make_party("Bob");
  converse(a, b);
  const std::string ann = id_of(a);
  const std::string bob = id_of(b);
  const std::uint64_t midnight = (day_ + 1) * kSecondsPerDay;
  at(a, midnight - 3600);
  EXPECT_TRUE(sync(a).empty());
  at(a, midnight + 600 + 3 * 3600);
  EXPECT_TRUE(sync(a).empty());

  at(b, midnight + 1200 - 3600);
  const StoredMessage late = send(b, ann, "an hour behind");
  std::vector<SyncEvent> events;
  for (const std::uint64_t t : {midnight + 1800, midnight + kSecondsPerDay + kSecondsPerDay / 2}) {
    at(a, t);
    for (SyncEvent& event : sync(a)) events.push_back(std::move(event));
  }
  EXPECT_EQ(events, std::vector<SyncEvent>{SyncEvent::message(bob, late.id)});
  EXPECT_EQ(day_items(a, day_), 0U);
}

// Away 35 days: the reply of the oldest day read breaks off after Bob's
// first text of that day. The next day's sync reads that day again, though
// it now lies beyond the catch-up window.
TEST_F(AccountSyncTest, ADayCutAtTheEdgeOfTheWindowIsReadAgain) {
  Party a = make_party("Ann");
  Party b = make_party("Bob");
  converse(a, b);
  const std::string ann = id_of(a);
  const std::string bob = id_of(b);
  set_day(a, day_);
  sync(a);
  const std::uint64_t back = day_ + 35;
  const std::uint64_t oldest = back - (kCatchUpDays - 1);
  set_day(b, oldest);
  send(b, ann, "old 1");
  send(b, ann, "old 2");
  const MailboxId cut = inbox_id(a->state.identity.blinded_inbox_key(oldest).public_key);
  server_.cut_fetches(cut, kItemReplyBytes + kItemReplyBytes / 2, false);
  set_day(a, back);
  sync(a);
  server_.clear_faults();
  set_day(a, back + 1);
  sync(a);
  const std::vector<std::string> texts = texts_of(reopen(a).state.contacts.at(bob));
  EXPECT_EQ(std::vector<std::string>(texts.end() - 2, texts.end()),
            (std::vector<std::string>{"old 1", "old 2"}));
  EXPECT_EQ(server_.stored_items(cut), 0U);
}

// A server holds each fetch reply to a bounded length, so a complete reply
// may leave items behind. After Ann's last sync of day D, Bob puts more than
// two replies' worth into her mailbox of that day, texts or junk, and Cid
// one text after him; Ann syncs next on D + 1, when day D is no longer read
// at every sync. All of it arrives with that sync, the day is left empty
// on the server, and the next syncs of D + 1 do not read it again.
TEST_F(AccountSyncTest, ADayHoldingMoreThanOneReplyIsReadToItsEnd) {
  for (const bool junk : {false, true}) {
    SCOPED_TRACE(junk ? "Bob's junk" : "Bob's texts");
    const std::string round = junk ? "junk" : "texts";
    Party a = make_party("Ann" + round);
    Party b = make_party("Bob" + round);
    Party c = make_party("Cid" + round);
    converse(a, b);
    converse(a, c);
    const std::string ann = id_of(a);
    const std::string bob = id_of(b);
    const std::string cid = id_of(c);
    set_day(a, day_);
    sync(a);

    // Three of the smallest items to a reply.
    server_.cap_replies(3 * kItemReplyBytes + 100);
    constexpr int kFromBob = 7;
    const MailboxId day_d = inbox_id(a->state.identity.blinded_inbox_key(day_).public_key);
    std::vector<SyncEvent> expected;
    for (int i = 0; i < kFromBob; ++i) {
      if (junk) {
        server_.put_item(day_d, random_bytes(kPaddedItemBytes));
      } else {
        expected.push_back(SyncEvent::message(bob, send(b, ann, "Bob " + std::to_string(i)).id));
      }
    }
    expected.push_back(SyncEvent::message(cid, send(c, ann, "Cid after Bob").id));
    ASSERT_EQ(day_items(a, day_), kFromBob + 1U);

    std::vector<SyncEvent> events;
    const std::size_t fetches = server_.counters().fetches;
    for (std::uint64_t n = 0; n < 3; ++n) {
      at(a, (day_ + 1) * kSecondsPerDay + kSecondsPerDay / 2 + n * 60);
      std::ranges::move(sync(a), std::back_inserter(events));
    }
    EXPECT_EQ(events, expected);
    EXPECT_EQ(day_items(a, day_), 0U);
    EXPECT_EQ(reopen(a).state.contacts.at(cid).messages.back().text, "Cid after Bob");
    // Day D in three replies and an empty one, the other three mailboxes in
    // one each; then two quiet syncs of the same day.
    EXPECT_EQ(server_.counters().fetches - fetches, 4U + 3U + 2U * 2U);
    server_.cap_replies(kFetchReplyLimit);
  }
}

}  // namespace
}  // namespace qv::net
