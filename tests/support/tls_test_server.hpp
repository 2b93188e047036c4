// An HTTPS server on the loopback interface for tests of the network layer.
// It makes its own certificate authority and server certificate in memory,
// speaks TLS 1.3 with X25519MLKEM768 as its only group (unless a test asks
// for other settings), and serves whatever handlers the test registers.
//
// Use: construct, register handlers on routes(), call start(), then point a
// client made with client_hooks() at base_url(). The destructor stops it.
#pragma once

#include <httplib.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "net/http_client.hpp"

namespace qv::test {

struct TlsTestServerOptions {
  // Requests served on one connection before the server closes it, and how
  // long it waits for the next one before it closes an idle connection.
  std::size_t keep_alive_requests = 1000;
  std::time_t keep_alive_seconds = 5;
  // The server's group list, in OpenSSL's colon-separated form.
  std::string groups = "X25519MLKEM768";
  // TLS1_3_VERSION by default; TLS1_2_VERSION makes a server of the old kind.
  int max_tls_version = 0x0304;
  // Names in the server certificate; an entry that parses as an IP address
  // becomes an IP entry, the others DNS names.
  std::vector<std::string> cert_names = {"127.0.0.1", "localhost"};
};

class TlsTestServer {
 public:
  explicit TlsTestServer(TlsTestServerOptions options = {});
  virtual ~TlsTestServer();

  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  // Register handlers here before start(); the server must not be running.
  httplib::Server& routes();
  // The server's TLS context, for tests that watch the handshake; change it
  // only before start().
  SSL_CTX* ssl_context();

  // Binds 127.0.0.1 on a free port, starts serving on a thread of its own and
  // returns once the server accepts connections.
  void start();
  void stop();
  // Serves again after stop(), on the port of the first start, so that
  // clients holding base_url() reach it again.
  void restart();

  // "https://127.0.0.1:<port>", without a trailing "/".
  std::string base_url() const;
  std::uint16_t port() const noexcept { return port_; }
  // The test certificate authority's certificate, PEM.
  const std::string& ca_pem() const noexcept { return ca_pem_; }
  // The server's own certificate and private key, PEM, for a server of
  // another make that serves under the same authority.
  std::string server_cert_pem() const;
  std::string server_key_pem() const;
  // Standard base64 of the SHA-256 of the server certificate's public key
  // (its DER SubjectPublicKeyInfo), the form in which browsers pin a key.
  std::string server_spki_sha256_base64() const;

  // TLS handshakes begun so far: one for every TCP connection accepted, as a
  // connection carries a single handshake in TLS 1.3.
  std::size_t handshakes() const;
  // Of those, the ones that resumed an earlier session.
  std::size_t resumed_handshakes() const;
  // Connections still open on the server's side: handshaken and not yet
  // given up by the server.
  std::size_t open_connections() const;
  // Client settings that trust this server's authority, with a time limit
  // generous enough for a busy machine.
  net::HttpsTestHooks client_hooks() const;

  // The name of the key-exchange group negotiated on the connection that
  // carried this request ("X25519MLKEM768"), or "" when none is known.
  static std::string negotiated_group(const httplib::Request& request);
  // Shuts the connection that carried this request down at once, both ways:
  // the client sees it die without a reply.
  static void drop_connection(const httplib::Request& request);
  // Shuts every open connection down at once, both ways, as a server does
  // that gives up idle connections; the client is not told beforehand.
  void drop_open_connections();

 private:
  struct Impl;
  void serve();

  std::unique_ptr<Impl> impl_;
  std::string ca_pem_;
  std::uint16_t port_ = 0;
};

}  // namespace qv::test
