// Two accounts write to each other in random turns over the test mailbox
// server while requests fail, replies get lost after the server acted (the
// first contact's among them), error statuses come after a store, saves fail
// and the program is restarted from its file at random points, also right
// before a sync. A newcomer writes to one of them now and then, through the
// fixed inbox, never having heard back. Two more flood both accounts, afresh
// every day: a contact of both fills their shared day mailboxes, and a
// stranger who holds their invites their fixed inboxes, with junk of which
// most is shaped like ratchet messages. The line carries less than a day's
// flood in one sync: each fetch breaks off part way, or now and then stalls
// until a short limit ends it. Every text arrives by the first clean sync
// after the line has carried once what lay in front of it in its mailbox.
// The server holds each fetch reply to a bound, as a real one does, which
// lies within what the line carries: a sync reads a mailbox again after a
// complete reply that brought items, so a text behind a bounded reply
// arrives in the same sync, whichever day's mailbox holds it.
// The clocks run together across a midnight, each up to two minutes off.
// Seeded, so a failure can be replayed.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/envelope.hpp"
#include "core/hex.hpp"
#include "core/kdf.hpp"
#include "core/padding.hpp"
#include "tests/net/account_pair.hpp"

namespace qv::net {
namespace {

using test_support::kAckPath;
using test_support::kDeliverPath;
using test_support::kFetchPath;

constexpr std::uint64_t kSeed = 0x5eed'2026'1217ULL;
constexpr int kTurns = 300;
constexpr int kServerError = 500;
// The turns start this long before a midnight and each takes this long, so
// the midnight falls in the middle.
constexpr std::uint64_t kStartBeforeMidnight = 40 * 60;
constexpr std::uint64_t kSecondsPerTurn = 20;
constexpr std::int64_t kMaxSkewSeconds = 120;

// The floods: in some turns a few items into one mailbox, of up to a few
// padding sizes, most of them shaped like ratchet messages, the others no
// envelope at all; and at the first turn of each day a flood of more than
// the line carries in a sync at its best into each mailbox the flood fills.
constexpr int kFloodPercent = 20;
constexpr int kMaxFloodItems = 6;
constexpr std::size_t kMaxJunkBytes = 48 * 1024;
constexpr int kKeptJunkPercent = 60;
// The line carries this much of each reply, drawn anew each turn between a
// quarter of a megabyte and two, and then breaks off, or now and then one
// mailbox's reply stalls until a short time limit ends it.
constexpr std::size_t kLeastCarried = std::size_t{1} << 18;
constexpr std::size_t kMostCarried = std::size_t{1} << 21;
constexpr std::size_t kDailyFloodBytes = kMostCarried * 3 / 2;
static_assert(kDailyFloodBytes > kMostCarried);
// The longest fetch reply the server writes: now shorter, now longer than
// what the line carries of a reply, and shorter than a day's flood.
constexpr std::size_t kReplyCap = std::size_t{1} << 20;
static_assert(kLeastCarried < kReplyCap && kReplyCap < kMostCarried);
static_assert(kReplyCap < kDailyFloodBytes);
constexpr int kStallPercent = 5;
constexpr std::chrono::milliseconds kStalledLineLimit{1000};
// The longest item in a fetch reply: the largest junk, padded, in base64,
// with its id and the item's frame.
constexpr std::size_t kLongestItemReplyBytes = (kPadLargeBucket + 2) / 3 * 4 + 64;
static_assert(kMaxJunkBytes + 1024 < kPadLargeBucket);
// A reply the line cut after `carried` bytes brought every item in front of
// the one it cut into, so that much less lies in front of what comes later.
constexpr std::size_t kFrameBytes = std::string_view(R"({"items":[]})").size();
constexpr std::size_t line_progress(std::size_t carried) {
  return carried - kFrameBytes - kLongestItemReplyBytes - 1;
}
static_assert(kLeastCarried > kFrameBytes + kLongestItemReplyBytes + 1);

// The newcomer joins then and writes this many texts in all, fewer than a
// request keeps.
constexpr int kNewcomerTurn = kTurns / 4;
constexpr int kNewcomerTexts = 12;
constexpr int kNewcomerPercent = 8;
static_assert(kNewcomerTexts < static_cast<int>(kRequestMessageLimit));

constexpr int kRefusalStatus = 403;
// What a proxy in front of the server may answer after the server stored.
constexpr std::array kGatewayErrors = {502, 503, 504};

enum class Fault : std::uint8_t {
  None,
  RefuseDelivery,          // the delivery never reaches the server
  LoseDeliveryReply,       // stored, but the sender hears an error
  GatewayErrorAfterStore,  // stored, but the sender hears 502, 503 or 504
  RefuseResentDelivery,    // stored, the connection dies, the copy sent again is refused
  RefuseFetch,
  RefuseAck,
  LoseAckReply,  // removed, but the account hears an error
  FailSave,
};
constexpr std::array kFaults = {
    Fault::RefuseDelivery,       Fault::LoseDeliveryReply, Fault::GatewayErrorAfterStore,
    Fault::RefuseResentDelivery, Fault::RefuseFetch,       Fault::RefuseAck,
    Fault::LoseAckReply,         Fault::FailSave};
constexpr std::array kErrorsAfterStore = {Fault::LoseDeliveryReply, Fault::GatewayErrorAfterStore,
                                          Fault::RefuseResentDelivery};

class AccountSoakTest : public test_support::AccountPairTest {
 protected:
  void arm(Party& party, Fault fault, std::mt19937_64& random) {
    switch (fault) {
      case Fault::None: break;
      case Fault::RefuseDelivery: party.http->refuse(std::string(kDeliverPath), 0); break;
      case Fault::LoseDeliveryReply:
        server_.fail_after_next(std::string(kDeliverPath), kServerError);
        break;
      case Fault::GatewayErrorAfterStore:
        server_.fail_after_next(std::string(kDeliverPath),
                                kGatewayErrors[random() % kGatewayErrors.size()]);
        break;
      case Fault::RefuseResentDelivery:
        server_.drop_after_next(std::string(kDeliverPath), kRefusalStatus);
        break;
      case Fault::RefuseFetch: party.http->refuse(std::string(kFetchPath), 0); break;
      case Fault::RefuseAck: party.http->refuse(std::string(kAckPath), 0); break;
      case Fault::LoseAckReply: server_.fail_after_next(std::string(kAckPath), kServerError); break;
      case Fault::FailSave: party->path = scratch_ / "missing" / "account.quorvantis"; break;
    }
  }

  void disarm(Party& party, const std::optional<ExpandedSigningKey>& stalled) {
    party.http->refuse(std::string(), 0);
    server_.clear_faults();
    party->path = party.path;
    if (stalled) party.http->fetch_over(*stalled, nullptr);
  }

  // A few junk items into the mailbox, or as many as make it `bytes` longer.
  void flood(const MailboxId& mailbox, std::mt19937_64& random, std::size_t bytes = 0) {
    const std::size_t until = server_.fetch_reply_bytes(mailbox) + bytes;
    int items = bytes == 0 ? std::uniform_int_distribution<int>(1, kMaxFloodItems)(random) : 0;
    while (items-- > 0 || server_.fetch_reply_bytes(mailbox) < until) {
      const std::size_t size =
          std::uniform_int_distribution<std::size_t>(1000, kMaxJunkBytes)(random);
      const bool kept = std::uniform_int_distribution<int>(0, 99)(random) < kKeptJunkPercent;
      server_.put_item(
          mailbox, kept ? Envelope::to_padded_bytes(EnvelopeMessage{
                              test_support::random_bytes(100), test_support::random_bytes(size)})
                        : test_support::random_bytes(size));
    }
  }

  static ExpandedSigningKey day_key(Party& party, std::uint64_t day) {
    return party->state.identity.blinded_inbox_key(day);
  }

  // Every mailbox of the party that anyone writes to around this day: the
  // fixed inbox and the day mailboxes of the day before to the day after.
  static std::vector<ExpandedSigningKey> mailbox_keys(Party& party, std::uint64_t day) {
    std::vector<ExpandedSigningKey> keys;
    keys.push_back(party->state.prekeys.fixed_inbox_signing_key());
    for (const std::uint64_t d : {day - 1, day, day + 1}) keys.push_back(day_key(party, d));
    return keys;
  }

  // The line carries `carried` bytes of each of the party's replies and then
  // breaks off, or stalls on the mailbox of `stalled` until the short limit
  // of its own line ends it.
  void narrow_line(Party& party, std::uint64_t day, std::size_t carried,
                   const std::optional<ExpandedSigningKey>& stalled) {
    for (const ExpandedSigningKey& key : mailbox_keys(party, day)) {
      server_.cut_fetches(inbox_id(key.public_key), carried, false);
    }
    if (stalled) {
      server_.cut_fetches(inbox_id(stalled->public_key), carried, true);
      party.http->fetch_over(*stalled, stalled_line_);
    }
  }

  // The part of every delivered ratchet body that lies over its padding:
  // only key stream, so two bodies sealed under one message key share it.
  // A request that the HTTP client sent twice counts once.
  std::vector<Bytes> key_stream_windows() {
    constexpr std::size_t kWindow = 64;
    std::vector<Bytes> windows;
    std::set<std::string> seen;
    for (const auto& request : server_.requests()) {
      if (!request.path.starts_with(kDeliverPath)) continue;
      if (!seen.insert(request.body).second) continue;
      const auto envelope = Envelope::from_padded(ascii(request.body));
      if (!envelope) continue;
      const auto* message = std::get_if<EnvelopeMessage>(&envelope->body);
      if (message == nullptr || message->body.size() < kWindow + kAeadTagBytes) continue;
      const auto end = message->body.end() - static_cast<std::ptrdiff_t>(kAeadTagBytes);
      windows.emplace_back(end - static_cast<std::ptrdiff_t>(kWindow), end);
    }
    return windows;
  }

  // A line whose time limit ends a stalled reply.
  std::shared_ptr<const HttpClient> stalled_line_;
};

// A text on its way, and what the line must still carry of its mailbox's
// replies, up to and with it, before the text is due. A text in the mailbox
// of a day that has not begun on the reader's clock (its sender's clock runs
// ahead) is due only once that day has begun.
struct Due {
  std::size_t from = 0;
  std::string text;
  std::size_t bytes_left = 0;
  std::optional<std::uint64_t> day;  // of its mailbox; none for the fixed inbox
};

TEST_F(AccountSoakTest, RandomTurnsWithFaultsLoseRepeatAndReuseNothing) {
  std::mt19937_64 random(kSeed);
  server_.cap_replies(kReplyCap);
  const auto chance = [&](int percent) {
    return std::uniform_int_distribution<int>(0, 99)(random) < percent;
  };

  // The writers: Ann and Bob to each other, the newcomer Dan to Ann.
  constexpr std::size_t kAnn = 0;
  constexpr std::size_t kBob = 1;
  constexpr std::size_t kDan = 2;
  constexpr std::array<std::size_t, 3> kWritesTo = {kBob, kAnn, kAnn};
  std::array<Party, 3> parties{make_party("Ann"), make_party("Bob"), make_party("Dan")};
  Party cid = make_party("Cid");
  std::array<std::string, 3> ids;
  for (std::size_t who = 0; who < parties.size(); ++who) ids[who] = id_of(parties[who]);
  std::uint64_t shared_now = (test::kFixtureDay + 1) * kSecondsPerDay - kStartBeforeMidnight;
  std::array<std::int64_t, 3> skew{};
  for (std::int64_t& s : skew) {
    s = std::uniform_int_distribution<std::int64_t>(-kMaxSkewSeconds, kMaxSkewSeconds)(random);
  }
  const auto set_clock = [&](std::size_t who) {
    parties[who]->clock = [&shared_now, s = skew[who]] {
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(shared_now) + s);
    };
  };
  const auto restart = [&](std::size_t who) {
    parties[who].account.emplace(reopen(parties[who]));
    set_clock(who);
  };
  for (std::size_t who = 0; who < parties.size(); ++who) set_clock(who);
  cid->clock = [&shared_now] { return shared_now; };
  const auto day_now = [&] { return shared_now / kSecondsPerDay; };

  std::array<std::vector<MessageId>, 3> sent;  // what each one's send answered
  // A send that failed may still have reached the server, so any text that
  // was tried may show up on the other side; each text is used once.
  std::array<std::set<std::string>, 3> tried;
  std::array<std::vector<Due>, 2> due;  // by the reader
  // Every mailbox the writers or the floods used.
  std::set<MailboxId> used;
  const auto send = [&](std::size_t from, const std::string& text) {
    const std::size_t to = kWritesTo[from];
    tried[from].insert(text);
    std::map<MailboxId, std::size_t> before;
    for (const ExpandedSigningKey& key : mailbox_keys(parties[to], day_now())) {
      before[inbox_id(key.public_key)] = server_.fetch_reply_bytes(inbox_id(key.public_key));
    }
    auto done = parties[from]->send(ids[to], text);
    if (!done) return false;
    sent[from].push_back(done->id);
    // The text went last into the mailbox that grew; a whole reply of it now
    // ends with the text.
    std::optional<Due> on_its_way;
    for (const auto& [mailbox, length] : before) {
      const std::size_t now = server_.fetch_reply_bytes(mailbox);
      if (now == length) continue;
      used.insert(mailbox);
      EXPECT_FALSE(on_its_way.has_value()) << text << " went to two mailboxes";
      on_its_way = Due{from, text, now + 1, std::nullopt};
      for (const std::uint64_t day : {day_now() - 1, day_now(), day_now() + 1}) {
        if (inbox_id(day_key(parties[to], day).public_key) == mailbox) on_its_way->day = day;
      }
    }
    EXPECT_TRUE(on_its_way.has_value()) << text << " went to no mailbox of the day";
    if (on_its_way) due[to].push_back(std::move(*on_its_way));
    return true;
  };
  // Whether the reader holds the text now.
  const auto holds = [&](std::size_t reader, const Due& d) {
    const auto contact = parties[reader]->state.contacts.find(ids[d.from]);
    if (contact == parties[reader]->state.contacts.end()) return false;
    return std::ranges::any_of(contact->second.messages, [&](const StoredMessage& m) {
      return !m.from_me && m.text == d.text;
    });
  };
  // After a sync in which the line carried `carried` bytes of every reply
  // and the reader's side failed nowhere: each text the line has now carried
  // is in, and what lies in front of the others shrank.
  const auto check_due = [&](std::size_t reader, std::size_t carried, const std::string& when) {
    std::erase_if(due[reader], [&](Due& d) {
      if (d.day && *d.day > parties[reader]->today()) return false;
      if (d.bytes_left <= carried) {
        EXPECT_TRUE(holds(reader, d)) << when << ": \"" << d.text << "\" did not come";
        return true;
      }
      d.bytes_left -= std::min(d.bytes_left, line_progress(carried));
      return false;
    });
  };

  // Bob writes first, Ann accepts and answers, and both have heard the other.
  // Bob's first contact is stored, but he hears an error.
  ASSERT_EQ(introduce(parties[kBob], parties[kAnn]), ids[kAnn]);
  arm(parties[kBob], kErrorsAfterStore[random() % kErrorsAfterStore.size()], random);
  ASSERT_FALSE(send(kBob, "lost in the error"));
  disarm(parties[kBob], std::nullopt);
  ASSERT_TRUE(send(kBob, "hello"));
  ASSERT_TRUE(parties[kAnn]->sync().has_value());
  ASSERT_TRUE(parties[kAnn]->accept(ids[kBob]).has_value());
  ASSERT_TRUE(send(kAnn, "hi"));
  ASSERT_TRUE(parties[kBob]->sync().has_value());
  // Cid becomes a contact of both, and so learns their inbox keys.
  converse(parties[kAnn], cid);
  converse(parties[kBob], cid);
  for (const std::size_t reader : {kAnn, kBob}) check_due(reader, SIZE_MAX, "before the turns");

  HttpsTestHooks stalled_hooks = server_.client_hooks();
  stalled_hooks.time_limit = kStalledLineLimit;
  stalled_line_ = std::make_shared<const HttpsClient>(stalled_hooks);

  std::uint64_t flooded_day = 0;
  int newcomer_texts = 0;
  for (int turn = 0; turn < kTurns; ++turn) {
    const std::string when = "turn " + std::to_string(turn);
    shared_now += kSecondsPerTurn;
    const std::uint64_t day = day_now();
    const auto flood_into = [&](const MailboxId& mailbox, std::size_t bytes) {
      used.insert(mailbox);
      flood(mailbox, random, bytes);
    };
    if (day != flooded_day) {
      // The day's floods: the stranger's into each fixed inbox, the
      // contact's into each mailbox of the day.
      for (const std::size_t target : {kAnn, kBob}) {
        flood_into(fixed_inbox_of(parties[target]), kDailyFloodBytes);
        flood_into(inbox_id(day_key(parties[target], day).public_key), kDailyFloodBytes);
      }
      flooded_day = day;
    }
    if (chance(kFloodPercent)) {
      Party& target = parties[random() % 2];
      flood_into(chance(50) ? fixed_inbox_of(target) : inbox_id(day_key(target, day).public_key),
                 0);
    }
    if (turn == kNewcomerTurn) {
      ASSERT_EQ(introduce(parties[kDan], parties[kAnn]), ids[kAnn]);
    }
    if (turn >= kNewcomerTurn && newcomer_texts < kNewcomerTexts && chance(kNewcomerPercent)) {
      send(kDan, "Dan's " + std::to_string(newcomer_texts++));
      continue;
    }

    const std::size_t who = chance(50) ? kAnn : kBob;
    Party& party = parties[who];
    const Fault fault = chance(25) ? kFaults[random() % kFaults.size()] : Fault::None;
    const bool sending = chance(55);
    if (!sending && chance(20)) restart(who);
    arm(party, fault, random);
    const std::size_t carried =
        std::uniform_int_distribution<std::size_t>(kLeastCarried, kMostCarried)(random);
    std::optional<ExpandedSigningKey> stalled;
    if (chance(kStallPercent)) {
      stalled = chance(50) ? party->state.prekeys.fixed_inbox_signing_key() : day_key(party, day);
    }
    narrow_line(party, day, carried, stalled);
    if (sending) {
      send(who, "turn " + std::to_string(turn));
    } else {
      static_cast<void>(party->sync());
      if (fault == Fault::None && !stalled) check_due(who, carried, when);
    }
    disarm(party, stalled);
    if (chance(8)) restart(who);
  }

  // Calm at the end: the line carries whole replies, and everything still on
  // its way arrives with the first sync.
  for (const std::size_t reader : {kAnn, kBob}) {
    auto synced = parties[reader]->sync();
    ASSERT_TRUE(synced.has_value()) << synced.error();
    check_due(reader, SIZE_MAX, "the first calm sync");
    EXPECT_TRUE(due[reader].empty());
  }
  for (int round = 0; round < 2; ++round) {
    for (const std::size_t reader : {kAnn, kBob}) {
      auto synced = parties[reader]->sync();
      ASSERT_TRUE(synced.has_value()) << synced.error();
    }
  }
  // Every item was dealt with once it had come whole, and none is left.
  for (const MailboxId& mailbox : used) {
    EXPECT_EQ(server_.stored_items(mailbox), 0U) << to_hex(mailbox);
  }

  for (std::size_t from = 0; from < parties.size(); ++from) {
    const std::size_t to = kWritesTo[from];
    SCOPED_TRACE(std::string(parties[from]->state.name) + "'s messages");
    const Account on_disk = reopen(parties[to]);
    std::vector<MessageId> received;
    std::set<std::string> texts;
    for (const StoredMessage& m : on_disk.state.contacts.at(ids[from]).messages) {
      if (m.from_me) continue;
      received.push_back(m.id);
      // Stored once each, and only what was sent.
      EXPECT_TRUE(texts.insert(std::string(m.text)).second) << m.text;
      EXPECT_TRUE(tried[from].contains(std::string(m.text))) << m.text;
    }
    // Every send that succeeded, in the order of sending.
    std::vector<std::string> confirmed;
    for (const MessageId& id : received) {
      if (std::ranges::find(sent[from], id) != sent[from].end()) confirmed.push_back(to_hex(id));
    }
    std::vector<std::string> expected;
    for (const MessageId& id : sent[from]) expected.push_back(to_hex(id));
    EXPECT_EQ(confirmed, expected);
    EXPECT_GT(sent[from].size(), from == kDan ? 3U : 50U);
  }

  const std::vector<Bytes> windows = key_stream_windows();
  const std::set<Bytes> distinct(windows.begin(), windows.end());
  EXPECT_EQ(distinct.size(), windows.size()) << "a message key sealed two bodies";
}

}  // namespace
}  // namespace qv::net
