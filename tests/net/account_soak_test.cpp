// Two accounts write to each other in random turns over the test mailbox
// server while requests fail, replies get lost after the server acted (the
// first contact's among them), error statuses come after a store, saves fail
// and the program is restarted from its file at random points, also right
// before a sync. A stranger who holds their invites floods their fixed
// inboxes with junk, some of it kept for a day, over a line that carries less
// than the flood: each fetch of a fixed inbox breaks off or stalls part way.
// Their clocks run together across a midnight, each up to two minutes off.
// Seeded, so a failure can be replayed.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/envelope.hpp"
#include "core/hex.hpp"
#include "core/kdf.hpp"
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

// The stranger's flood: in some turns a few items into one fixed inbox, of
// up to a few padding sizes, most of them shaped like ratchet messages (kept
// on the server for a day), the others no envelope at all.
constexpr int kFloodPercent = 20;
constexpr int kMaxFloodItems = 6;
constexpr std::size_t kMaxJunkBytes = 48 * 1024;
constexpr int kKeptJunkPercent = 60;
// The line carries this much of a fixed inbox's reply, drawn anew each turn
// between a quarter of a megabyte and two, and then breaks off, or now and
// then stalls until a short time limit ends it.
constexpr std::size_t kLeastCarried = std::size_t{1} << 18;
constexpr std::size_t kMostCarried = std::size_t{1} << 21;
constexpr int kStallPercent = 5;
constexpr std::chrono::milliseconds kStalledLineLimit{1000};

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

  void disarm(Party& party) {
    party.http->refuse(std::string(), 0);
    server_.clear_faults();
    party->path = party.path;
  }

  void flood(Party& party, std::mt19937_64& random) {
    const int items = std::uniform_int_distribution<int>(1, kMaxFloodItems)(random);
    for (int i = 0; i < items; ++i) {
      const std::size_t size =
          std::uniform_int_distribution<std::size_t>(1000, kMaxJunkBytes)(random);
      const bool kept = std::uniform_int_distribution<int>(0, 99)(random) < kKeptJunkPercent;
      server_.put_item(fixed_inbox_of(party),
                       kept ? Envelope::to_padded_bytes(EnvelopeMessage{
                                  test_support::random_bytes(100), test_support::random_bytes(size)})
                            : test_support::random_bytes(size));
    }
  }

  // What the line carries of a fixed inbox's reply until disarm.
  void narrow_line(Party& party, std::size_t carried, bool stall) {
    server_.cut_fetches(fixed_inbox_of(party), carried, stall);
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
};

TEST_F(AccountSoakTest, RandomTurnsWithFaultsLoseRepeatAndReuseNothing) {
  std::mt19937_64 random(kSeed);
  const auto chance = [&](int percent) {
    return std::uniform_int_distribution<int>(0, 99)(random) < percent;
  };

  std::array<Party, 2> parties{make_party("Ann"), make_party("Bob")};
  const std::array<std::string, 2> ids{id_of(parties[0]), id_of(parties[1])};
  std::uint64_t shared_now = (test::kFixtureDay + 1) * kSecondsPerDay - kStartBeforeMidnight;
  std::array<std::int64_t, 2> skew{};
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
  set_clock(0);
  set_clock(1);
  // Bob writes first, Ann accepts and answers, and both have heard the other.
  // Bob's first contact is stored, but he hears an error.
  ASSERT_EQ(introduce(parties[1], parties[0]), ids[0]);
  std::array<std::vector<MessageId>, 2> sent;  // what each one's send answered
  // A send that failed may still have reached the server, so any text that
  // was tried may show up on the other side; each text is used once.
  std::array<std::set<std::string>, 2> tried;
  const auto send = [&](std::size_t from, const std::string& text) {
    tried[from].insert(text);
    auto done = parties[from]->send(ids[1 - from], text);
    if (done) sent[from].push_back(done->id);
    return done.has_value();
  };
  arm(parties[1], kErrorsAfterStore[random() % kErrorsAfterStore.size()], random);
  ASSERT_FALSE(send(1, "lost in the error"));
  disarm(parties[1]);
  ASSERT_TRUE(send(1, "hello"));
  ASSERT_TRUE(parties[0]->sync().has_value());
  ASSERT_TRUE(parties[0]->accept(ids[1]).has_value());
  ASSERT_TRUE(send(0, "hi"));
  ASSERT_TRUE(parties[1]->sync().has_value());

  // The stranger's flood comes over a line whose time limit ends a stall.
  HttpsTestHooks stalled_hooks = server_.client_hooks();
  stalled_hooks.time_limit = kStalledLineLimit;
  const auto stalled_line = std::make_shared<const HttpsClient>(stalled_hooks);
  for (Party& party : parties) {
    party.http->fetch_over(party->state.prekeys.fixed_inbox_signing_key(), stalled_line);
  }

  for (int turn = 0; turn < kTurns; ++turn) {
    shared_now += kSecondsPerTurn;
    const std::size_t who = chance(50) ? 0 : 1;
    Party& party = parties[who];
    if (chance(kFloodPercent)) flood(parties[random() % 2], random);
    const Fault fault = chance(25) ? kFaults[random() % kFaults.size()] : Fault::None;
    const bool sending = chance(55);
    if (!sending && chance(20)) restart(who);
    arm(party, fault, random);
    narrow_line(party,
                std::uniform_int_distribution<std::size_t>(kLeastCarried, kMostCarried)(random),
                chance(kStallPercent));
    if (sending) {
      send(who, "turn " + std::to_string(turn));
    } else {
      static_cast<void>(party->sync());
    }
    disarm(party);
    if (chance(8)) restart(who);
  }

  // Calm at the end: everything still on its way arrives.
  for (Party& party : parties) {
    party.http->fetch_over(party->state.prekeys.fixed_inbox_signing_key(), nullptr);
    narrow_line(party, SIZE_MAX, false);
  }
  for (int round = 0; round < 3; ++round) {
    for (Party& party : parties) {
      auto synced = party->sync();
      ASSERT_TRUE(synced.has_value()) << synced.error();
    }
  }

  for (std::size_t from = 0; from < 2; ++from) {
    SCOPED_TRACE(from == 0 ? "Ann's messages at Bob's" : "Bob's messages at Ann's");
    const Account on_disk = reopen(parties[1 - from]);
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
    EXPECT_GT(sent[from].size(), 50U);
  }

  const std::vector<Bytes> windows = key_stream_windows();
  const std::set<Bytes> distinct(windows.begin(), windows.end());
  EXPECT_EQ(distinct.size(), windows.size()) << "a message key sealed two bodies";
}

}  // namespace
}  // namespace qv::net
