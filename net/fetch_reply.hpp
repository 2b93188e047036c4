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
#include <string>
#include <string_view>
#include <vector>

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

  // Reads the next bytes of the reply; false once it is known to be
  // malformed (error() tells why), and for every call after that.
  bool feed(std::string_view bytes);
  // The reply has ended: true only when it was one complete reply.
  bool finish();
  const std::string& error() const noexcept { return error_; }

 private:
  enum class Lex : std::uint8_t {
    Value,            // a value must come
    FirstKeyOrEnd,    // after "{"
    Key,              // after "," in an object
    Colon,            // after a key
    FirstValueOrEnd,  // after "["
    AfterValue,       // "," or a closing bracket, or the end of the reply
    String,
    Escape,
    Unicode,  // the four hex digits of a \u escape
    Number,
    Literal,
    End,  // the reply's value is complete; only white space may follow
    Failed,
  };
  enum class Where : std::uint8_t { Start, Top, Items, Item, Done };
  enum class Expect : std::uint8_t { Nothing, ItemsArray, Id, Blob, Skipped };
  enum class Capture : std::uint8_t { None, Key, Blob };
  enum class Scalar : std::uint8_t { Unsigned, String, Other };
  // Number grammar of RFC 8259 section 6, one state per position.
  enum class Num : std::uint8_t { Sign, Zero, Int, FracStart, Frac, ExpStart, ExpSign, Exp };

  // One byte outside a string's plain run; false when it must be read again
  // in the state it has moved to.
  bool step(unsigned char c);
  std::size_t string_run(std::string_view bytes, std::size_t at);
  void string_byte(unsigned char c);
  void end_string();
  void append_code_point(std::uint32_t cp);
  void number_byte(unsigned char c);
  void end_number();
  void begin_value(unsigned char c);
  void push(bool object);
  void pop(bool object);
  void after_value();

  // The shape of the reply, event by event.
  void start_container(bool object);
  void end_container(bool object);
  void key(bool known, std::string_view name);
  void scalar(Scalar kind);
  bool begin_skip();
  void claim(bool& seen, Expect next, const char* name);
  std::string wrong_type() const;
  void fail(std::string why);
  void syntax_error();

  std::size_t blob_limit_;
  ItemSink sink_;

  Lex lex_ = Lex::Value;
  std::vector<bool> stack_;  // true for an object
  std::uint64_t offset_ = 0;

  // The string being read.
  bool string_is_key_ = false;
  Capture capture_ = Capture::None;
  bool overflow_ = false;
  std::string text_;
  unsigned utf8_need_ = 0;
  unsigned char utf8_low_ = 0x80;
  unsigned char utf8_high_ = 0xBF;
  unsigned hex_digits_ = 0;
  std::uint32_t code_unit_ = 0;
  std::uint32_t high_surrogate_ = 0;

  // The number or literal being read.
  Num num_ = Num::Sign;
  bool num_unsigned_ = true;
  std::uint64_t num_value_ = 0;
  std::string_view literal_;
  std::size_t literal_at_ = 0;

  // Where in the reply the reading is.
  Where where_ = Where::Start;
  Expect expect_ = Expect::Nothing;
  std::size_t skip_depth_ = 0;
  bool seen_items_ = false;
  bool seen_id_ = false;
  bool seen_blob_ = false;
  std::uint64_t item_id_ = 0;
  std::string blob_;
  std::string blob_error_;

  std::string error_;
};

}  // namespace qv::net
