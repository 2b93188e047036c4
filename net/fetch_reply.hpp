// The reader of a fetch reply, fed piece by piece as the reply arrives. It
// hands every item over as soon as its object closes, so a reply of any
// length is read with one item's blob in memory at a time, and the items
// before a broken or cut-off part of a reply are not lost with it.
//
// The reply is one JSON object (RFC 8259) whose "items" member is an array of
// objects with "id" (an integer from 0 to 2^64 - 1) and "blob" (a string).
// Members may come in any order, other members are skipped whatever their
// value, and "items" and "id" must appear exactly once. A problem with an
// item's blob (missing, repeated, not a string, longer than the limit) makes
// that one item unusable without ending the reply, since its id can still
// be acknowledged; any other fault ends the reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qv::net {

// One item as the reader met it: the server's id, and the blob's base64 text
// or why it cannot be used.
struct ReplyItem {
  std::uint64_t id = 0;
  std::expected<std::string, std::string> blob;
};

class FetchReplyReader {
 public:
  // Called for each item, in the order of the reply, while the reading goes
  // on; what it throws passes through feed().
  using ItemSink = std::function<void(ReplyItem)>;

  // Blobs longer than blob_limit characters are not kept.
  FetchReplyReader(std::size_t blob_limit, ItemSink sink);
  ~FetchReplyReader();
  FetchReplyReader(const FetchReplyReader&) = delete;
  FetchReplyReader& operator=(const FetchReplyReader&) = delete;

  // Reads the next bytes of the reply; false once it is known to be
  // malformed (error() tells why), and for every call after that.
  bool feed(std::string_view bytes);
  // The reply has ended: true only when it was one complete reply.
  bool finish();
  const std::string& error() const noexcept { return error_; }

 private:
  // The incremental JSON parser with this reader's handler, which follows
  // the reply's shape; kept out of this header.
  class Shape;
  struct Parser;

  // Takes the parser's failure as the reading's error; false.
  bool take_parser_error();

  std::unique_ptr<Parser> parser_;
  std::string error_;
};

}  // namespace qv::net
