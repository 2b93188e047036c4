#include "net/mailbox_client.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/clock.hpp"
#include "core/wire.hpp"
#include "net/base64.hpp"
#include "net/fetch_reply.hpp"
#include "net/invite_publication.hpp"
#include "net/pow.hpp"

namespace qv::net {
namespace {

constexpr char kFetchPath[] = "fetch";
constexpr char kAckPath[] = "ack";
constexpr char kAuthContentType[] = "application/json; charset=utf-8";
constexpr char kDirectoryContentType[] = "application/json";

bool is_success(int status) noexcept { return status >= 200 && status <= 299; }

// A mailbox server refuses a write it will not store (a bad id, a missing or
// weak proof of work, a body too large) with a 4xx status, before it stores
// anything. Any other status may come from a proxy in front of it or from a
// server that failed after storing; and an answer to a request that went out
// twice may be the answer to the second copy only.
bool refused_before_storing(const HttpReply& reply) noexcept {
  return reply.status >= 400 && reply.status <= 499 && !reply.resent;
}

std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string to_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

HttpRequest post_auth(std::string url, const std::string& body, bool read_reply) {
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = std::move(url);
  request.headers.push_back({"content-type", kAuthContentType});
  request.body = to_bytes(body);
  request.body_limit = kFetchReplyLimit;
  request.read_success_body = read_reply;
  return request;
}

}  // namespace

MailboxResult<HttpReply> check_status(HttpReply reply) {
  if (is_success(reply.status)) return reply;
  // The HTTP client reads an error reply up to kErrorReplyLimit bytes. Text
  // in another encoding still says something: the excerpt marks the bytes
  // that are not UTF-8 and keeps the rest.
  return std::unexpected(mailbox_status_error(reply.status, to_text(reply.body)));
}

MailboxClient::MailboxClient(std::string_view base_url)
    : MailboxClient(base_url, std::make_shared<const HttpsClient>()) {}

MailboxClient::MailboxClient(std::string_view base_url, HttpsTestHooks hooks)
    : MailboxClient(base_url, std::make_shared<const HttpsClient>(std::move(hooks))) {}

MailboxClient::MailboxClient(std::string_view base_url, std::shared_ptr<const HttpClient> http)
    : base_(trim_trailing_slashes(base_url)), http_(std::move(http)) {}

std::chrono::milliseconds MailboxClient::time_limit() const { return http_->time_limit(); }

std::string MailboxClient::url(std::string_view path) const {
  std::string out = base_;
  out += "/v1/";
  out += path;
  return out;
}

MailboxResult<HttpReply> MailboxClient::exchange(HttpRequest request) const {
  HttpResult reply = http_->send(request);
  if (!reply) return std::unexpected(std::move(reply).error());
  return check_status(std::move(*reply));
}

MailboxResult<std::optional<Bytes>> MailboxClient::lookup_directory(DirectoryId id) const {
  HttpRequest request;
  request.method = HttpMethod::Get;
  request.url = url("dir/" + hex_lower(id));
  request.body_limit = kDirectoryReplyLimit;
  HttpResult reply = http_->send(request);
  if (!reply) return std::unexpected(std::move(reply).error());
  // "No entry" is an answer, not a failure, and is decided before any other
  // look at the status.
  if (reply->status == kStatusNotFound) return std::optional<Bytes>();
  auto ok = check_status(std::move(*reply));
  if (!ok) return std::unexpected(std::move(ok).error());
  // A withdrawn invite's entry holds the tombstone instead of a bundle: for
  // whoever looks it up, there is no entry.
  const std::string_view tombstone = kRevokedEntry;
  if (std::ranges::equal(ok->body, tombstone, [](std::uint8_t b, char c) {
        return b == static_cast<std::uint8_t>(c);
      })) {
    return std::optional<Bytes>();
  }
  return std::optional<Bytes>(std::move(ok->body));
}

MailboxResult<void> MailboxClient::publish_directory(DirectoryId id, WriteKeyView write,
                                                     const std::optional<Bytes>& fallback,
                                                     std::span<const Bytes> one_time) const {
  // The proof covers the final body, so the body is complete before the work.
  Bytes body = to_bytes(directory_entry_body(write, fallback, one_time));
  const PowCounter pow = solve_pow(id, body, kPowDifficulty);
  HttpRequest request;
  request.method = HttpMethod::Put;
  request.url = url("dir/" + hex_lower(id));
  request.headers.push_back({kPowHeader, pow_header_value(pow)});
  request.headers.push_back({"content-type", kDirectoryContentType});
  request.body = std::move(body);
  request.read_success_body = false;
  auto reply = exchange(std::move(request));
  if (!reply) return std::unexpected(std::move(reply).error());
  return {};
}

DeliveryResult MailboxClient::deliver(MailboxIdView id, ByteView envelope) const {
  const PowCounter pow = solve_pow(id, envelope, kPowDifficulty);
  HttpRequest request;
  request.method = HttpMethod::Put;
  request.url = url("d/" + hex_lower(id));
  request.headers.push_back({kPowHeader, pow_header_value(pow)});
  request.body = Bytes(envelope.begin(), envelope.end());
  request.read_success_body = false;
  HttpResult reply = http_->send(request);
  if (!reply) {
    const bool maybe_stored = reply.error().maybe_sent();
    return std::unexpected(DeliveryFailure(std::move(reply).error(), maybe_stored));
  }
  const bool maybe_stored = !refused_before_storing(*reply);
  auto ok = check_status(std::move(*reply));
  if (!ok) return std::unexpected(DeliveryFailure(std::move(ok).error(), maybe_stored));
  return {};
}

MailboxResult<std::vector<FetchedItem>> MailboxClient::fetch(const ExpandedSigningKey& key) const {
  const std::uint64_t ts = unix_now();
  const SignedRequest signed_request = sign_fetch_request(key, ts, {});
  const std::string body =
      auth_body(signed_request.public_key, signed_request.ts, signed_request.sig, std::nullopt);
  auto reply = exchange(post_auth(url(kFetchPath), body, true));
  if (!reply) return std::unexpected(std::move(reply).error());
  auto items = parse_items(to_text(reply->body));
  if (!items) return std::unexpected(std::move(items).error());
  return decode_blobs(std::move(*items));
}

FetchResult MailboxClient::fetch_each(
    const ExpandedSigningKey& key, std::size_t max_items,
    const std::function<void(ReadItem)>& on_item,
    std::optional<std::chrono::steady_clock::time_point> deadline) const {
  const std::uint64_t ts = unix_now();
  const SignedRequest signed_request = sign_fetch_request(key, ts, {});
  const std::string body =
      auth_body(signed_request.public_key, signed_request.ts, signed_request.sig, std::nullopt);
  const auto bad_answer = [](std::string text) {
    return std::unexpected(ReadFailure(std::move(text), false));
  };

  // Items that a piece of the reply holds beyond the bound are not handed
  // over: they stay on the server for the next fetch.
  std::size_t handed = 0;
  bool bounded = false;
  FetchReplyReader reader(kItemBlobLimit, [&](ReplyItem raw) {
    if (bounded) return;
    ReadItem item{raw.id, std::unexpected(std::string())};
    if (raw.blob) {
      item.blob = base64_decode(*raw.blob);
    } else {
      item.blob = std::unexpected(std::move(raw.blob).error());
    }
    on_item(std::move(item));
    if (++handed >= max_items) bounded = true;
  });
  const auto feed = [&](std::string_view piece) { return reader.feed(piece) && !bounded; };
  // The reply is read while it arrives, inside the HTTP client's callback,
  // which must not be left by an exception: one is carried out around it.
  std::exception_ptr thrown;
  bool streamed = false;
  HttpRequest request = post_auth(url(kFetchPath), body, true);
  request.deadline = deadline;
  request.on_success_body = [&](ByteView chunk) {
    streamed = true;
    try {
      return feed(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
    } catch (...) {
      thrown = std::current_exception();
      return false;
    }
  };
  HttpResult reply = http_->send(request);
  if (thrown) std::rethrow_exception(thrown);
  if (bounded) return FetchEnd::Bounded;
  if (!reply) {
    if (!reader.error().empty()) return bad_answer(reader.error());
    // Once the reply has begun, the server has answered: what broke it off
    // or kept it from ending belongs to this reply, not to the connection.
    const bool answered = streamed || reply.error().reply_began();
    return std::unexpected(ReadFailure(std::move(reply).error(), !answered));
  }
  auto ok = check_status(std::move(*reply));
  if (!ok) return bad_answer(std::move(ok).error());
  // An HTTP client that does not stream hands the body back whole.
  if (!streamed && !feed(to_text(ok->body))) {
    if (bounded) return FetchEnd::Bounded;
    return bad_answer(reader.error());
  }
  if (!reader.finish()) return bad_answer(reader.error());
  return FetchEnd::Whole;
}

ReadResult MailboxClient::ack(const ExpandedSigningKey& key, std::span<const std::uint64_t> ids,
                              std::optional<std::chrono::steady_clock::time_point> deadline) const {
  if (ids.empty()) return {};
  const std::uint64_t ts = unix_now();
  const SignedRequest signed_request = sign_fetch_request(key, ts, ids);
  const std::string body =
      auth_body(signed_request.public_key, signed_request.ts, signed_request.sig, ids);
  HttpRequest request = post_auth(url(kAckPath), body, false);
  request.deadline = deadline;
  HttpResult reply = http_->send(request);
  if (!reply) {
    const bool answered = reply.error().reply_began();
    return std::unexpected(ReadFailure(std::move(reply).error(), !answered));
  }
  auto ok = check_status(std::move(*reply));
  if (!ok) return std::unexpected(ReadFailure(std::move(ok).error(), false));
  return {};
}

}  // namespace qv::net
