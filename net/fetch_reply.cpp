#include "net/fetch_reply.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <limits>
#include <optional>
#include <utility>

namespace qv::net {
namespace {

namespace json = boost::json;

// Deeper nesting than this only ever comes from a hostile server; the
// parser's own stack grows with the depth, so it is bounded.
constexpr std::size_t kMaxDepth = 512;
// Member names longer than any of ours are not kept.
constexpr std::size_t kMaxKeyChars = 8;

std::string prefixed(std::string_view why) {
  std::string text = "fetch reply: ";
  text += why;
  return text;
}

// RFC 8259 and nothing more: no comments, no trailing commas, strings of
// valid UTF-8 only.
json::parse_options strict_rfc8259() {
  json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_comments = false;
  options.allow_trailing_commas = false;
  options.allow_invalid_utf8 = false;
  return options;
}

// Any failure code for the parser; which one is of no interest, since the
// handler has written the reason down already.
void stop_parser(json::error_code& ec) { ec = json::make_error_code(json::error::syntax); }

}  // namespace

// The parser's handler: follows the shape of the reply event by event and
// keeps only the item being read. Its callbacks answer false, with the
// reason in error, once the reply cannot be what it must be.
class FetchReplyReader::Shape {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  Shape(std::size_t blob_limit, ItemSink sink) : blob_limit_(blob_limit), sink_(std::move(sink)) {}

  const std::string& error() const noexcept { return error_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code& ec) { return start_container(true, ec); }
  bool on_object_end(std::size_t, json::error_code& ec) { return end_container(true, ec); }
  bool on_array_begin(json::error_code& ec) { return start_container(false, ec); }
  bool on_array_end(std::size_t, json::error_code& ec) { return end_container(false, ec); }
  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    take_key(part);
    return true;
  }
  bool on_key(json::string_view part, std::size_t, json::error_code& ec) {
    take_key(part);
    return key(ec);
  }
  bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
    take_blob(part);
    return true;
  }
  bool on_string(json::string_view part, std::size_t, json::error_code& ec) {
    take_blob(part);
    return string_end(ec);
  }
  bool on_number_part(json::string_view part, json::error_code&) {
    take_sign(part);
    return true;
  }
  bool on_int64(std::int64_t value, json::string_view part, json::error_code& ec) {
    take_sign(part);
    if (value < 0) return number_end(std::nullopt, ec);
    return number_end(static_cast<std::uint64_t>(value), ec);
  }
  bool on_uint64(std::uint64_t value, json::string_view part, json::error_code& ec) {
    take_sign(part);
    return number_end(value, ec);
  }
  bool on_double(double, json::string_view part, json::error_code& ec) {
    take_sign(part);
    return number_end(std::nullopt, ec);
  }
  bool on_bool(bool, json::error_code& ec) { return scalar(Scalar::Other, ec); }
  bool on_null(json::error_code& ec) { return scalar(Scalar::Other, ec); }
  // Comments are refused by the options; these never run.
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  enum class Where : std::uint8_t { Start, Top, Items, Item, Done };
  enum class Expect : std::uint8_t { Nothing, ItemsArray, Id, Blob, Skipped };
  enum class Scalar : std::uint8_t { Unsigned, String, Other };

  // Only member names outside skipped values are looked at, and only as far
  // as the longest of ours.
  void take_key(json::string_view part) {
    if (skip_depth_ > 0 || key_overflow_) return;
    if (key_.size() + part.size() > kMaxKeyChars) {
      key_overflow_ = true;
      return;
    }
    key_.append(part.data(), part.size());
  }

  // Only the string that is an item's "blob" is kept, up to the limit.
  void take_blob(json::string_view part) {
    if (skip_depth_ > 0 || expect_ != Expect::Blob || blob_overflow_) return;
    if (blob_.size() + part.size() > blob_limit_) {
      blob_overflow_ = true;
      blob_.clear();
      blob_.shrink_to_fit();
      return;
    }
    blob_.append(part.data(), part.size());
  }

  // The parser gives a number's text in parts; its first character tells
  // whether it was negative ("-0" is no id).
  void take_sign(json::string_view part) {
    if (in_number_ || part.empty()) return;
    in_number_ = true;
    negative_ = part.front() == '-';
  }

  bool string_end(json::error_code& ec) {
    if (skip_depth_ == 0 && expect_ == Expect::Blob) {
      if (blob_overflow_) {
        blob_error_ = prefixed("blob longer than " + std::to_string(blob_limit_) + " characters");
      }
      blob_overflow_ = false;
    }
    return scalar(Scalar::String, ec);
  }

  bool number_end(std::optional<std::uint64_t> value, json::error_code& ec) {
    const bool is_unsigned = value && !negative_;
    in_number_ = false;
    negative_ = false;
    if (is_unsigned) number_ = *value;
    return scalar(is_unsigned ? Scalar::Unsigned : Scalar::Other, ec);
  }

  bool start_container(bool object, json::error_code& ec) {
    if (skip_depth_ > 0 || begin_skip()) {
      ++skip_depth_;
      return true;
    }
    if (expect_ == Expect::Blob) {
      // The value of "blob" is no string: this item is unusable, the rest
      // of the reply is not.
      if (blob_error_.empty()) blob_error_ = prefixed("\"blob\" is not a string");
      expect_ = Expect::Nothing;
      ++skip_depth_;
      return true;
    }
    if (object && where_ == Where::Start) {
      where_ = Where::Top;
      return true;
    }
    if (object && where_ == Where::Items && expect_ == Expect::Nothing) {
      where_ = Where::Item;
      seen_id_ = seen_blob_ = false;
      item_id_ = 0;
      blob_.clear();
      blob_error_.clear();
      return true;
    }
    if (!object && expect_ == Expect::ItemsArray) {
      expect_ = Expect::Nothing;
      where_ = Where::Items;
      return true;
    }
    return fail(wrong_type(), ec);
  }

  bool end_container(bool object, json::error_code& ec) {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    if (!object) {
      where_ = Where::Top;  // the items array: the only array that is not skipped
      return true;
    }
    if (where_ == Where::Top) {
      if (!seen_items_) return fail("missing member \"items\"", ec);
      where_ = Where::Done;
      return true;
    }
    // An item, the only other object that is not skipped.
    if (!seen_id_) return fail("missing member \"id\"", ec);
    where_ = Where::Items;
    ReplyItem item;
    item.id = item_id_;
    if (!blob_error_.empty()) {
      item.blob = std::unexpected(std::move(blob_error_));
    } else if (!seen_blob_) {
      item.blob = std::unexpected(prefixed("missing member \"blob\""));
    } else {
      item.blob = std::move(blob_);
    }
    blob_.clear();
    blob_error_.clear();
    sink_(std::move(item));
    return true;
  }

  bool key(json::error_code& ec) {
    const bool known = !key_overflow_;
    const std::string name = std::exchange(key_, {});
    key_overflow_ = false;
    if (skip_depth_ > 0) return true;
    if (known && where_ == Where::Top && name == "items") {
      return claim(seen_items_, Expect::ItemsArray, "\"items\"", ec);
    }
    if (known && where_ == Where::Item && name == "id") {
      return claim(seen_id_, Expect::Id, "\"id\"", ec);
    }
    if (known && where_ == Where::Item && name == "blob") {
      if (seen_blob_) {
        if (blob_error_.empty()) blob_error_ = prefixed("repeated member \"blob\"");
        expect_ = Expect::Skipped;
        return true;
      }
      seen_blob_ = true;
      expect_ = Expect::Blob;
      return true;
    }
    expect_ = Expect::Skipped;
    return true;
  }

  bool scalar(Scalar kind, json::error_code& ec) {
    if (skip_depth_ > 0 || begin_skip()) return true;
    const Expect e = expect_;
    expect_ = Expect::Nothing;
    if (e == Expect::Id && kind == Scalar::Unsigned) {
      item_id_ = number_;
      return true;
    }
    if (e == Expect::Blob) {
      if (kind != Scalar::String && blob_error_.empty()) {
        blob_error_ = prefixed("\"blob\" is not a string");
      }
      return true;
    }
    expect_ = e;
    return fail(wrong_type(), ec);
  }

  // The value of a member that is not ours: swallowed whole, nested or not.
  bool begin_skip() {
    if (expect_ != Expect::Skipped) return false;
    expect_ = Expect::Nothing;
    return true;
  }

  bool claim(bool& seen, Expect next, const char* name, json::error_code& ec) {
    if (seen) return fail(std::string("repeated member ") + name, ec);
    seen = true;
    expect_ = next;
    return true;
  }

  std::string wrong_type() const {
    switch (expect_) {
      case Expect::ItemsArray: return "\"items\" is not an array";
      case Expect::Id: return "\"id\" is not an unsigned 64-bit integer";
      case Expect::Blob: return "\"blob\" is not a string";
      case Expect::Nothing:
      case Expect::Skipped: break;
    }
    if (where_ == Where::Start) return "reply is not an object";
    return "item is not an object";
  }

  bool fail(std::string_view why, json::error_code& ec) {
    error_ = prefixed(why);
    stop_parser(ec);
    return false;
  }

  std::size_t blob_limit_;
  ItemSink sink_;

  std::string key_;
  bool key_overflow_ = false;
  bool in_number_ = false;
  bool negative_ = false;
  std::uint64_t number_ = 0;

  Where where_ = Where::Start;
  Expect expect_ = Expect::Nothing;
  std::size_t skip_depth_ = 0;
  bool seen_items_ = false;
  bool seen_id_ = false;
  bool seen_blob_ = false;
  std::uint64_t item_id_ = 0;
  std::string blob_;
  bool blob_overflow_ = false;
  std::string blob_error_;

  std::string error_;
};

struct FetchReplyReader::Parser {
  json::basic_parser<Shape> parser;

  Parser(std::size_t blob_limit, ItemSink sink)
      : parser(strict_rfc8259(), blob_limit, std::move(sink)) {}
};

FetchReplyReader::FetchReplyReader(std::size_t blob_limit, ItemSink sink)
    : parser_(std::make_unique<Parser>(blob_limit, std::move(sink))) {}

FetchReplyReader::~FetchReplyReader() = default;

bool FetchReplyReader::feed(std::string_view bytes) {
  if (!error_.empty()) return false;
  json::basic_parser<Shape>& parser = parser_->parser;
  if (!parser.done()) {
    json::error_code ec;
    const std::size_t used = parser.write_some(true, bytes.data(), bytes.size(), ec);
    if (ec) return take_parser_error();
    bytes.remove_prefix(used);
  }
  // The reply's value is complete: only white space may follow it. The
  // parser is not asked, since it would start on a second document.
  if (bytes.find_first_not_of(" \t\n\r") != std::string_view::npos) {
    error_ = prefixed("invalid JSON");
    return false;
  }
  return true;
}

bool FetchReplyReader::finish() {
  if (!error_.empty()) return false;
  json::basic_parser<Shape>& parser = parser_->parser;
  if (parser.done()) return true;
  json::error_code ec;
  parser.write_some(false, "", 0, ec);
  if (ec) return take_parser_error();
  return true;
}

bool FetchReplyReader::take_parser_error() {
  const json::error_code ec = parser_->parser.last_error();
  const std::string& reason = parser_->parser.handler().error();
  if (!reason.empty()) {
    error_ = reason;
  } else if (ec == json::error::too_deep) {
    error_ = prefixed("nested too deeply");
  } else if (ec == json::error::incomplete) {
    error_ = prefixed("reply ended early");
  } else {
    // Where the parser notices a fault depends on how the reply was cut
    // into pieces, so no position is given: the answer must not depend on
    // the pieces.
    error_ = prefixed("invalid JSON");
  }
  return false;
}

}  // namespace qv::net
