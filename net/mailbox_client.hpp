// MailboxClient: the HTTPS client of one mailbox server. Five requests, each
// one blocking exchange with no retry, cache or queue: directory lookup and
// publication, delivery, fetch and acknowledgement. Every write pays a proof
// of work over its final body; every fetch and acknowledgement is signed with
// the mailbox's key.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/day_keys.hpp"
#include "core/secret.hpp"
#include "net/http_client.hpp"
#include "net/mailbox_wire.hpp"

namespace qv::net {

// A status from 200 to 299 passes the reply on; any other fails with
// "mailbox: <status> <body>".
MailboxResult<HttpReply> check_status(HttpReply reply);

// One item of a fetch read item by item: the server's id and the delivered
// bytes, or why they cannot be had (a blob that is missing, no string, longer
// than kItemBlobLimit or not base64). The id can be acknowledged either way.
struct ReadItem {
  std::uint64_t id = 0;
  std::expected<Bytes, std::string> blob;
};

// A failed delivery. It is the text the user sees ("mailbox: <status>
// <body>" or the HTTP client's description) and tells whether the item may
// be stored on the server all the same.
class DeliveryFailure : public std::string {
 public:
  DeliveryFailure(std::string text, bool maybe_stored)
      : std::string(std::move(text)), maybe_stored_(maybe_stored) {}

  // False only when the request never left, or when the server refused it
  // with a 4xx status the first time it was sent.
  bool maybe_stored() const noexcept { return maybe_stored_; }

 private:
  bool maybe_stored_;
};

using DeliveryResult = std::expected<void, DeliveryFailure>;

// A failed fetch or acknowledgement. It is the text the user sees and tells
// whether the server gave no answer at all, not a byte of it (no connection,
// TLS, a time limit reached before the reply began), rather than a bad one
// (an error status, a reply that is not the protocol's, or one that broke
// off or ran out of time once it had begun).
class ReadFailure : public std::string {
 public:
  ReadFailure(std::string text, bool transport)
      : std::string(std::move(text)), transport_(transport) {}

  bool transport() const noexcept { return transport_; }

 private:
  bool transport_;
};

using ReadResult = std::expected<void, ReadFailure>;

// How far a fetch read item by item got.
enum class FetchEnd : std::uint8_t {
  Whole,    // the complete reply: it named every item still on the server
  Bounded,  // stopped after the most items asked for: more may follow
};

using FetchResult = std::expected<FetchEnd, ReadFailure>;

class MailboxClient {
 public:
  // Keeps the base URL with every trailing "/" removed and makes the HTTP
  // agent. Never fails and does not contact the server.
  explicit MailboxClient(std::string_view base_url);
  // The same over other transport settings (tests trust their own authority)
  // or another HTTP client.
  MailboxClient(std::string_view base_url, HttpsTestHooks hooks);
  MailboxClient(std::string_view base_url, std::shared_ptr<const HttpClient> http);

  const std::string& base() const noexcept { return base_; }
  // The longest one request may last: its HTTP client's limit.
  std::chrono::milliseconds time_limit() const;
  // base + "/v1/" + path.
  std::string url(std::string_view path) const;

  // No entry (404) or the bytes of one published bundle.
  MailboxResult<std::optional<Bytes>> lookup_directory(DirectoryId id) const;
  MailboxResult<void> publish_directory(DirectoryId id, WriteKeyView write,
                                        const std::optional<Bytes>& fallback,
                                        std::span<const Bytes> one_time) const;
  DeliveryResult deliver(MailboxIdView id, ByteView envelope) const;
  // The unacknowledged items of the mailbox of key.public, in the server's order.
  MailboxResult<std::vector<FetchedItem>> fetch(const ExpandedSigningKey& key) const;
  // The same reply read item by item as it arrives, each item handed to
  // on_item before the next is read, so memory holds one item whatever the
  // reply's length, up to max_items of them (the rest of the reply is left
  // unread, and its exchange and connection end there). A reply that breaks
  // off or turns malformed fails, after the items before that point have
  // been handed over; what on_item throws ends the exchange and passes on.
  // A deadline ends the exchange at that moment if the time limit has not
  // ended it before (HttpRequest::deadline); a reply it cuts fails as one
  // that ran out of time does, after the items that came before.
  FetchResult fetch_each(
      const ExpandedSigningKey& key, std::size_t max_items,
      const std::function<void(ReadItem)>& on_item,
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) const;
  // Sends nothing for an empty list. The deadline works as fetch_each's does.
  ReadResult ack(
      const ExpandedSigningKey& key, std::span<const std::uint64_t> ids,
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) const;

 private:
  MailboxResult<HttpReply> exchange(HttpRequest request) const;

  std::string base_;
  std::shared_ptr<const HttpClient> http_;  // shared by every request
};

}  // namespace qv::net
