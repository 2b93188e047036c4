#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include "tests/support/tls_test_server.hpp"

namespace qv::net {
namespace {

TEST(HttpsClientTest, Smoke) {
  test::TlsTestServer server;
  std::string group;
  server.routes().Get("/hello", [&](const httplib::Request& req, httplib::Response& res) {
    group = test::TlsTestServer::negotiated_group(req);
    res.set_content("hi", "text/plain");
  });
  server.start();
  HttpsClient client(server.client_hooks());
  HttpRequest request;
  request.url = server.base_url() + "/hello";
  const auto reply = client.send(request);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(group, "X25519MLKEM768");
}

}  // namespace
}  // namespace qv::net
