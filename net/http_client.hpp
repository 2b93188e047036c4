// The blocking HTTPS client under the mailbox client. One request is one
// exchange: HTTP/1.1 over TLS 1.3 with the hybrid group X25519MLKEM768 as the
// only key exchange, the server's certificate checked against the roots built
// into the program and the server name sent. Error statuses are ordinary
// replies; only transport failures and over-long replies are errors. An error
// reply whose body cannot be read in full (longer than kMaxReplyBytes, cut
// off, or past the time limit) comes back with its status and an empty body.
// A client keeps its connections open between requests, so that the
// requests of one sync share one connection, and resumes its TLS sessions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/secret.hpp"

namespace qv::net {

// One limit for the whole exchange: connect, handshake, request and reply.
inline constexpr std::chrono::milliseconds kRequestTimeLimit{30000};
// The largest reply body read by default, and always the limit for the body
// of a reply whose status is outside 200 to 299.
inline constexpr std::size_t kMaxReplyBytes = 10485760;

enum class HttpMethod : std::uint8_t { Get, Put, Post };

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;  // https only
  // Sent as given, in this order. No content type is sent unless one is here.
  std::vector<HttpHeader> headers;
  Bytes body;  // sent for Put and Post, also when empty
  // Largest body accepted in a reply with a status from 200 to 299; a longer
  // one fails the request with the limit error as soon as it is seen.
  std::size_t body_limit = kMaxReplyBytes;
  // When false, the body of a reply with a status from 200 to 299 is not kept:
  // the reply is complete once its headers are in, and its body is empty.
  bool read_success_body = true;
  // When set, the body of a reply with a status from 200 to 299 is handed
  // over piece by piece as it arrives instead of being collected, so a reply
  // of any length is read in bounded memory (body_limit does not apply).
  // Answering false ends the exchange, which then fails.
  std::function<bool(ByteView)> on_success_body;
  // When set, the exchange ends at this moment if the client's own time
  // limit (counted from the start of the exchange) has not ended it before.
  // A deadline already reached fails the request before anything is sent.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct HttpReply {
  int status = 0;
  Bytes body;
  // The request went out more than once: the HTTP library sent it again on
  // a fresh connection after a kept one died before any reply came. The
  // server may have acted on an earlier copy, whatever this reply says.
  bool resent = false;
};

// A transport failure. It is the HTTP client's own description, used as a
// plain string wherever a text is shown, and it also tells whether the
// request may have reached the server (a caller that undoes its own state
// after a failure may only do so when the server never saw the request) and
// whether the server had begun to answer.
class HttpFailure : public std::string {
 public:
  // A failure after the request may have left: the cautious default.
  HttpFailure(std::string text)  // NOLINT(google-explicit-constructor): a text is a failure
      : std::string(std::move(text)) {}
  // A failure before any byte of the request was sent: a refused URL, name
  // lookup, connect or the TLS handshake.
  static HttpFailure before_sending(std::string text) {
    HttpFailure failure(std::move(text));
    failure.maybe_sent_ = false;
    return failure;
  }

  // A failure after a byte of the reply had come: the reply broke off or ran
  // out of time, rather than never beginning.
  static HttpFailure in_reply(std::string text) {
    HttpFailure failure(std::move(text));
    failure.reply_began_ = true;
    return failure;
  }

  bool maybe_sent() const noexcept { return maybe_sent_; }
  bool reply_began() const noexcept { return reply_began_; }

 private:
  bool maybe_sent_ = true;
  bool reply_began_ = false;
};

using HttpResult = std::expected<HttpReply, HttpFailure>;

// The detail of the handshake error when the server refuses the only group
// that the client offers.
inline constexpr char kNoCommonKeyExchangeDetail[] =
    "no common key exchange was offered: the server does not accept X25519MLKEM768";

// The error for a URL that holds a byte below 0x20 or 0x7F; nothing is sent.
inline constexpr char kUrlControlCharacterText[] = "URL contains a control character";

// The error for a request whose deadline had passed when it was to be sent;
// nothing is sent. It begins as the error of a time limit reached does.
inline constexpr char kDeadlinePassedText[] =
    "Timeout was reached: no time was left to send the request";

// The error for an exchange that the reader of a streamed body ended.
inline constexpr char kReaderStoppedText[] = "reply reading stopped";

// The text of the error for a reply body beyond the request's limit.
std::string reply_too_large_text(std::size_t limit);

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Blocks the calling thread until the reply is read or the limit ends it.
  // Safe to call from several threads at once. Connections may be kept open
  // between requests and reused.
  virtual HttpResult send(const HttpRequest& request) const = 0;
  // The longest one exchange may last, unless its request's deadline comes
  // first.
  virtual std::chrono::milliseconds time_limit() const { return kRequestTimeLimit; }
};

// Settings that only tests change. Verification cannot be switched off; a
// test server's own root is added beside the built-in list instead.
struct HttpsTestHooks {
  std::string extra_root_pem;  // one PEM certificate, trusted in addition
  std::chrono::milliseconds time_limit = kRequestTimeLimit;
};

class HttpsClient final : public HttpClient {
 public:
  // The production client: built-in roots, 30-second limit.
  HttpsClient();
  // For tests only.
  explicit HttpsClient(HttpsTestHooks hooks);
  ~HttpsClient() override;

  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;
  // A moved-from client must not send.
  HttpsClient(HttpsClient&&) noexcept;
  HttpsClient& operator=(HttpsClient&&) noexcept;

  HttpResult send(const HttpRequest& request) const override;
  std::chrono::milliseconds time_limit() const override;

 private:
  struct Settings;
  std::unique_ptr<Settings> settings_;
};

}  // namespace qv::net
