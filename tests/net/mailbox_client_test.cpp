#include "net/mailbox_client.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "core/day_keys.hpp"
#include "core/hex.hpp"
#include "net/base64.hpp"
#include "net/pow.hpp"
#include "tests/support/mailbox_test_server.hpp"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using Server = test::MailboxTestServer;
using Id = std::array<std::uint8_t, 32>;

// Time enough for a handshake, the request and the first part of a reply on
// a busy machine: a deadline this far ahead falls after the reply has begun.
// The test server's held replies last longer.
constexpr auto kReplyStartRoom = 10s;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Id id_of(std::uint8_t v) {
  Id id{};
  id.fill(v);
  return id;
}

ExpandedSigningKey key_of(std::uint8_t v) {
  const Id seed = id_of(v);
  return ed25519_expand_seed(seed);
}

// A client that is never used to connect.
class UnusedHttp final : public HttpClient {
 public:
  HttpResult send(const HttpRequest&) const override {
    ADD_FAILURE() << "no request expected";
    return std::unexpected(std::string("unused"));
  }
};

TEST(MailboxClientTest, BaseUrlLosesEveryTrailingSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://mb.example", "https://mb.example/v1/fetch"},
      {"https://mb.example/", "https://mb.example/v1/fetch"},
      {"https://mb.example///", "https://mb.example/v1/fetch"},
      {"https://mb.example/api//", "https://mb.example/api/v1/fetch"},
      {"https://mb.example/ ", "https://mb.example/ /v1/fetch"},
      {"///", "/v1/fetch"},
      {"", "/v1/fetch"},
  };
  const auto http = std::make_shared<const UnusedHttp>();
  for (const auto& [base, url] : cases) {
    EXPECT_EQ(MailboxClient(base, http).url("fetch"), url) << base;
  }
}

TEST(MailboxClientTest, CheckStatusPassesOnlyTwoHundreds) {
  struct Case {
    int status;
    std::string body;
    const char* error;  // nullptr: passes
  };
  const Case cases[] = {
      {200, "ok", nullptr},
      {204, "", nullptr},
      {299, "", nullptr},
      {199, "early", "mailbox: 199 early"},
      {300, "", "mailbox: 300 "},
      {404, "no entry", "mailbox: 404 no entry"},
      {500, "  boom\n", "mailbox: 500 boom"},  // one line, trimmed
      // Bytes that are not UTF-8 are marked, not dropped.
      {503, "\xff\xfe ok", "mailbox: 503 \ufffd\ufffd ok"},
  };
  for (const auto& c : cases) {
    auto result = check_status(HttpReply{c.status, bytes_of(c.body)});
    if (c.error == nullptr) {
      ASSERT_TRUE(result.has_value()) << c.status;
      EXPECT_EQ(result->body, bytes_of(c.body));
    } else {
      ASSERT_FALSE(result.has_value()) << c.status;
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

// Every case below talks to the test server over TLS 1.3 with X25519MLKEM768
// on the loopback interface.
class MailboxExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.start();
    // The trailing "/" must not change any request URL.
    client_ = std::make_unique<MailboxClient>(server_.base_url() + "//", server_.client_hooks());
  }

  Server::Request last_request() const {
    const auto log = server_.requests();
    EXPECT_FALSE(log.empty());
    return log.empty() ? Server::Request{} : log.back();
  }

  // A request outside the client, to show what the server refuses.
  HttpReply raw_put(const std::string& path, const std::optional<std::string>& pow,
                    const Bytes& body) const {
    HttpsClient http(server_.client_hooks());
    HttpRequest request;
    request.method = HttpMethod::Put;
    request.url = server_.base_url() + path;
    if (pow) request.headers.push_back({kPowHeader, *pow});
    request.body = body;
    auto reply = http.send(request);
    EXPECT_TRUE(reply.has_value()) << reply.error();
    return reply.value_or(HttpReply{});
  }

  Server server_;
  std::unique_ptr<MailboxClient> client_;
};

TEST_F(MailboxExchangeTest, LookupHandsOutOneTimeBundlesThenTheFallback) {
  const Id dir = id_of(0xd1);
  const Id write = id_of(0x77);
  const Bytes one_time[] = {bytes_of("bundle-a"), bytes_of("bundle-b")};
  ASSERT_TRUE(client_->publish_directory(dir, write, bytes_of("fallback"), one_time));

  const Server::Request put = last_request();
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.path, "/v1/dir/" + to_hex(dir));
  EXPECT_EQ(put.tls_group, "X25519MLKEM768");
  EXPECT_EQ(put.content_type, "application/json");
  EXPECT_EQ(put.body, directory_entry_body(write, bytes_of("fallback"), one_time));
  ASSERT_TRUE(put.pow.has_value());
  EXPECT_EQ(put.pow->size(), kPowHeaderChars);
  EXPECT_EQ(*put.pow, pow_header_value(solve_pow(dir, bytes_of(put.body), kPowDifficulty)));

  for (const char* expected : {"bundle-a", "bundle-b", "fallback", "fallback"}) {
    const auto found = client_->lookup_directory(dir);
    ASSERT_TRUE(found.has_value()) << found.error();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ(**found, bytes_of(expected));
  }
  EXPECT_EQ(last_request().method, "GET");
  EXPECT_EQ(last_request().path, "/v1/dir/" + to_hex(dir));

  // No entry is an answer, not an error.
  const auto missing = client_->lookup_directory(id_of(0xd2));
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_FALSE(missing->has_value());
}

TEST_F(MailboxExchangeTest, OnlyTheSameWriteKeyReplacesAnEntry) {
  const Id dir = id_of(0xd1);
  const Id write = id_of(0x77);
  const Bytes first[] = {bytes_of("old")};
  ASSERT_TRUE(client_->publish_directory(dir, write, bytes_of("fb"), first));

  const auto refused = client_->publish_directory(dir, id_of(0x78), std::nullopt, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "mailbox: 403 write key mismatch");
  EXPECT_EQ(server_.directory_entry(dir)->one_time, std::vector<Bytes>{bytes_of("old")});

  // The tombstone that withdraws an invite replaces the entry.
  const Bytes revoked[] = {bytes_of("revoked")};
  ASSERT_TRUE(client_->publish_directory(dir, write, std::nullopt, revoked));
  EXPECT_EQ(last_request().body,
            R"({"write":")" + to_hex(write) + R"(","fallback":null,"one_time":["cmV2b2tlZA=="]})");
  // Whoever looks it up finds no entry, as after the server has let it go.
  EXPECT_EQ(client_->lookup_directory(dir).value(), std::nullopt);
  EXPECT_EQ(client_->lookup_directory(dir).value(), std::nullopt);
}

TEST_F(MailboxExchangeTest, DeliverFetchAndAck) {
  const ExpandedSigningKey key = key_of(0x42);
  const auto mailbox = inbox_id(key.public_key);
  const Bytes envelope(16384, 0xab);
  ASSERT_TRUE(client_->deliver(mailbox, envelope));
  const Server::Request put = last_request();
  EXPECT_EQ(put.path, "/v1/d/" + to_hex(mailbox));
  EXPECT_EQ(put.content_type, std::nullopt);
  EXPECT_EQ(bytes_of(put.body), envelope);
  ASSERT_TRUE(client_->deliver(mailbox, {}));  // an empty body pays its proof too
  EXPECT_EQ(server_.stored_items(mailbox), 2u);

  const auto fetched = client_->fetch(key);
  ASSERT_TRUE(fetched.has_value()) << fetched.error();
  ASSERT_EQ(fetched->size(), 2u);
  EXPECT_EQ((*fetched)[0].id, Server::kFirstItemId);
  EXPECT_EQ((*fetched)[0].blob, envelope);
  EXPECT_EQ((*fetched)[1].id, Server::kFirstItemId + 1);
  EXPECT_TRUE((*fetched)[1].blob.empty());

  const Server::Request fetch = last_request();
  EXPECT_EQ(fetch.path, "/v1/fetch");
  EXPECT_EQ(fetch.content_type, "application/json; charset=utf-8");
  EXPECT_TRUE(
      fetch.body.starts_with("{\n  \"public\": \"" + to_hex(key.public_key) + "\",\n  \"ts\": "));
  EXPECT_EQ(fetch.body.find("\"ids\""), std::string::npos);

  // Another key's mailbox is another mailbox.
  EXPECT_TRUE(client_->fetch(key_of(0x43)).value().empty());

  const std::uint64_t first[] = {(*fetched)[0].id};
  ASSERT_TRUE(client_->ack(key, first));
  const Server::Request ack = last_request();
  EXPECT_EQ(ack.path, "/v1/ack");
  EXPECT_NE(ack.body.find("\"ids\": [\n    " + std::to_string(first[0]) + "\n  ]\n}"),
            std::string::npos);
  const auto rest = client_->fetch(key);
  ASSERT_TRUE(rest.has_value()) << rest.error();
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ(rest->front().id, Server::kFirstItemId + 1);

  // An empty acknowledgement sends nothing.
  const std::size_t acks = server_.counters().acks;
  ASSERT_TRUE(client_->ack(key, {}));
  EXPECT_EQ(server_.counters().acks, acks);

  const std::uint64_t second[] = {rest->front().id};
  ASSERT_TRUE(client_->ack(key, second));
  EXPECT_TRUE(client_->fetch(key).value().empty());
  EXPECT_EQ(server_.stored_items(mailbox), 0u);
}

// A day mailbox: the sender blinds the announced inbox key, the owner blinds
// its seed, and both name the same mailbox.
TEST_F(MailboxExchangeTest, DayMailboxMeetsBetweenBlindedKeys) {
  const Id seed = id_of(0x42);
  const std::uint64_t day = 20000;
  const auto announced = ed25519_public_key(seed);
  const auto sender_view = blinded_public_key(announced, day);
  ASSERT_TRUE(sender_view.has_value());
  ASSERT_TRUE(client_->deliver(inbox_id(*sender_view), bytes_of("for today")));

  const BlindedSigningKey owner = blinded_signing_key(seed, day);
  const auto fetched = client_->fetch(owner);
  ASSERT_TRUE(fetched.has_value()) << fetched.error();
  ASSERT_EQ(fetched->size(), 1u);
  EXPECT_EQ(fetched->front().blob, bytes_of("for today"));
  // Neither the next day's key nor the unblinded key opens it.
  EXPECT_TRUE(client_->fetch(blinded_signing_key(seed, day + 1)).value().empty());
  EXPECT_TRUE(client_->fetch(ed25519_expand_seed(seed)).value().empty());

  const std::uint64_t ids[] = {fetched->front().id};
  ASSERT_TRUE(client_->ack(owner, ids));
  EXPECT_TRUE(client_->fetch(owner).value().empty());
}

TEST_F(MailboxExchangeTest, SignedRequestsAreRefusedWhenForgedOrStale) {
  const ExpandedSigningKey key = key_of(0x42);
  ASSERT_TRUE(client_->deliver(inbox_id(key.public_key), bytes_of("x")));

  // A signature by another key under this key's public key.
  ExpandedSigningKey forged = key_of(0x43);
  forged.public_key = key.public_key;
  EXPECT_EQ(client_->fetch(forged).error(), "mailbox: 401 bad signature");
  const std::uint64_t ids[] = {Server::kFirstItemId};
  EXPECT_EQ(client_->ack(forged, ids).error(), "mailbox: 401 bad signature");
  EXPECT_EQ(server_.stored_items(inbox_id(key.public_key)), 1u);

  // A few seconds of margin keep a tick of the clock from flipping the result.
  const auto window = static_cast<std::int64_t>(Server::kTimeWindowSeconds);
  for (const std::int64_t offset : {window + 5, -(window + 5)}) {
    server_.set_clock_offset(offset);
    EXPECT_EQ(client_->fetch(key).error(), "mailbox: 401 stale request") << offset;
    EXPECT_EQ(client_->ack(key, ids).error(), "mailbox: 401 stale request") << offset;
  }
  for (const std::int64_t offset : {window - 5, -(window - 5)}) {
    server_.set_clock_offset(offset);
    EXPECT_EQ(client_->fetch(key).value().size(), 1u) << offset;
  }
}

TEST_F(MailboxExchangeTest, WritesWithoutAValidProofAreRefused) {
  const Id mailbox = id_of(0x10);
  const Bytes body = bytes_of("envelope");
  const std::string path = "/v1/d/" + to_hex(mailbox);
  const PowCounter good = solve_pow(mailbox, body, kPowDifficulty);
  const PowCounter for_other_id = solve_pow(id_of(0x11), body, kPowDifficulty);
  const PowCounter for_other_body = solve_pow(mailbox, bytes_of("envelopf"), kPowDifficulty);
  // The smallest counter of a weaker difficulty that misses 16 bits.
  std::uint64_t weak = 0;
  PowCounter weak_counter{};
  for (;; ++weak) {
    for (std::size_t i = 0; i < 8; ++i)
      weak_counter[7 - i] = static_cast<std::uint8_t>(weak >> (8 * i));
    const std::uint32_t bits = leading_zero_bits(pow_attempt_digest(mailbox, body, weak_counter));
    if (bits >= 8 && bits < kPowDifficulty) break;
  }

  struct Case {
    std::optional<std::string> pow;
    int status;
  };
  const Case cases[] = {
      {std::nullopt, 400},
      {"", 400},
      {pow_header_value(good).substr(1), 400},
      {"0X" + pow_header_value(good).substr(2), 400},
      {pow_header_value(weak_counter), 403},
      {pow_header_value(for_other_id), 403},
      {pow_header_value(for_other_body), 403},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(raw_put(path, c.pow, body).status, c.status) << c.pow.value_or("(none)");
  }
  EXPECT_EQ(server_.stored_items(mailbox), 0u);
  EXPECT_EQ(raw_put(path, pow_header_value(good), body).status, 200);
  EXPECT_EQ(server_.stored_items(mailbox), 1u);

  // The same holds for the directory.
  const Id dir = id_of(0xd1);
  const Bytes entry = bytes_of(directory_entry_body(id_of(0x77), std::nullopt, {}));
  EXPECT_EQ(raw_put("/v1/dir/" + to_hex(dir), pow_header_value(for_other_id), entry).status, 403);
  EXPECT_FALSE(server_.directory_entry(dir).has_value());
  EXPECT_EQ(server_.counters().refused, std::size(cases) + 1);
}

TEST_F(MailboxExchangeTest, ErrorStatusesCarryTheBodyText) {
  const Id dir = id_of(0xd1);
  server_.fail_next(500, "boom");
  EXPECT_EQ(client_->lookup_directory(dir).error(), "mailbox: 500 boom");
  server_.fail_next(500, "");
  EXPECT_EQ(client_->lookup_directory(dir).error(), "mailbox: 500 ");
  server_.fail_next(404, "gone");
  EXPECT_EQ(client_->deliver(dir, bytes_of("x")).error(), "mailbox: 404 gone");
  server_.fail_next(429, "slow down");
  EXPECT_EQ(client_->ack(key_of(1), std::array<std::uint64_t, 1>{7}).error(),
            "mailbox: 429 slow down");

  // An error body too long to read is no text: the status alone remains.
  const std::string too_long(kErrorReplyLimit + 1, 'e');
  server_.fail_next(503, too_long);
  EXPECT_EQ(client_->deliver(dir, bytes_of("x")).error(), "mailbox: 503 ");
  // A 404 means no entry, whatever its body.
  server_.fail_next(404, too_long);
  EXPECT_EQ(client_->lookup_directory(dir).value(), std::nullopt);
}

// Only the server's own refusal of a request it received once says that
// nothing was stored; a delivery whose failure may hide a stored item must
// not be taken back by the sender.
TEST_F(MailboxExchangeTest, OnlyARefusalOfASingleCopyMeansADeliveryWasNotStored) {
  const Id mailbox = id_of(0xe1);
  // A first request that makes a kept connection for the deliveries.
  ASSERT_TRUE(client_->lookup_directory(id_of(0xd1)).has_value());

  struct Case {
    const char* name;
    void (*arm)(Server&);
    std::string error;
    bool maybe_stored;
    std::size_t stored;  // items the server holds afterwards
  };
  const Case cases[] = {
      {"refused", [](Server& s) { s.fail_next(400, "bad"); }, "mailbox: 400 bad", false, 0},
      {"server error after storing", [](Server& s) { s.fail_after_next("/v1/d/", 500); },
       "mailbox: 500 lost after the fact", true, 1},
      {"bad gateway", [](Server& s) { s.fail_next(502, "proxy"); }, "mailbox: 502 proxy", true, 1},
      {"unavailable after storing", [](Server& s) { s.fail_after_next("/v1/d/", 503); },
       "mailbox: 503 lost after the fact", true, 2},
      {"gateway time-out after storing", [](Server& s) { s.fail_after_next("/v1/d/", 504); },
       "mailbox: 504 lost after the fact", true, 3},
      // Stored, the kept connection dies without a reply, the HTTP client
      // sends the request again on a fresh one, and that copy is refused.
      {"refusal of a copy sent again", [](Server& s) { s.drop_after_next("/v1/d/", 403); },
       "mailbox: 403 sent twice", true, 4},
  };
  for (const Case& c : cases) {
    c.arm(server_);
    const auto delivered = client_->deliver(mailbox, bytes_of(c.name));
    ASSERT_FALSE(delivered.has_value()) << c.name;
    EXPECT_EQ(std::string(delivered.error()), c.error) << c.name;
    EXPECT_EQ(delivered.error().maybe_stored(), c.maybe_stored) << c.name;
    EXPECT_EQ(server_.stored_items(mailbox), c.stored) << c.name;
  }
}

// A fetch or acknowledgement whose deadline has come is not sent, and fails
// as a request that got no answer; one whose deadline lies beyond its
// exchange goes as any other.
TEST_F(MailboxExchangeTest, FetchAndAckGoOnlyBeforeTheirDeadline) {
  const ExpandedSigningKey key = key_of(0x42);
  const auto mailbox = inbox_id(key.public_key);
  const std::uint64_t ids[] = {server_.put_item(mailbox, bytes_of("kept"))};
  std::vector<ReadItem> read;
  const auto collect = [&](ReadItem item) { read.push_back(std::move(item)); };

  const auto passed = std::chrono::steady_clock::now();
  const auto fetched = client_->fetch_each(key, 100, collect, passed);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error(), kDeadlinePassedText);
  EXPECT_TRUE(fetched.error().transport());
  const auto acked = client_->ack(key, ids, passed);
  ASSERT_FALSE(acked);
  EXPECT_EQ(acked.error(), kDeadlinePassedText);
  EXPECT_TRUE(acked.error().transport());
  EXPECT_TRUE(read.empty());
  EXPECT_TRUE(server_.requests().empty());

  const auto later = std::chrono::steady_clock::now() + 1h;
  const auto whole = client_->fetch_each(key, 100, collect, later);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(*whole, FetchEnd::Whole);
  ASSERT_EQ(read.size(), 1U);
  EXPECT_EQ(read[0].id, ids[0]);
  EXPECT_EQ(read[0].blob, bytes_of("kept"));
  ASSERT_TRUE(client_->ack(key, ids, later));
  EXPECT_EQ(server_.stored_items(mailbox), 0U);
}

// A deadline that cuts a fetch reply ends it as the time limit would: the
// items that came before it are handed over, the fetch fails as a bad
// answer (the server did answer), and the items behind the cut stay on the
// server for the next fetch.
TEST_F(MailboxExchangeTest, ADeadlineCutsAFetchAfterTheItemsBeforeIt) {
  HttpsTestHooks patient_hooks = server_.client_hooks();
  patient_hooks.time_limit = 1h;
  const MailboxClient patient(server_.base_url(), patient_hooks);
  EXPECT_EQ(patient.time_limit(), 1h);

  const ExpandedSigningKey key = key_of(0x42);
  const auto mailbox = inbox_id(key.public_key);
  constexpr std::size_t kBlobBytes = 300;
  // A reply's share of one item: its base64 text, and its id and the JSON
  // around them with room to spare.
  constexpr std::size_t kItemReplyBytes = (kBlobBytes + 2) / 3 * 4 + 40;
  std::vector<std::uint64_t> ids;
  for (std::uint8_t i = 0; i < 3; ++i) {
    ids.push_back(server_.put_item(mailbox, Bytes(kBlobBytes, i)));
  }
  // The line carries two items; then the reply stalls.
  server_.cut_fetches(mailbox, 2 * kItemReplyBytes + kItemReplyBytes / 2, true);

  std::vector<ReadItem> read;
  const auto fetched = patient.fetch_each(
      key, 100, [&](ReadItem item) { read.push_back(std::move(item)); },
      std::chrono::steady_clock::now() + kReplyStartRoom);
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(fetched.error().starts_with(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)))
      << fetched.error();
  EXPECT_FALSE(fetched.error().transport());
  ASSERT_EQ(read.size(), 2U);
  for (std::uint8_t i = 0; i < 2; ++i) {
    EXPECT_EQ(read[i].id, ids[i]);
    EXPECT_EQ(read[i].blob, Bytes(kBlobBytes, i));
  }

  server_.clear_faults();
  const std::uint64_t handed[] = {ids[0], ids[1]};
  ASSERT_TRUE(patient.ack(key, handed, std::chrono::steady_clock::now() + 1h));
  EXPECT_EQ(server_.stored_items(mailbox), 1U);
}

TEST_F(MailboxExchangeTest, FetchRepliesAreReadStrictly) {
  const ExpandedSigningKey key = key_of(0x42);
  server_.fail_next(200, R"({"items":[{"id":1,"blob":"Zg=="},{"id":2,"blob":"Zg==\n"}]})");
  EXPECT_EQ(client_->fetch(key).error(), kBase64Error);
  server_.fail_next(200, R"({"items":[{"id":1,"blob":"Zg=="}]} x)");
  EXPECT_FALSE(client_->fetch(key).has_value());
  server_.fail_next(200, R"({"items":[{"id":1,"id":2,"blob":"Zg=="}]})");
  EXPECT_EQ(client_->fetch(key).error(), "fetch reply: repeated member \"id\"");
  server_.fail_next(200, R"( {"items":[],"more":{"items":1}} )");
  EXPECT_TRUE(client_->fetch(key).value().empty());
}

// The test server's slow line, which the sync's flood tests and benches lean
// on: a reply that fits the client's time limit arrives whole and counted to
// the byte; a longer one is cut by the limit where the line had got to, and
// only that much is counted.
TEST_F(MailboxExchangeTest, ASlowLineCarriesWhatItsPaceAllows) {
  const ExpandedSigningKey key = key_of(0x42);
  const auto mailbox = inbox_id(key.public_key);
  constexpr std::size_t kItems = 40;
  for (std::size_t i = 0; i < kItems; ++i) server_.put_item(mailbox, Bytes(16384, 0xab));
  const std::size_t whole = server_.fetch_reply_bytes(mailbox);

  // A quarter of a second on the line, under a limit of minutes.
  server_.slow_replies(whole * 4);
  const std::size_t before = server_.counters().fetched_bytes;
  const auto fetched = client_->fetch(key);
  ASSERT_TRUE(fetched.has_value()) << fetched.error();
  EXPECT_EQ(fetched->size(), kItems);
  EXPECT_EQ(server_.counters().fetched_bytes - before, whole);

  // Half a minute on the line, under a limit of half a second.
  server_.slow_replies(whole / 30);
  HttpsTestHooks hurried = server_.client_hooks();
  hurried.time_limit = std::chrono::milliseconds(500);
  const MailboxClient impatient(server_.base_url(), hurried);
  const std::size_t cut_from = server_.counters().fetched_bytes;
  std::size_t handed_over = 0;
  const auto cut = impatient.fetch_each(key, kItems, [&](ReadItem) { ++handed_over; });
  ASSERT_FALSE(cut.has_value());
  EXPECT_LT(handed_over, kItems);
  EXPECT_LT(server_.counters().fetched_bytes - cut_from, whole);
  EXPECT_EQ(server_.stored_items(mailbox), kItems);
}

TEST_F(MailboxExchangeTest, LookupReadsAtMost64KiB) {
  const Id write = id_of(0x77);
  const Id at_limit = id_of(0xd1);
  ASSERT_TRUE(client_->publish_directory(at_limit, write, Bytes(kDirectoryReplyLimit, 1), {}));
  EXPECT_EQ(client_->lookup_directory(at_limit).value()->size(), kDirectoryReplyLimit);

  const Id over = id_of(0xd2);
  ASSERT_TRUE(client_->publish_directory(over, write, Bytes(kDirectoryReplyLimit + 1, 1), {}));
  EXPECT_EQ(client_->lookup_directory(over).error(), reply_too_large_text(kDirectoryReplyLimit));
}

TEST_F(MailboxExchangeTest, TransportFailuresCarryTheHttpClientsText) {
  const std::string base = server_.base_url();
  server_.stop();
  const MailboxClient offline(base, server_.client_hooks());
  const auto result = offline.lookup_directory(id_of(1));
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().empty());
  EXPECT_EQ(result.error().find("mailbox:"), std::string::npos);
}

}  // namespace
}  // namespace qv::net
