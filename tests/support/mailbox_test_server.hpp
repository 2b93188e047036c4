// A mailbox and directory server for tests, as strict as a real one: it
// checks the proof of work of every write against the id in the path and the
// body received, the write key of every directory publication, and the
// signature and time of every fetch and acknowledgement.
//
//   GET  /v1/dir/<id>   a one-time bundle while any is left, then the fallback;
//                       404 when there is no entry (or nothing left to hand out)
//   PUT  /v1/dir/<id>   store or replace an entry (same write key only)
//   PUT  /v1/d/<id>     store the body in a mailbox under a server-assigned id
//   POST /v1/fetch      the unacknowledged items of the signer's mailbox, as
//                       many of the oldest as one reply may hold (cap_replies)
//   POST /v1/ack        remove the listed items of the signer's mailbox
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/secret.hpp"
#include "net/http_client.hpp"
#include "net/mailbox_wire.hpp"

namespace qv::test {

class MailboxTestServer {
 public:
  // A fetch or acknowledgement signed further than this from the server's
  // clock is refused.
  static constexpr std::uint64_t kTimeWindowSeconds = 300;
  static constexpr std::uint32_t kDifficulty = 16;
  static constexpr std::size_t kMaxBodyBytes = 1 << 20;
  // Item ids start above 2^53 to catch a client that reads JSON numbers as
  // doubles.
  static constexpr std::uint64_t kFirstItemId = (std::uint64_t{1} << 53) + 1;

  struct Request {
    std::string method;
    std::string path;  // without the query
    std::optional<std::string> content_type;
    std::optional<std::string> pow;  // the "x-pow" header
    std::string body;
    std::string tls_group;  // the key-exchange group of the connection
  };
  struct Response {
    int status = 200;
    std::string body;
    std::string content_type = "text/plain";
    // Sent up to its last item, then white space a little at a time for as
    // long as the client keeps reading.
    bool endless = false;
    // The connection dies right after the request was carried out, before
    // any byte of this reply leaves.
    bool drop_connection = false;
    // The connection dies once the body has been sent up to its last item,
    // before the reply ends.
    bool broken_off = false;
    // The body leaves at this many bytes a second (0: as fast as the
    // connection takes it).
    std::size_t bytes_per_second = 0;
    // A fetch reply of these items, in place of `body`: the reply's text is
    // made as it leaves, so that a long reply begins at once.
    std::optional<std::vector<std::pair<std::uint64_t, Bytes>>> items = std::nullopt;
  };
  struct Counters {
    std::size_t lookups = 0;
    std::size_t publications = 0;
    std::size_t deliveries = 0;
    std::size_t fetches = 0;
    std::size_t acks = 0;
    std::size_t refused = 0;  // answered with a 4xx status
    // Bytes of fetch reply bodies that the server wrote to the connection: a
    // reply the client gave up on counts only as far as it went.
    std::size_t fetched_bytes = 0;
  };
  struct DirectoryEntry {
    Bytes write_key;
    std::optional<Bytes> fallback;
    std::vector<Bytes> one_time;  // handed out from the front
  };

  MailboxTestServer();
  ~MailboxTestServer();
  MailboxTestServer(const MailboxTestServer&) = delete;
  MailboxTestServer& operator=(const MailboxTestServer&) = delete;

  // Listens on a free loopback port over TLS 1.3 with X25519MLKEM768 as the
  // only group, under a certificate of a fresh test authority (TlsTestServer).
  void start();
  void stop();
  // Serves again after stop(), on the same port, with everything it held.
  void restart();
  // "https://127.0.0.1:<port>", without a final "/". Only after start().
  std::string base_url() const;
  // The test authority's certificate, PEM.
  std::string ca_pem() const;
  // Client settings that trust the test authority.
  net::HttpsTestHooks client_hooks() const;

  // The protocol itself, without HTTP; the TLS front end calls it.
  Response handle(const Request& request);

  // Shifts the server's clock, to make a client's times stale.
  void set_clock_offset(std::int64_t seconds);
  // Answers the next request (the next `times` requests whose path starts
  // with path_prefix) with this status and body, whatever it is.
  void fail_next(int status, std::string body, std::string path_prefix = "", int times = 1);
  // The next request whose path starts with path_prefix is carried out as
  // usual and then answered with this status all the same: a reply lost
  // after the server acted.
  void fail_after_next(std::string path_prefix, int status);
  // The next request whose path starts with path_prefix is carried out as
  // usual, and then its connection dies without a reply. A client that sent
  // it over a kept connection sends it again on a fresh one; that second
  // copy is answered with this status and not carried out.
  void drop_after_next(std::string path_prefix, int resend_status);
  // The next fetch reply never ends: after its items it trickles white space
  // until the client gives up.
  void stall_next_fetch();
  // A line too slow for more than `after_bytes` of a reply: every fetch of
  // the mailbox whose reply is longer sends only the items that fit in that
  // many bytes, and then, when `hold` is true, trickles white space until the
  // client gives up, so that its time limit surely ends the exchange, or else
  // ends the connection there. Until clear_faults or another call for the
  // same mailbox.
  void cut_fetches(ByteView mailbox_id, std::size_t after_bytes, bool hold);
  // A slow line: the body of every fetch reply leaves at this many bytes a
  // second, in small pieces, each no earlier than the line would have
  // carried its last byte. A client's time limit ends such a reply part way,
  // where the line had got to, and fetched_bytes counts only that far. Until
  // clear_faults or another call.
  void slow_replies(std::size_t bytes_per_second);
  // The longest fetch reply the server writes, as a real server bounds its
  // replies by what its clients read: a reply holds the items that fit in
  // it, and the rest wait for the next fetch. The first item goes whatever
  // its length, or it would block its mailbox for good. The client's own
  // limit, kFetchReplyLimit, unless told otherwise; clear_faults keeps it.
  void cap_replies(std::size_t bytes);
  // Withdraws whatever fail_next, fail_after_next, drop_after_next,
  // stall_next_fetch, cut_fetches and slow_replies have armed.
  void clear_faults();
  // Puts an item straight into a mailbox, without a request or its proof of
  // work; answers its id.
  std::uint64_t put_item(ByteView mailbox_id, Bytes blob);

  Counters counters() const;
  // TCP connections accepted so far (each carries one TLS handshake).
  std::size_t connections() const;
  std::vector<Request> requests() const;  // every request received, in order
  std::optional<DirectoryEntry> directory_entry(ByteView directory_id) const;
  std::size_t stored_items(ByteView mailbox_id) const;
  // The length of the body of a whole fetch reply of the mailbox as it is
  // now: what a line must carry to bring all of it once.
  std::size_t fetch_reply_bytes(ByteView mailbox_id) const;

 private:
  struct Transport;

  Response lookup(const std::string& id_hex);
  Response publish(const std::string& id_hex, const Request& request);
  Response deliver(const std::string& id_hex, const Request& request);
  Response fetch_or_ack(const Request& request, bool ack);
  std::uint64_t now() const;
  // Waits for the moment a slow line has carried a piece; false when the
  // server stops first.
  bool wait_for_line(std::chrono::steady_clock::time_point when);
  // Adds bytes handed to the connection, or takes back those it refused.
  void count_fetched(std::size_t bytes, bool sent);

  mutable std::mutex mutex_;
  std::unique_ptr<Transport> transport_;
  std::int64_t clock_offset_ = 0;
  std::optional<Response> forced_;
  std::string forced_prefix_;
  int forced_times_ = 0;
  std::optional<std::pair<std::string, int>> failed_after_;
  struct Dropped {
    std::string path_prefix;
    int resend_status = 0;
    bool dropped = false;  // the first copy was carried out and its connection dropped
  };
  std::optional<Dropped> dropped_after_;
  bool stall_next_fetch_ = false;
  std::size_t slow_bytes_per_second_ = 0;
  // Wakes the paced writers when the server stops.
  std::condition_variable stopping_changed_;
  bool stopping_ = false;
  struct Cut {
    std::size_t after_bytes = 0;
    bool hold = false;
  };
  std::map<Bytes, Cut> cut_fetches_;
  std::size_t reply_cap_ = net::kFetchReplyLimit;
  Counters counters_;
  std::vector<Request> log_;
  std::map<Bytes, DirectoryEntry> directory_;
  std::map<Bytes, std::map<std::uint64_t, Bytes>> mailboxes_;
  std::uint64_t next_item_id_ = kFirstItemId;
};

}  // namespace qv::test
