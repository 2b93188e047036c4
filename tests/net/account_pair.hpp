// Two real accounts in a temporary folder that talk through the test mailbox
// server, for the sending and sync tests. Every request of an account goes
// through a FlakyHttp, which can refuse one chosen request.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/hex.hpp"
#include "core/rng.hpp"
#include "net/account.hpp"
#include "net/http_client.hpp"
#include "tests/net/account_fixtures.hpp"
#include "tests/support/mailbox_test_server.hpp"

namespace qv::net::test_support {

inline constexpr int kRefusedStatus = 503;
inline constexpr std::string_view kRefusedBody = "try later";
// The text the account passes on for a refused request.
inline const std::string kRefusedText = "mailbox: 503 try later";
// A refusal that only the mailbox server itself gives, before it stores
// anything, and its text.
inline constexpr int kRejectedStatus = 403;
inline const std::string kRejectedText = "mailbox: 403 try later";

inline constexpr std::string_view kDeliverPath = "/v1/d/";
inline constexpr std::string_view kFetchPath = "/v1/fetch";
inline constexpr std::string_view kAckPath = "/v1/ack";

inline Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  fill_random(out);
  return out;
}

// Forwards every request to the real client, except the one chosen: the
// request whose URL contains `part` after `skip` earlier such requests gets
// `status` (503 unless told) without reaching the server. The fetches of
// chosen mailboxes may take a line of their own.
class FlakyHttp final : public HttpClient {
 public:
  explicit FlakyHttp(std::shared_ptr<const HttpClient> inner) : inner_(std::move(inner)) {}

  // The fetches signed with `key` go over `line` from now on (over the real
  // client again when it is null): a client with a short time limit for a
  // mailbox whose replies the server holds back, while every other request
  // keeps the patient one.
  void fetch_over(const ExpandedSigningKey& key, std::shared_ptr<const HttpClient> line) {
    const std::lock_guard lock(mutex_);
    if (line) {
      lines_[to_hex(key.public_key)] = std::move(line);
    } else {
      lines_.erase(to_hex(key.public_key));
    }
  }

  void refuse(std::string part, int skip, int status = kRefusedStatus) {
    const std::lock_guard lock(mutex_);
    part_ = std::move(part);
    skip_ = skip;
    status_ = status;
  }

  HttpResult send(const HttpRequest& request) const override {
    std::shared_ptr<const HttpClient> over = inner_;
    {
      const std::lock_guard lock(mutex_);
      if (!part_.empty() && request.url.find(part_) != std::string::npos) {
        if (skip_ == 0) {
          part_.clear();
          return HttpReply{status_, Bytes(kRefusedBody.begin(), kRefusedBody.end())};
        }
        --skip_;
      }
      if (request.url.ends_with(kFetchPath)) {
        const std::string_view body(reinterpret_cast<const char*>(request.body.data()),
                                    request.body.size());
        for (const auto& [signer, line] : lines_) {
          if (body.find(signer) != std::string_view::npos) over = line;
        }
      }
    }
    return over->send(request);
  }

 private:
  std::shared_ptr<const HttpClient> inner_;
  std::map<std::string, std::shared_ptr<const HttpClient>> lines_;
  mutable std::mutex mutex_;
  mutable std::string part_;
  mutable int skip_ = 0;
  mutable int status_ = kRefusedStatus;
};

class AccountPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.start();
    real_http_ = std::make_shared<const HttpsClient>(server_.client_hooks());
  }

  void TearDown() override { server_.stop(); }

  struct Party {
    std::shared_ptr<FlakyHttp> http;
    std::optional<Account> account;
    std::filesystem::path path;
    AccountKey key;

    Account& operator*() { return *account; }
    Account* operator->() { return &*account; }
  };

  // A new account whose clock stands at noon of the fixture's day until the
  // test moves it, never on the machine's clock. Its signed prekey counts as
  // made at that moment (create dates it by the machine's clock), so that it
  // rotates when a test walks the clock on by its lifetime.
  Party make_party(std::string_view name) {
    Party party;
    party.http = std::make_shared<FlakyHttp>(real_http_);
    party.path = scratch_ / (std::string(name) + ".quorvantis");
    party.key = test::random_account_key();
    auto made = Account::create(party.path, party.key.copy(), name, server_.base_url(), party.http);
    EXPECT_TRUE(made.has_value()) << made.error();
    party.account.emplace(std::move(*made));
    at(party, test::kFixtureNoon);
    party->state.prekeys.spk_created = test::kFixtureNoon;
    const auto saved = party->save();
    EXPECT_TRUE(saved.has_value()) << saved.error().text;
    return party;
  }

  // The account as its file holds it now, over `http` (the party's own
  // unless told), on the clock that the party's account runs on: a program
  // started again keeps the machine's clock.
  Account reopen(const Party& party, std::shared_ptr<const HttpClient> http = nullptr) {
    if (!http) http = party.http;
    auto opened = Account::open(party.path, party.key.copy(), std::move(http));
    EXPECT_TRUE(opened.has_value()) << opened.error();
    if (opened && party.account) opened->clock = party.account->clock;
    return std::move(*opened);
  }

  // `from` adds `to` through `to`'s published invite; answers the contact id.
  std::string introduce(Party& from, Party& to) {
    auto invite = to->current_invite();
    EXPECT_TRUE(invite.has_value()) << invite.error();
    auto id = from->add_contact(invite->text(), std::nullopt);
    EXPECT_TRUE(id.has_value()) << id.error();
    return *id;
  }

  // The sync and send of a party that must succeed; a failure is reported
  // and an empty result lets the test run on to its own checks.
  std::vector<SyncEvent> sync(Party& party) {
    auto events = party->sync();
    EXPECT_TRUE(events.has_value()) << events.error();
    if (events) expect_file_holds_state(party);
    return events ? std::move(*events) : std::vector<SyncEvent>{};
  }

  // A sync that succeeded leaves the state in the file, whether it wrote it
  // or found it there already.
  static void expect_file_holds_state(const Party& party) {
    auto stored = load_store(party.path, party.key.view());
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    EXPECT_EQ(test::state_bytes(*stored), test::state_bytes(party.account->state));
  }

  StoredMessage send(Party& party, const std::string& id, std::string_view text) {
    auto sent = party->send(id, text);
    EXPECT_TRUE(sent.has_value()) << sent.error();
    return sent ? std::move(*sent) : StoredMessage{};
  }

  // b adds a through a's invite and writes first; a syncs and answers; b
  // syncs. Afterwards both hold a running session and know each other's
  // inbox key.
  void converse(Party& a, Party& b) {
    const std::string ann = introduce(b, a);
    send(b, ann, "hello");
    sync(a);
    send(a, id_of(b), "hi");
    sync(b);
  }

  // The party's clock stands still at `seconds` since the epoch.
  static void at(Party& party, std::uint64_t seconds) {
    party->clock = [seconds] { return seconds; };
  }

  static MailboxId fixed_inbox_of(Party& party) {
    return inbox_id(party->state.prekeys.fixed_inbox_signing_key().public_key);
  }

  static std::string id_of(Party& party) { return contact_id(party->state.identity.cert.identity); }

  std::size_t fixed_inbox_items(Party& party) {
    const auto key = party->state.prekeys.fixed_inbox_signing_key();
    const MailboxId id = inbox_id(key.public_key);
    return server_.stored_items(id);
  }

  qv::test::MailboxTestServer server_;
  test::ScratchFolder scratch_;
  std::shared_ptr<const HttpClient> real_http_;
};

}  // namespace qv::net::test_support
