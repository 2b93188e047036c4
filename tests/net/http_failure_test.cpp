// Whether a failed exchange may have reached the server: callers undo their
// own state only when it cannot have.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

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

TEST(HttpFailureTest, FailuresBeforeTheRequestLeftAreToldApart) {
  std::atomic<bool> release{false};
  std::atomic<int> reached{0};
  TlsTestServer server;
  server.routes().Put("/slow", [&](const httplib::Request&, httplib::Response& res) {
    ++reached;
    // Far beyond the hurried client's limit; the test lets go at its end.
    for (int i = 0; i < 3000 && !release.load(); ++i) std::this_thread::sleep_for(10ms);
    res.set_content("late", "text/plain");
  });
  server.start();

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
  // Long enough for the handshake and the request on a busy machine.
  hurried_hooks.time_limit = 2s;
  const HttpsClient hurried(hurried_hooks);
  const HttpsClient trusting(server.client_hooks());
  const HttpsClient classical_client(classical_server.client_hooks());
  const HttpsClient untrusting;

  struct Case {
    const char* name;
    const HttpsClient& client;
    std::string url;
    bool maybe_sent;
  };
  const Case cases[] = {
      {"control character in the URL", trusting, server.base_url() + "/slow\r\n", false},
      {"connection refused", trusting, closed_url, false},
      {"no common key exchange", classical_client, classical_server.base_url() + "/slow", false},
      {"certificate not trusted", untrusting, server.base_url() + "/slow", false},
      {"no reply in time after the request", hurried, server.base_url() + "/slow", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResult reply = c.client.send(put(c.url));
    ASSERT_FALSE(reply);
    EXPECT_FALSE(reply.error().empty());
    EXPECT_EQ(reply.error().maybe_sent(), c.maybe_sent) << reply.error();
  }
  release = true;
  // Only the last case reached the handler.
  EXPECT_EQ(reached.load(), 1);
}

}  // namespace
}  // namespace qv::net
