/*
 * Runs an in-memory mailbox and directory service over TLS for tests, with faults that can be set
 * from outside. Every request goes through one handler: handle() logs it, applies the set faults
 * or routes it, and decides a Response under mutex_; the handler then sends that response without
 * holding the lock. Fetch replies leave in pieces, written out by BodyText, so they can be
 * counted, slowed, cut off or kept open. Fault setters, stored items, the directory, the log and
 * the counters share mutex_. The private request methods and now() take no lock themselves and
 * rely on the one handle() holds.
 */
#include "tests/support/mailbox_test_server.hpp"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/clock.hpp"
#include "core/day_keys.hpp"
#include "core/hex.hpp"
#include "core/kdf.hpp"
#include "net/base64.hpp"
#include "net/pow.hpp"
#include "tests/support/tls_test_server.hpp"

namespace qv::test {
namespace {

using Json = nlohmann::json;
using Response = MailboxTestServer::Response;

// Two characters per byte: ids and public keys are 32 bytes, signatures 64.
constexpr std::size_t kIdHexChars = 64;
constexpr std::size_t kSigHexChars = 128;
constexpr std::string_view kDirPrefix = "/v1/dir/";
constexpr std::string_view kDeliverPrefix = "/v1/d/";
constexpr std::string_view kFetchPath = "/v1/fetch";

// A body leaves in pieces of at most this many bytes, and a slow line's
// pieces take about 1/kLinePiecesPerSecond of a second each, so that a
// client's time limit cuts a reply close to where the line had got.
constexpr std::size_t kMaxPieceBytes = 16384;
constexpr std::size_t kLinePiecesPerSecond = 50;

// A pace of 0 means no limit. At 100000 bytes per second a piece is 2000 bytes; below 50 the
// division gives 0, and the lower bound of 1 keeps the reply moving.
std::size_t piece_bytes(std::size_t bytes_per_second) {
  if (bytes_per_second == 0) return kMaxPieceBytes;
  return std::clamp<std::size_t>(bytes_per_second / kLinePiecesPerSecond, 1, kMaxPieceBytes);
}

// How long a line of this pace takes to carry this many bytes.
std::chrono::nanoseconds line_time(std::size_t bytes, std::size_t bytes_per_second) {
  // The pace must not be 0, as it is the divisor. Multiplying before dividing keeps the fraction
  // of a second: 2000 bytes at 100000 per second give 20 ms.
  constexpr std::uint64_t kNanosecondsPerSecond = 1'000'000'000;
  return std::chrono::nanoseconds(
      static_cast<std::int64_t>(bytes * kNanosecondsPerSecond / bytes_per_second));
}

// The length of an item in a fetch reply: {"blob":"<base64>","id":<id>}.
std::size_t item_reply_bytes(std::uint64_t id, std::size_t blob_bytes) {
  constexpr std::size_t kItemFrameBytes = std::string_view(R"({"blob":"","id":})").size();
  // Padded base64 takes four characters for every three bytes begun. A 4-byte blob with id 12
  // gives 8 + 2 + 17 = 27. This must match what BodyText::make_more writes, since the announced
  // length of a reply is summed from it.
  return (blob_bytes + 2) / 3 * 4 + std::to_string(id).size() + kItemFrameBytes;
}
constexpr std::size_t kReplyFrameBytes = std::string_view(R"({"items":[]})").size();

Response reply(int status, std::string body) {
  return Response{status, std::move(body), "text/plain"};
}

// Lower-case hexadecimal of an exact length, as the client writes it.
std::optional<Bytes> strict_hex(std::string_view text, std::size_t chars) {
  // The exact length matters to the callers: they read a fixed number of bytes from the result for
  // keys, ids and signatures.
  if (text.size() != chars) return std::nullopt;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return from_hex(text);
}

std::optional<Bytes> strict_base64(const Json& value) {
  // The type is tested first because get_ref throws on a value that is not a string.
  if (!value.is_string()) return std::nullopt;
  auto decoded = net::base64_decode(value.get_ref<const std::string&>());
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// The proof of work of a write: the id of the path and the body received.
std::optional<Response> check_write_pow(const Bytes& id, const MailboxTestServer::Request& r) {
  if (!r.pow) return reply(400, "missing proof of work");
  const auto counter = net::parse_pow_header(*r.pow);
  if (!counter) return reply(400, "malformed proof of work");
  const net::PowId id_view(id.data(), net::kPowIdBytes);
  if (!net::check_pow(id_view, ascii(r.body), *counter, MailboxTestServer::kDifficulty)) {
    return reply(403, "insufficient proof of work");
  }
  return std::nullopt;
}

// The body of a reply, made piece by piece as it leaves: a text, or a fetch
// reply written out from its items one item at a time. Without `closed` a
// fetch reply stops after its last item, before the closing "]}".
class BodyText {
 public:
  // size_ is read from text_, not from the moved argument; this works because text_ is declared,
  // and so initialised, before size_.
  explicit BodyText(std::string text) : text_(std::move(text)), size_(text_.size()) {}
  // Works out the full length before any blob is encoded, so it can be announced up front. Two
  // 3-byte blobs with ids 1 and 2 give 10 + 22 + 1 + 22 + 2 = 57 when closed, and 55 when not.
  BodyText(std::vector<std::pair<std::uint64_t, Bytes>> items, bool closed)
      : items_(std::move(items)), closed_(closed) {
    size_ = kOpening.size() + (closed ? kClosing.size() : 0);
    for (const auto& [id, blob] : items_) size_ += item_reply_bytes(id, blob.size());
    if (!items_.empty()) size_ += items_.size() - 1;  // the commas
  }

  std::size_t size() const { return size_; }

  // Up to `most` bytes from `offset` on; the offsets asked for never go back.
  std::string_view next(std::size_t offset, std::size_t most) {
    // Drops what earlier calls handed out, which ends the life of the view returned last time. An
    // offset lower than sent_ would wrap around. Callers ask for no more than is left: for a plain
    // text made_ stays 0, and a larger request would start writing a fetch reply behind it.
    text_.erase(0, offset - sent_);
    sent_ = offset;
    while (text_.size() < most && made_ < size_) make_more();
    return std::string_view(text_).substr(0, most);
  }

 private:
  static constexpr std::string_view kOpening = R"({"items":[)";
  static constexpr std::string_view kClosing = "]}";

  // Appends one part per call: the opening, then one item, at last the closing. Since made_ counts
  // every byte appended, 0 means that the opening is still due. Without closed_, size_ leaves out
  // the closing, so next() stops calling after the last item.
  void make_more() {
    const std::size_t before = text_.size();
    if (made_ == 0) {
      text_ += kOpening;
    } else if (next_item_ < items_.size()) {
      const auto& [id, blob] = items_[next_item_];
      if (next_item_ > 0) text_ += ',';
      text_ += R"({"blob":")" + net::base64_encode(blob) + R"(","id":)" + std::to_string(id) + "}";
      // Swapping with an empty value frees the blob's memory now; a long reply is then not held
      // both raw and encoded.
      Bytes().swap(items_[next_item_].second);
      ++next_item_;
    } else if (closed_) {
      text_ += kClosing;
    }
    made_ += text_.size() - before;
  }

  std::string text_;  // made and not yet sent
  // Offset in the whole body of the first byte of text_.
  std::size_t sent_ = 0;
  // Bytes appended by make_more so far, including those already dropped from text_.
  std::size_t made_ = 0;
  std::vector<std::pair<std::uint64_t, Bytes>> items_;
  std::size_t next_item_ = 0;
  bool closed_ = true;
  std::size_t size_ = 0;
};

}  // namespace

struct MailboxTestServer::Transport {
  TlsTestServer tls;
};

MailboxTestServer::MailboxTestServer() : transport_(std::make_unique<Transport>()) {
  // Runs for each request, on the server's threads. The lambdas that send the body outlive this
  // call, so they capture their state by value or shared pointer.
  auto serve = [this](const httplib::Request& in, httplib::Response& out) {
    Request request;
    request.method = in.method;
    request.path = in.path;
    if (in.has_header("content-type")) request.content_type = in.get_header_value("content-type");
    // An absent header leaves pow empty, which check_write_pow answers differently from a
    // malformed one.
    if (in.has_header(net::kPowHeader)) request.pow = in.get_header_value(net::kPowHeader);
    request.body = in.body;
    request.tls_group = TlsTestServer::negotiated_group(in);
    // The lock is taken and released inside handle(). Sending must stay outside it, because
    // wait_for_line and count_fetched lock the same mutex.
    Response response = handle(request);
    if (response.drop_connection) TlsTestServer::drop_connection(in);
    out.status = response.status;
    const bool fetch = request.path == kFetchPath;
    if (!fetch && !response.endless && !response.broken_off) {
      out.set_content(response.body, response.content_type.c_str());
      return;
    }
    // A fetch reply leaves piece by piece, so that what the connection took
    // is counted and a slow line can hold each piece back until its time.
    // A reply that never ends, or breaks off, is sent up to its last item:
    // without the closing "]}".
    const bool whole = !response.endless && !response.broken_off;
    // Shared, because the content provider is a copyable function called again for each piece, and
    // all those calls must advance the same BodyText.
    const auto body =
        response.items
            ? std::make_shared<BodyText>(std::move(*response.items), whole)
            : std::make_shared<BodyText>(whole ? std::move(response.body)
                                               : response.body.substr(0, response.body.size() - 2));
    // Every piece is timed from this one start, so small delays do not add up. At 100000 bytes per
    // second the third 2000-byte piece is due at 60 ms, whenever the second one left.
    const auto started = std::chrono::steady_clock::now();
    const std::size_t pace = response.bytes_per_second;
    const auto send_piece = [this, body, started, pace, fetch](httplib::DataSink& sink,
                                                               std::size_t offset) {
      // The limit to what is left also keeps the rule of BodyText::next.
      const std::size_t piece = std::min(piece_bytes(pace), body->size() - offset);
      // Waits for the time at which the end of the piece would have arrived. Returning false ends
      // the reply when the server is stopping.
      if (pace != 0 && !wait_for_line(started + line_time(offset + piece, pace))) return false;
      const std::string_view text = body->next(offset, piece);
      // Counted before the write, so that a client holding the whole reply
      // finds all of it counted, and taken back when the connection is gone.
      if (fetch) count_fetched(text.size(), true);
      if (sink.write(text.data(), text.size())) return true;
      if (fetch) count_fetched(text.size(), false);
      return false;
    };
    if (whole) {
      // There is no piece to send for an empty body, such as a forced fetch failure with no text.
      if (body->size() == 0) {
        out.set_content("", response.content_type.c_str());
        return;
      }
      // The length asked for is ignored: a provider may write less, and httplib calls it again
      // with the next offset until the announced size is reached.
      out.set_content_provider(
          body->size(), response.content_type,
          [send_piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            return send_piece(sink, offset);
          });
      return;
    }
    // After the items, a space now and then; a client that has gone makes
    // the next write fail, and the give-up time ends a reply that no one
    // reads. A reply that breaks off ends its connection instead.
    if (response.broken_off) {
      // Chunked, as no length is announced. Returning false without finishing the sink leaves out
      // the last chunk, so the client can tell that the reply is incomplete.
      out.set_chunked_content_provider(
          response.content_type, [body, send_piece](std::size_t offset, httplib::DataSink& sink) {
            return offset < body->size() && send_piece(sink, offset);
          });
      return;
    }
    const auto give_up = started + std::chrono::seconds(20);
    out.set_chunked_content_provider(
        response.content_type,
        [this, body, send_piece, give_up, fetch](std::size_t offset, httplib::DataSink& sink) {
          // The offset also counts the spaces, so once the items are out it stays at or past the
          // body's size.
          if (offset < body->size()) return send_piece(sink, offset);
          if (!wait_for_line(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)) ||
              std::chrono::steady_clock::now() >= give_up) {
            return false;
          }
          if (fetch) count_fetched(1, true);
          if (sink.write(" ", 1)) return true;
          if (fetch) count_fetched(1, false);
          return false;
        });
  };
  httplib::Server& routes = transport_->tls.routes();
  // A reply's headers and body leave in separate writes; without this each
  // exchange waits out the client's delayed acknowledgement.
  routes.set_tcp_nodelay(true);
  // One handler takes all paths, and handle() does the routing; unknown routes are therefore
  // logged and counted too.
  routes.Get(".*", serve);
  routes.Put(".*", serve);
  routes.Post(".*", serve);
  routes.Delete(".*", serve);
}

// Handlers use this object, so they must have ended before its members go.
MailboxTestServer::~MailboxTestServer() { stop(); }

void MailboxTestServer::start() { transport_->tls.start(); }
// The flag is set and the waiters are woken before the transport stops, so that no handler sleeps
// through a slow or endless reply meanwhile. The lock is released in between because those
// handlers need it to wake up and finish. Clearing the flag at the end lets a later start() serve
// slow replies again.
void MailboxTestServer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_changed_.notify_all();
  transport_->tls.stop();
  std::lock_guard lock(mutex_);
  stopping_ = false;
}

void MailboxTestServer::restart() { transport_->tls.restart(); }

// True once the time has come, at once if it has passed; false when the server is stopping. The
// mutex is free during the wait, so other requests go on.
bool MailboxTestServer::wait_for_line(std::chrono::steady_clock::time_point when) {
  std::unique_lock lock(mutex_);
  return !stopping_changed_.wait_until(lock, when, [this] { return stopping_; });
}

// With `sent` false it takes back an earlier count of the same bytes; the counter is unsigned, so
// the two calls must pair up.
void MailboxTestServer::count_fetched(std::size_t bytes, bool sent) {
  std::lock_guard lock(mutex_);
  if (sent) {
    counters_.fetched_bytes += bytes;
  } else {
    counters_.fetched_bytes -= bytes;
  }
}

std::string MailboxTestServer::base_url() const { return transport_->tls.base_url(); }
std::string MailboxTestServer::ca_pem() const { return transport_->tls.ca_pem(); }
net::HttpsTestHooks MailboxTestServer::client_hooks() const {
  return transport_->tls.client_hooks();
}

std::size_t MailboxTestServer::connections() const { return transport_->tls.handshakes(); }

// Shifts the time against which signed requests are checked; a negative value sets the server's
// clock back.
void MailboxTestServer::set_clock_offset(std::int64_t seconds) {
  std::lock_guard lock(mutex_);
  clock_offset_ = seconds;
}

// Matching requests get this answer before any routing, so they are logged but change nothing
// stored. An empty prefix matches every path. A `times` of 0 or less still fails one request, as
// the count is lowered before it is tested. A new call replaces the earlier one.
void MailboxTestServer::fail_next(int status, std::string body, std::string path_prefix,
                                  int times) {
  std::lock_guard lock(mutex_);
  forced_ = reply(status, std::move(body));
  forced_prefix_ = std::move(path_prefix);
  forced_times_ = times;
}

// Unlike fail_next, the request is carried out first and only its answer is replaced. It is spent
// after one match.
void MailboxTestServer::fail_after_next(std::string path_prefix, int status) {
  std::lock_guard lock(mutex_);
  failed_after_ = std::make_pair(std::move(path_prefix), status);
}

// Works in two steps. The first match is handled and its connection dropped; the next match is
// taken for the resend, gets resend_status without being handled, and ends the fault.
void MailboxTestServer::drop_after_next(std::string path_prefix, int resend_status) {
  std::lock_guard lock(mutex_);
  dropped_after_ = Dropped{std::move(path_prefix), resend_status, false};
}

// Spent only by a fetch that passes all its checks; a refused one leaves it set.
void MailboxTestServer::stall_next_fetch() {
  std::lock_guard lock(mutex_);
  stall_next_fetch_ = true;
}

// Stays in force for this mailbox until clear_faults(). With `hold` the cut reply is kept open,
// without it the connection ends.
void MailboxTestServer::cut_fetches(ByteView mailbox_id, std::size_t after_bytes, bool hold) {
  std::lock_guard lock(mutex_);
  cut_fetches_[Bytes(mailbox_id.begin(), mailbox_id.end())] = Cut{after_bytes, hold};
}

void MailboxTestServer::cap_replies(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  reply_cap_ = bytes;
}

// Applies to requests handled from now on; a reply already leaving keeps its pace. 0 lifts the
// limit.
void MailboxTestServer::slow_replies(std::size_t bytes_per_second) {
  std::lock_guard lock(mutex_);
  slow_bytes_per_second_ = bytes_per_second;
}

// The reply cap and the clock offset stay as they are, and so do the stored items, the directory,
// the log and the counters.
void MailboxTestServer::clear_faults() {
  std::lock_guard lock(mutex_);
  slow_bytes_per_second_ = 0;
  cut_fetches_.clear();
  forced_.reset();
  failed_after_.reset();
  dropped_after_.reset();
  stall_next_fetch_ = false;
}

// Stores an item without proof of work and without counting a delivery. Ids come from the same
// counter as in deliver(), so no two items share one, even across mailboxes.
std::uint64_t MailboxTestServer::put_item(ByteView mailbox_id, Bytes blob) {
  std::lock_guard lock(mutex_);
  const std::uint64_t item_id = next_item_id_++;
  mailboxes_[Bytes(mailbox_id.begin(), mailbox_id.end())][item_id] = std::move(blob);
  return item_id;
}

MailboxTestServer::Counters MailboxTestServer::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

std::vector<MailboxTestServer::Request> MailboxTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::optional<MailboxTestServer::DirectoryEntry> MailboxTestServer::directory_entry(
    ByteView directory_id) const {
  std::lock_guard lock(mutex_);
  const auto it = directory_.find(Bytes(directory_id.begin(), directory_id.end()));
  if (it == directory_.end()) return std::nullopt;
  return it->second;
}

std::size_t MailboxTestServer::stored_items(ByteView mailbox_id) const {
  std::lock_guard lock(mutex_);
  const auto it = mailboxes_.find(Bytes(mailbox_id.begin(), mailbox_id.end()));
  return it == mailboxes_.end() ? 0 : it->second.size();
}

// The length of a whole fetch reply, leaving aside the cap and any cut. The empty case returns
// early because the comma count, size less one, would wrap around at 0.
std::size_t MailboxTestServer::fetch_reply_bytes(ByteView mailbox_id) const {
  std::lock_guard lock(mutex_);
  const auto it = mailboxes_.find(Bytes(mailbox_id.begin(), mailbox_id.end()));
  if (it == mailboxes_.end() || it->second.empty()) return kReplyFrameBytes;
  std::size_t length = kReplyFrameBytes + it->second.size() - 1;  // the commas
  for (const auto& [id, blob] : it->second) length += item_reply_bytes(id, blob.size());
  return length;
}

// The sum is signed so that a negative offset works. Callers hold mutex_.
std::uint64_t MailboxTestServer::now() const {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(unix_now()) + clock_offset_);
}

// The order decides what a fault means: a resend or forced answer replaces the handling, while a
// drop or late failure comes after it, when the request has taken effect.
MailboxTestServer::Response MailboxTestServer::handle(const Request& request) {
  std::lock_guard lock(mutex_);
  log_.push_back(request);
  Response out;
  // Worked out before the step below sets `dropped`; otherwise the first request would count as
  // its own resend.
  const bool resend = dropped_after_ && dropped_after_->dropped &&
                      request.path.starts_with(dropped_after_->path_prefix);
  if (resend) {
    out = reply(dropped_after_->resend_status, "sent twice");
    dropped_after_.reset();
  } else if (forced_ && request.path.starts_with(forced_prefix_)) {
    out = *forced_;
    if (--forced_times_ <= 0) forced_.reset();
  } else if (request.body.size() > kMaxBodyBytes) {
    out = reply(413, "body too large");
  } else {
    const std::string_view path = request.path;
    if (path.starts_with(kDirPrefix) && request.method == "GET") {
      out = lookup(std::string(path.substr(kDirPrefix.size())));
    } else if (path.starts_with(kDirPrefix) && request.method == "PUT") {
      out = publish(std::string(path.substr(kDirPrefix.size())), request);
    } else if (path.starts_with(kDeliverPrefix) && request.method == "PUT") {
      out = deliver(std::string(path.substr(kDeliverPrefix.size())), request);
    } else if (path == kFetchPath && request.method == "POST") {
      out = fetch_or_ack(request, false);
    } else if (path == "/v1/ack" && request.method == "POST") {
      out = fetch_or_ack(request, true);
    } else {
      out = reply(404, "no such route");
    }
  }
  // Reached by the first match only. The drop applies whatever the answer was, a refusal included.
  if (!resend && dropped_after_ && request.path.starts_with(dropped_after_->path_prefix)) {
    out.drop_connection = true;
    dropped_after_->dropped = true;
  }
  if (failed_after_ && request.path.starts_with(failed_after_->first)) {
    out = reply(failed_after_->second, "lost after the fact");
    failed_after_.reset();
  }
  // Counted after the faults, so a forced 403 counts as refused and a forced 500 does not.
  if (out.status >= 400 && out.status < 500) ++counters_.refused;
  if (request.path == kFetchPath) out.bytes_per_second = slow_bytes_per_second_;
  return out;
}

// Each successful lookup uses up one one-time bundle, the first in the list. With bundles A and B
// and a fallback F, four lookups give A, B, F, F. Without a fallback the third is a 404, though
// the entry still exists.
MailboxTestServer::Response MailboxTestServer::lookup(const std::string& id_hex) {
  ++counters_.lookups;
  const auto id = strict_hex(id_hex, kIdHexChars);
  if (!id) return reply(400, "bad directory id");
  const auto it = directory_.find(*id);
  if (it == directory_.end()) return reply(404, "no entry");
  DirectoryEntry& entry = it->second;
  Bytes bundle;
  if (!entry.one_time.empty()) {
    bundle = std::move(entry.one_time.front());
    entry.one_time.erase(entry.one_time.begin());
  } else if (entry.fallback) {
    bundle = *entry.fallback;
  } else {
    return reply(404, "no entry");
  }
  return Response{200, std::string(bundle.begin(), bundle.end()), "application/octet-stream"};
}

// The whole body is checked into a local entry before directory_ is touched, so a refused
// publication leaves the old entry as it was.
MailboxTestServer::Response MailboxTestServer::publish(const std::string& id_hex,
                                                       const Request& request) {
  ++counters_.publications;
  const auto id = strict_hex(id_hex, kIdHexChars);
  if (!id) return reply(400, "bad directory id");
  if (auto refused = check_write_pow(*id, request)) return *refused;

  // Text that does not parse gives a discarded value, which is not an object and so gets the 400.
  // The contains() tests must come before the [] reads, since [] on a constant object needs the
  // key to exist.
  const Json body = Json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object() || body.size() != 3 || !body.contains("write") ||
      !body.contains("fallback") || !body.contains("one_time") || !body["write"].is_string() ||
      !body["one_time"].is_array()) {
    return reply(400, "bad directory entry");
  }
  DirectoryEntry entry;
  const auto write = strict_hex(body["write"].get_ref<const std::string&>(), kIdHexChars);
  if (!write) return reply(400, "bad write key");
  entry.write_key = *write;
  // Null means no fallback; any other value has to decode.
  if (!body["fallback"].is_null()) {
    entry.fallback = strict_base64(body["fallback"]);
    if (!entry.fallback) return reply(400, "bad fallback");
  }
  for (const Json& item : body["one_time"]) {
    auto bytes = strict_base64(item);
    if (!bytes) return reply(400, "bad one-time bundle");
    entry.one_time.push_back(std::move(*bytes));
  }

  // The first publication fixes the write key of an id, and later ones must name the same key.
  const auto it = directory_.find(*id);
  if (it != directory_.end() && !equal_ct(it->second.write_key, entry.write_key)) {
    return reply(403, "write key mismatch");
  }
  // Replaces the entry as a whole: one-time bundles not yet handed out are dropped, not merged.
  directory_[*id] = std::move(entry);
  return reply(200, "");
}

// Any well-formed id is accepted, and the mailbox comes into being with its first item. The body
// is stored as received; base64 is applied only when it is fetched.
MailboxTestServer::Response MailboxTestServer::deliver(const std::string& id_hex,
                                                       const Request& request) {
  ++counters_.deliveries;
  const auto id = strict_hex(id_hex, kIdHexChars);
  if (!id) return reply(400, "bad mailbox id");
  if (auto refused = check_write_pow(*id, request)) return *refused;
  const std::uint64_t item_id = next_item_id_++;
  mailboxes_[*id][item_id] = Bytes(request.body.begin(), request.body.end());
  return reply(200, "");
}

// Both requests share the checks for form, time and signature; they differ in the `ids` member and
// in what happens to the items. A fetch removes nothing: items stay until an ack names them.
MailboxTestServer::Response MailboxTestServer::fetch_or_ack(const Request& request, bool ack) {
  ++(ack ? counters_.acks : counters_.fetches);
  const Json body = Json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  // The exact count refuses extra members.
  const std::size_t members = ack ? 4 : 3;
  if (!body.is_object() || body.size() != members || !body.contains("public") ||
      !body.contains("ts") || !body.contains("sig") || (ack && !body.contains("ids")) ||
      !body["public"].is_string() || !body["sig"].is_string() || !body["ts"].is_number_unsigned()) {
    return reply(400, "bad request body");
  }
  const auto pub = strict_hex(body["public"].get_ref<const std::string&>(), kIdHexChars);
  const auto sig = strict_hex(body["sig"].get_ref<const std::string&>(), kSigHexChars);
  if (!pub || !sig) return reply(400, "bad request body");
  std::vector<std::uint64_t> ids;
  if (ack) {
    if (!body["ids"].is_array()) return reply(400, "bad request body");
    for (const Json& v : body["ids"]) {
      if (!v.is_number_unsigned()) return reply(400, "bad request body");
      ids.push_back(v.get<std::uint64_t>());
    }
  }
  const std::uint64_t ts = body["ts"].get<std::uint64_t>();
  const std::uint64_t t = now();
  // Subtracts the smaller from the larger because the values are unsigned: 100 against 130 gives
  // 30 either way round.
  if ((ts > t ? ts - t : t - ts) > kTimeWindowSeconds) return reply(401, "stale request");

  const std::span<const std::uint8_t, kEd25519PublicKeyBytes> pub_view(pub->data(), pub->size());
  // The ids are part of the signed message, so an ack signed for some items does not verify for
  // others. For a fetch the list is empty.
  const Bytes message = fetch_request_message(pub_view, ts, ids);
  if (crypto_sign_verify_detached(sig->data(), message.data(), message.size(), pub->data()) != 0) {
    return reply(401, "bad signature");
  }

  // The mailbox is derived from the key that signed, never named by the client, so a key reaches
  // only its own mailbox.
  const auto mailbox_id = inbox_id(pub_view);
  const Bytes mailbox(mailbox_id.begin(), mailbox_id.end());
  auto& items = mailboxes_[mailbox];
  if (ack) {
    // Erasing an unknown id does nothing, so a repeated ack also gets a 200.
    for (const std::uint64_t id : ids) items.erase(id);
    return reply(200, "");
  }
  const auto cut = cut_fetches_.find(mailbox);
  // With 3-byte blobs and ids 1 and 2 this grows from 12 to 34 to 57. A cap of 50 sends the first
  // item alone in a closed reply. A cut at 57 withholds the second item and leaves the reply open
  // after 32 bytes.
  std::size_t length = kReplyFrameBytes;  // of the reply up to the item, closed
  bool cut_short = false;
  std::vector<std::pair<std::uint64_t, Bytes>> sent;
  for (const auto& [id, blob] : items) {
    length += item_reply_bytes(id, blob.size()) + (sent.empty() ? 0 : 1);  // and a comma
    // The first item goes out even if it alone exceeds the cap; otherwise a large item would block
    // its mailbox for good.
    if (!sent.empty() && length > reply_cap_) break;
    // Tested after the cap: a reply the cap ends first is sent whole. A cut may hit the first
    // item, and then only the opening is sent.
    if (cut != cut_fetches_.end() && length >= cut->second.after_bytes) {
      cut_short = true;
      break;
    }
    sent.emplace_back(id, blob);
  }
  // Filled only now: g++ 12 takes the optional's payload for uninitialised
  // on the way out of a loop that may throw.
  Response fetched{200, "", "application/json"};
  fetched.items = std::move(sent);
  // The exchange stands first so that the stall is spent even when the cut would hold the reply
  // anyway.
  fetched.endless = std::exchange(stall_next_fetch_, false) || (cut_short && cut->second.hold);
  fetched.broken_off = cut_short && !cut->second.hold;
  return fetched;
}

}  // namespace qv::test
