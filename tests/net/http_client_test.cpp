#include "net/http_client.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tls_test_server.hpp"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using test::TlsTestServer;
using test::TlsTestServerOptions;

// The time limit of the clients that are meant to run out of time: long
// enough for a handshake and a request on a busy machine. The server's
// stalling handlers hold out far longer, until the test lets them go.
constexpr auto kHurriedLimit = 2s;
// Time enough for a handshake, the request and the first part of a reply on
// a busy machine: a deadline this far ahead falls after the reply has begun.
constexpr auto kReplyStartRoom = 10s;
constexpr auto kStallLimit = 30s;
constexpr auto kStallStep = 10ms;
constexpr int kStallSteps = static_cast<int>(kStallLimit / kStallStep);

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

HttpRequest get(const std::string& url) {
  HttpRequest request;
  request.url = url;
  return request;
}

// What the server saw of the connection and of the request.
struct Seen {
  std::string group;
  int tls_version = 0;
  std::string server_name;
  std::string method;
  std::string content_type;
  bool has_content_type = false;
  std::string pow;
  std::string body;
};

class HttpsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.routes().Get("/status/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("refused: " + req.matches[1].str(), "text/plain");
    });
    server_.routes().Get("/empty-error",
                         [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    server_.routes().Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/status/200");
    });
    server_.routes().Get("/bytes/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "application/octet-stream");
    });
    server_.routes().Get(
        "/error-bytes/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
          res.status = 503;
          res.set_content(std::string(std::stoul(req.matches[1]), 'e'), "text/plain");
        });
    // A body with no announced length that never ends.
    server_.routes().Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [](std::size_t, httplib::DataSink& sink) {
                                         static const std::string chunk(16384, 'z');
                                         return sink.write(chunk.data(), chunk.size());
                                       });
    });
    server_.routes().Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      for (int i = 0; i < kStallSteps && !release_.load(); ++i) {
        std::this_thread::sleep_for(kStallStep);
      }
      res.set_content("late", "text/plain");
    });
    // Part of a body, then nothing until the test lets go.
    auto stalled = [this](int status) {
      return [this, status](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_chunked_content_provider("text/plain", [this](std::size_t offset,
                                                              httplib::DataSink& sink) {
          if (offset == 0) return sink.write("partial", 7);
          for (int i = 0; i < kStallSteps && !release_.load(); ++i) {
            std::this_thread::sleep_for(kStallStep);
          }
          return false;
        });
      };
    };
    server_.routes().Get("/stalled-error", stalled(500));
    server_.routes().Get("/stalled-success", stalled(200));
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      SSL* ssl = const_cast<SSL*>(req.ssl);
      seen_.group = TlsTestServer::negotiated_group(req);
      seen_.tls_version = ssl != nullptr ? SSL_version(ssl) : 0;
      const char* sni =
          ssl != nullptr ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
      seen_.server_name = sni != nullptr ? sni : "";
      seen_.method = req.method;
      seen_.has_content_type = req.has_header("Content-Type");
      seen_.content_type = req.get_header_value("Content-Type");
      seen_.pow = req.get_header_value("x-pow");
      seen_.body = req.body;
      res.set_content("ok", "text/plain");
    };
    server_.routes().Get("/record", record);
    server_.routes().Put("/record", record);
    server_.routes().Post("/record", record);
    server_.start();
  }

  void TearDown() override { release_ = true; }

  // Declared before the server, which stops (and waits for its handlers)
  // before they go.
  Seen seen_;
  std::atomic<bool> release_{false};
  TlsTestServer server_;
  HttpsClient client_{server_.client_hooks()};
};

TEST_F(HttpsClientTest, SpeaksTls13WithTheHybridGroupOnly) {
  const auto start = std::chrono::steady_clock::now();
  const auto reply = client_.send(get(server_.base_url() + "/record"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(text(reply->body), "ok");
  EXPECT_EQ(seen_.group, "X25519MLKEM768");
  EXPECT_EQ(seen_.tls_version, TLS1_3_VERSION);
  std::printf("one request with its handshake: %.1f ms\n",
              std::chrono::duration<double, std::milli>(elapsed).count());
}

TEST_F(HttpsClientTest, SendsTheServerName) {
  const auto reply =
      client_.send(get("https://localhost:" + std::to_string(server_.port()) + "/record"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(seen_.server_name, "localhost");
}

TEST_F(HttpsClientTest, SendsMethodHeadersAndBodyUnchanged) {
  struct Case {
    HttpMethod method;
    const char* name;
    std::vector<HttpHeader> headers;
    std::string body;
    bool has_content_type;
  };
  // The body holds bytes that a form encoder would touch.
  const std::string binary("a=b&c\0\xff\r\n", 10);
  const Case cases[] = {
      {HttpMethod::Put, "PUT", {{"x-pow", "00000000000012ab"}}, binary, false},
      {HttpMethod::Put, "PUT", {{"x-pow", "0"}, {"content-type", "application/json"}}, "{}", true},
      {HttpMethod::Post,
       "POST",
       {{"Content-Type", "application/json; charset=utf-8"}},
       "{\n}",
       true},
      {HttpMethod::Post, "POST", {}, "", false},
      {HttpMethod::Get, "GET", {}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.body);
    HttpRequest request = get(server_.base_url() + "/record");
    request.method = c.method;
    request.headers = c.headers;
    request.body = bytes(c.body);
    const auto reply = client_.send(request);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(seen_.method, c.name);
    EXPECT_EQ(seen_.body, c.body);
    EXPECT_EQ(seen_.has_content_type, c.has_content_type) << seen_.content_type;
    for (const HttpHeader& h : c.headers) {
      EXPECT_EQ(h.name == "x-pow" ? seen_.pow : seen_.content_type, h.value);
    }
  }
}

TEST_F(HttpsClientTest, ErrorStatusesAreOrdinaryReplies) {
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/status/404", 404, "refused: 404"},
      {"/status/429", 429, "refused: 429"},
      {"/status/500", 500, "refused: 500"},
      {"/empty-error", 500, ""},
      {"/redirect", 302, ""},  // redirects are not followed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto reply = client_.send(get(server_.base_url() + c.path));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(text(reply->body), c.body);
  }
}

TEST_F(HttpsClientTest, RepliesBeyondTheLimitAreRefused) {
  constexpr std::size_t kLookupLimit = 65536;
  struct Case {
    std::string path;
    std::size_t limit;
    bool accepted;
  };
  const Case cases[] = {
      {"/bytes/65536", kLookupLimit, true},
      {"/bytes/65537", kLookupLimit, false},
      {"/bytes/0", 0, true},
      {"/bytes/1", 0, false},
      {"/endless", kLookupLimit, false},
      // An error reply's body is read up to the general limit, whatever the
      // request's limit for a successful one.
      {"/error-bytes/65537", kLookupLimit, true},
      {"/error-bytes/" + std::to_string(kMaxReplyBytes), kLookupLimit, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpRequest request = get(server_.base_url() + c.path);
    request.body_limit = c.limit;
    const auto reply = client_.send(request);
    if (c.accepted) {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_GT(reply->status, 0);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), reply_too_large_text(c.limit));
    }
  }
}

// The status of an error reply has arrived once its headers are in; a body
// that is too long, or that stops coming before the time limit, leaves the
// reply with its status and an empty body instead of failing the request.
TEST_F(HttpsClientTest, ErrorReplyWhoseBodyCannotBeReadComesBackEmpty) {
  const auto too_long =
      client_.send(get(server_.base_url() + "/error-bytes/" + std::to_string(kMaxReplyBytes + 1)));
  ASSERT_TRUE(too_long) << too_long.error();
  EXPECT_EQ(too_long->status, 503);
  EXPECT_TRUE(too_long->body.empty());

  HttpsTestHooks hooks = server_.client_hooks();
  hooks.time_limit = kHurriedLimit;
  const HttpsClient hurried(hooks);
  const auto stalled = hurried.send(get(server_.base_url() + "/stalled-error"));
  release_ = true;
  ASSERT_TRUE(stalled) << stalled.error();
  EXPECT_EQ(stalled->status, 500);
  EXPECT_TRUE(stalled->body.empty());

  // A successful reply that stops coming is still a transport failure.
  release_ = false;
  const auto stalled_success = hurried.send(get(server_.base_url() + "/stalled-success"));
  release_ = true;
  ASSERT_FALSE(stalled_success);
  EXPECT_TRUE(
      stalled_success.error().starts_with(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)))
      << stalled_success.error();
}

TEST_F(HttpsClientTest, SuccessBodyCanBeLeftUnread) {
  HttpRequest request = get(server_.base_url() + "/endless");
  request.read_success_body = false;
  const auto reply = client_.send(request);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(reply->body.empty());

  // An error reply is read all the same.
  request.url = server_.base_url() + "/status/500";
  const auto error = client_.send(request);
  ASSERT_TRUE(error) << error.error();
  EXPECT_EQ(text(error->body), "refused: 500");
}

TEST_F(HttpsClientTest, TimeLimitCoversTheWholeExchange) {
  HttpsTestHooks hooks = server_.client_hooks();
  hooks.time_limit = kHurriedLimit;
  const HttpsClient hurried(hooks);
  // The limit holds for an exchange on a kept connection as for a new one.
  ASSERT_TRUE(hurried.send(get(server_.base_url() + "/record")));
  const auto start = std::chrono::steady_clock::now();
  const auto reply = hurried.send(get(server_.base_url() + "/slow"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  release_ = true;
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)))
      << reply.error();
  EXPECT_GE(elapsed, kHurriedLimit);
  // Ended by the limit, not by the server's late answer.
  EXPECT_LT(elapsed, kStallLimit);
  EXPECT_EQ(server_.handshakes(), 1U);
}

// The exchange ends at the earlier of the client's limit and the request's
// deadline, and a deadline ends it as the limit does: a time-limit failure,
// told apart by whether the reply had begun.
TEST_F(HttpsClientTest, AnExchangeEndsAtTheEarlierOfLimitAndDeadline) {
  HttpsTestHooks patient_hooks = server_.client_hooks();
  patient_hooks.time_limit = 1h;
  const HttpsClient patient(patient_hooks);
  EXPECT_EQ(patient.time_limit(), 1h);
  HttpsTestHooks hurried_hooks = server_.client_hooks();
  hurried_hooks.time_limit = kHurriedLimit;
  const HttpsClient hurried(hurried_hooks);

  struct Case {
    const char* name;
    const HttpsClient& client;
    std::string path;
    std::chrono::steady_clock::duration deadline_in;
    bool reply_began;
  };
  const Case cases[] = {
      {"deadline before any reply", patient, "/slow", kHurriedLimit, false},
      {"deadline in a reply that stalled", patient, "/stalled-success", kReplyStartRoom, true},
      {"client limit before the deadline", hurried, "/slow", 1h, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request = get(server_.base_url() + c.path);
    const auto start = std::chrono::steady_clock::now();
    request.deadline = start + c.deadline_in;
    const auto reply = c.client.send(request);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)))
        << reply.error();
    EXPECT_EQ(reply.error().reply_began(), c.reply_began) << reply.error();
    // Ended on the client's side, before the server's held replies let go.
    EXPECT_LT(elapsed, kStallLimit);
  }
}

// A request whose deadline has come fails before it is sent, so a caller
// may treat it as never made; one whose deadline lies beyond its reply goes
// as any other, on the kept connection.
TEST_F(HttpsClientTest, DeadlinesThatDoNotCutTheExchange) {
  const auto now = std::chrono::steady_clock::now();
  for (const auto deadline : {now - 1h, now}) {
    HttpRequest request = get(server_.base_url() + "/record");
    request.deadline = deadline;
    const auto reply = client_.send(request);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), kDeadlinePassedText);
    EXPECT_FALSE(reply.error().maybe_sent());
    EXPECT_FALSE(reply.error().reply_began());
  }
  EXPECT_TRUE(seen_.method.empty());
  EXPECT_EQ(server_.handshakes(), 0U);

  for (const std::string path : {"/bytes/100000", "/status/500", "/record"}) {
    SCOPED_TRACE(path);
    HttpRequest request = get(server_.base_url() + path);
    request.deadline = std::chrono::steady_clock::now() + 1h;
    const auto reply = client_.send(request);
    ASSERT_TRUE(reply) << reply.error();
    const auto plain = client_.send(get(server_.base_url() + path));
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(reply->status, plain->status);
    EXPECT_EQ(reply->body, plain->body);
  }
  EXPECT_EQ(server_.handshakes(), 1U);
}

TEST_F(HttpsClientTest, OnlyHttpsUrlsAreAccepted) {
  for (const std::string& url :
       {"http://127.0.0.1:" + std::to_string(server_.port()) + "/record",
        std::string("ftp://127.0.0.1/record"), std::string("127.0.0.1/record")}) {
    SCOPED_TRACE(url);
    const auto reply = client_.send(get(url));
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with(curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL)))
        << reply.error();
  }
  EXPECT_TRUE(seen_.method.empty());
}

// A URL may come from outside (an invite names its mailbox server). Its text
// reaches the transport as a C string, so a NUL would cut it short and send
// the request somewhere else; no control character is let through at all.
TEST_F(HttpsClientTest, UrlsWithControlCharactersAreRefused) {
  const std::string base = server_.base_url();
  for (const std::string& url :
       {base + std::string("/rec\0ord", 8), base + std::string("/record\0", 8),
        base + "/record\r\nx-pow: 0", base + "/record\t", base + "/record\x7f",
        base + "/record\x1b"}) {
    SCOPED_TRACE(testing::PrintToString(url));
    const auto reply = client_.send(get(url));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), kUrlControlCharacterText);
  }
  EXPECT_TRUE(seen_.method.empty());
}

TEST_F(HttpsClientTest, OneClientServesSeveralThreadsAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kRequestsEach = 3;
  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRequestsEach; ++i) {
        const auto reply = client_.send(get(server_.base_url() + "/bytes/1000"));
        if (reply && reply->status == 200 && reply->body.size() == 1000) ++succeeded;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(succeeded.load(), kThreads * kRequestsEach);
}

// The requests of one client, successes and error replies, bodies read or
// left unread, go over one connection.
TEST_F(HttpsClientTest, RequestsShareOneConnection) {
  struct Step {
    HttpMethod method;
    std::string path;
    bool read_success_body;
    int status;
  };
  const Step steps[] = {
      {HttpMethod::Get, "/record", true, 200},       {HttpMethod::Put, "/record", false, 200},
      {HttpMethod::Get, "/status/500", true, 500},   {HttpMethod::Post, "/record", false, 200},
      {HttpMethod::Get, "/bytes/100000", true, 200}, {HttpMethod::Get, "/status/404", false, 404},
      {HttpMethod::Post, "/record", true, 200},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.path);
    HttpRequest request = get(server_.base_url() + step.path);
    request.method = step.method;
    request.body = bytes("{}");
    request.read_success_body = step.read_success_body;
    const auto reply = client_.send(request);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, step.status);
  }
  EXPECT_EQ(server_.handshakes(), 1U);
  EXPECT_EQ(seen_.group, "X25519MLKEM768");
}

// A server that closes every connection after one request: each request
// opens a new connection, and each new one resumes the session of the last,
// still over the hybrid group only.
TEST(HttpsConnectionTest, NewConnectionsResumeTheSessionOverTheHybridGroup) {
  TlsTestServerOptions options;
  options.keep_alive_requests = 1;
  TlsTestServer server(options);
  std::vector<std::string> groups;
  server.routes().Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    groups.push_back(TlsTestServer::negotiated_group(req));
    res.set_content("ok", "text/plain");
  });
  server.start();
  const HttpsClient client(server.client_hooks());
  constexpr std::size_t kRequests = 3;
  for (std::size_t i = 0; i < kRequests; ++i) {
    const auto reply = client.send(get(server.base_url() + "/"));
    ASSERT_TRUE(reply) << reply.error();
  }
  EXPECT_EQ(server.handshakes(), kRequests);
  EXPECT_EQ(server.resumed_handshakes(), kRequests - 1);
  EXPECT_EQ(groups, std::vector<std::string>(kRequests, "X25519MLKEM768"));
}

// A server that drops idle connections at once: a kept connection may be
// dead when the next request comes. Every request still arrives, and arrives
// once. (The server drops them on the test's word: a keep-alive time of zero
// would also drop a fresh connection whose request is a moment late.)
TEST(HttpsConnectionTest, DroppedIdleConnectionsAreReplacedWithoutRepeats) {
  TlsTestServer server;
  std::mutex mutex;
  std::vector<std::string> received;
  server.routes().Put("/", [&](const httplib::Request& req, httplib::Response& res) {
    const std::scoped_lock lock(mutex);
    received.push_back(req.body);
    res.set_content("stored", "text/plain");
  });
  server.start();
  const HttpsClient client(server.client_hooks());
  std::vector<std::string> sent;
  for (int i = 0; i < 8; ++i) {
    HttpRequest request = get(server.base_url() + "/");
    request.method = HttpMethod::Put;
    sent.push_back("item " + std::to_string(i));
    request.body = bytes(sent.back());
    request.read_success_body = false;
    const auto reply = client.send(request);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    // The server gives the idle connection up.
    server.drop_open_connections();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (server.open_connections() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(server.open_connections(), 0U) << "request " << i;
  }
  const std::scoped_lock lock(mutex);
  EXPECT_EQ(received, sent);
  EXPECT_GT(server.handshakes(), 1U);
}

// Servers the client must not talk to: each fails in the handshake or the
// certificate check, and no request reaches the server. A server without the
// hybrid group is told apart from the other handshake failures.
TEST(HttpsRefusalTest, RefusesServersItCannotTrustOrAgreeWith) {
  struct Case {
    const char* name;
    TlsTestServerOptions options;
    bool trust_test_root;
    CURLcode expected;
    bool no_common_key_exchange;
  };
  TlsTestServerOptions classical;
  classical.groups = "X25519:P-256";
  TlsTestServerOptions old_version;
  old_version.groups = "X25519:P-256";
  old_version.max_tls_version = TLS1_2_VERSION;
  TlsTestServerOptions other_name;
  other_name.cert_names = {"mailbox.invalid"};
  const Case cases[] = {
      {"classical groups only", classical, true, CURLE_SSL_CONNECT_ERROR, true},
      {"TLS 1.2 only", old_version, true, CURLE_SSL_CONNECT_ERROR, false},
      {"root not trusted", TlsTestServerOptions{}, false, CURLE_PEER_FAILED_VERIFICATION, false},
      {"certificate for another name", other_name, true, CURLE_PEER_FAILED_VERIFICATION, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsTestServer server(c.options);
    bool reached = false;
    server.routes().Get("/", [&](const httplib::Request&, httplib::Response&) { reached = true; });
    server.start();
    const HttpsClient client =
        c.trust_test_root ? HttpsClient(server.client_hooks()) : HttpsClient();
    const auto reply = client.send(get(server.base_url() + "/"));
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with(curl_easy_strerror(c.expected))) << reply.error();
    EXPECT_EQ(reply.error().find(kNoCommonKeyExchangeDetail) != std::string::npos,
              c.no_common_key_exchange)
        << reply.error();
    EXPECT_FALSE(reached);
  }
}

// libcurl writes the TLS secrets of every connection to the file that
// SSLKEYLOGFILE names. The program has no environment settings of its own,
// and none may make it leak its traffic keys. (curl reads the variable once
// when it starts, so this test only proves something in a process of its
// own, which is how CTest runs each test.)
TEST(HttpsKeyLogTest, SessionSecretsNeverReachAKeyLogFile) {
  const std::string path = ::testing::TempDir() + "qv-keylog-" + std::to_string(::getpid());
  std::remove(path.c_str());
  ASSERT_EQ(::setenv("SSLKEYLOGFILE", path.c_str(), 1), 0);
  TlsTestServer server;
  server.routes().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  server.start();
  const HttpsClient client(server.client_hooks());
  const auto reply = client.send(get(server.base_url() + "/"));
  ::unsetenv("SSLKEYLOGFILE");
  ASSERT_TRUE(reply) << reply.error();
  std::string logged;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) logged.append(buf, n);
    std::fclose(f);
  }
  std::remove(path.c_str());
  EXPECT_EQ(logged, "");
}

}  // namespace
}  // namespace qv::net
