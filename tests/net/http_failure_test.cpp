// Whether a failed exchange may have reached the server, and whether its reply
// had begun: callers undo their own state only when the request cannot have
// reached the server, and a sync ends early only when no reply began.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "net/http_client.hpp"
#include "tests/support/tls_test_server.hpp"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using test::TlsTestServer;
using test::TlsTestServerOptions;

HttpRequest put(const std::string& url) {
  HttpRequest request;
  request.method = HttpMethod::Put;
  request.url = url;
  request.body = Bytes(100, 'b');
  return request;
}

TEST(HttpFailureTest, FailuresAreToldApartByHowFarTheExchangeGot) {
  std::atomic<bool> release{false};
  std::atomic<int> reached{0};
  TlsTestServer server;
  server.routes().Put("/slow", [&](const httplib::Request&, httplib::Response& res) {
    ++reached;
    // Until the test lets go at its end, far beyond the hurried client's limit.
    release.wait(false);
    res.set_content("late", "text/plain");
  });
  // Replies that begin and then stall or break off.
  const auto begin_then = [&](bool hold) {
    return [&release, hold](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "text/plain", [&release, hold](std::size_t offset, httplib::DataSink& sink) {
            if (offset == 0) return sink.write("begun", 5);
            if (hold) release.wait(false);
            return false;
          });
    };
  };
  server.routes().Put("/stalls", begin_then(true));
  server.routes().Put("/breaks", begin_then(false));
  server.start();
  // Held handlers are let go however the test ends, before the server stops.
  struct LetGo {
    std::atomic<bool>& release;
    ~LetGo() {
      release = true;
      release.notify_all();
    }
  } let_go{release};

  TlsTestServerOptions classical;
  classical.groups = "X25519:P-256";
  TlsTestServer classical_server(classical);
  classical_server.start();

  // A port that was just free: nothing listens there.
  std::string closed_url;
  {
    TlsTestServer gone;
    gone.start();
    closed_url = gone.base_url() + "/slow";
    gone.stop();
  }

  HttpsTestHooks hurried_hooks = server.client_hooks();
  // Ends the held replies; long enough for the handshake, the request and
  // the first part of a reply on a busy machine.
  hurried_hooks.time_limit = 10s;
  const HttpsClient hurried(hurried_hooks);
  const HttpsClient trusting(server.client_hooks());
  const HttpsClient classical_client(classical_server.client_hooks());
  const HttpsClient untrusting;

  struct Case {
    const char* name;
    const HttpsClient& client;
    std::string url;
    bool maybe_sent;
    bool reply_began;
  };
  const std::string base = server.base_url();
  const Case cases[] = {
      {"control character in the URL", trusting, base + "/slow\r\n", false, false},
      {"connection refused", trusting, closed_url, false, false},
      {"no common key exchange", classical_client, classical_server.base_url() + "/slow", false,
       false},
      {"certificate not trusted", untrusting, base + "/slow", false, false},
      {"no reply in time after the request", hurried, base + "/slow", true, false},
      {"a reply that ran out of time", hurried, base + "/stalls", true, true},
      {"a reply that broke off", trusting, base + "/breaks", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResult reply = c.client.send(put(c.url));
    ASSERT_FALSE(reply);
    EXPECT_FALSE(reply.error().empty());
    EXPECT_EQ(reply.error().maybe_sent(), c.maybe_sent) << reply.error();
    EXPECT_EQ(reply.error().reply_began(), c.reply_began) << reply.error();
  }
  // Only the case without a reply in time reached the slow handler.
  EXPECT_EQ(reached.load(), 1);
}

}  // namespace
}  // namespace qv::net
