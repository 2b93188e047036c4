// What the hybrid group looks like on the wire: another implementation of
// X25519MLKEM768 only understands us if the code point and share sizes are
// the registered ones, which an exchange between two copies of our own
// provider would never show.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "net/http_client.hpp"
#include "net/tls/x25519_mlkem768.hpp"
#include "tests/support/tls_test_server.hpp"

namespace qv::net::tls {
namespace {

constexpr std::uint8_t kClientHello = 1;
constexpr std::uint8_t kServerHello = 2;
constexpr std::uint16_t kSupportedGroups = 0x000a;
constexpr std::uint16_t kKeyShare = 0x0033;
constexpr std::size_t kRandomBytes = 32;

// Big-endian reader over one handshake message (RFC 8446 section 3).
class Cursor {
 public:
  // Keeps a view and copies nothing, so the message bytes must outlive the cursor and the spans it
  // hands out.
  explicit Cursor(std::span<const std::uint8_t> data) : data_(data) {}

  std::uint32_t number(std::size_t bytes) {
    std::uint32_t value = 0;
    for (const std::uint8_t b : take(bytes)) value = value << 8 | b;
    return value;
  }
  std::span<const std::uint8_t> take(std::size_t bytes) {
    // The position never passes the end, so the subtraction cannot wrap. The first read that is
    // too long marks the cursor as failed for good: later reads give empty spans, and number()
    // gives 0.
    if (!ok_ || data_.size() - pos_ < bytes) {
      ok_ = false;
      return {};
    }
    const auto out = data_.subspan(pos_, bytes);
    pos_ += bytes;
    return out;
  }
  // Reads a length prefix and then that many bytes. With a two-byte prefix, 00 02 11 ec gives the
  // span 11 ec.
  std::span<const std::uint8_t> vector(std::size_t length_bytes) {
    return take(number(length_bytes));
  }
  bool ok() const noexcept { return ok_; }
  // Stays false after a read that failed short of the end, so loops must test ok() as well or they
  // would not finish.
  bool done() const noexcept { return pos_ == data_.size(); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

struct KeyShare {
  std::uint16_t group;
  std::size_t length;
  bool operator==(const KeyShare&) const = default;
};

// Entries add up over all the hellos read, so a second handshake would show as extra elements.
// Since parsed starts out true, it does not prove that a hello was seen; the comparisons of the
// lists do.
struct Hellos {
  std::vector<std::uint16_t> offered_groups;
  std::vector<KeyShare> client_shares;
  std::vector<KeyShare> server_shares;
  bool parsed = true;
};

// Walks the extensions of a ClientHello or ServerHello (RFC 8446 section
// 4.1.2 and 4.1.3) and records the groups and key shares.
void read_hello(std::span<const std::uint8_t> message, Hellos& out) {
  Cursor c(message);
  const auto type = static_cast<std::uint8_t>(c.number(1));
  Cursor body(c.vector(3));
  body.take(2 + kRandomBytes);  // legacy_version, random
  body.vector(1);               // legacy_session_id(_echo)
  if (type == kClientHello) {
    body.vector(2);  // cipher_suites
    body.vector(1);  // legacy_compression_methods
  } else {
    body.take(2 + 1);  // cipher_suite, legacy_compression_method
  }
  Cursor extensions(body.vector(2));
  while (extensions.ok() && !extensions.done()) {
    const auto ext = static_cast<std::uint16_t>(extensions.number(2));
    Cursor data(extensions.vector(2));
    if (ext == kSupportedGroups && type == kClientHello) {
      Cursor groups(data.vector(2));
      while (groups.ok() && !groups.done()) {
        out.offered_groups.push_back(static_cast<std::uint16_t>(groups.number(2)));
      }
    } else if (ext == kKeyShare && type == kClientHello) {
      Cursor shares(data.vector(2));
      while (shares.ok() && !shares.done()) {
        const auto group = static_cast<std::uint16_t>(shares.number(2));
        out.client_shares.push_back({group, shares.vector(2).size()});
      }
    } else if (ext == kKeyShare && type == kServerHello) {
      // A ServerHello names one share without a list length around it. A HelloRetryRequest has the
      // same message type but carries the group alone, so reading the share's length fails and
      // parsed turns false.
      const auto group = static_cast<std::uint16_t>(data.number(2));
      out.server_shares.push_back({group, data.vector(2).size()});
    }
    out.parsed = out.parsed && data.ok();
  }
  out.parsed = out.parsed && c.ok() && body.ok() && extensions.ok();
}

struct Watch {
  std::mutex mutex;
  Hellos hellos;
};

// OpenSSL calls this for messages in both directions. The direction argument is ignored, because
// the handshake type in the first byte already tells the client's hello from the server's.
void on_message(int, int, int content_type, const void* buf, std::size_t len, SSL*, void* arg) {
  if (content_type != SSL3_RT_HANDSHAKE || len == 0) return;
  const std::span bytes(static_cast<const std::uint8_t*>(buf), len);
  if (bytes[0] != kClientHello && bytes[0] != kServerHello) return;
  auto* watch = static_cast<Watch*>(arg);
  // The handshake runs on a thread of the server while the test's thread waits in send(), so the
  // record is shared between threads.
  const std::lock_guard lock(watch->mutex);
  read_hello(bytes, watch->hellos);
}

TEST(KeyShareWireTest, ClientOffersOnlyTheHybridShareAndServerAnswersInKind) {
  // Declared before the server so that it is destroyed after it: the callback keeps a bare pointer
  // to this object.
  Watch watch;
  test::TlsTestServer server;
  // Connections take the callback over from the context when they are created, so it is set before
  // the server starts.
  SSL_CTX_set_msg_callback(server.ssl_context(), on_message);
  SSL_CTX_set_msg_callback_arg(server.ssl_context(), &watch);
  server.routes().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  server.start();

  const HttpsClient client(server.client_hooks());
  HttpRequest request;
  request.url = server.base_url() + "/";
  const auto reply = client.send(request);
  ASSERT_TRUE(reply) << reply.error();
  server.stop();

  const std::lock_guard lock(watch.mutex);
  const Hellos& seen = watch.hellos;
  ASSERT_TRUE(seen.parsed);
  constexpr auto kGroup = static_cast<std::uint16_t>(kHybridGroupId);
  // The code point and the sizes below are written as literals, so that a wrong constant in the
  // program's own header cannot agree with itself.
  EXPECT_EQ(kGroup, 0x11EC);
  EXPECT_EQ(seen.offered_groups, std::vector<std::uint16_t>{kGroup});
  // The client sends a 1184-byte ML-KEM-768 key and the server a 1088-byte ciphertext, each
  // followed by 32 bytes of X25519: 1216 and 1120.
  EXPECT_EQ(seen.client_shares, (std::vector<KeyShare>{{kGroup, 1216}}));
  EXPECT_EQ(seen.server_shares, (std::vector<KeyShare>{{kGroup, 1120}}));
}

}  // namespace
}  // namespace qv::net::tls
