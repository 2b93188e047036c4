#include "net/fetch_reply.hpp"

#include <utility>

namespace qv::net {
namespace {

// Deeper nesting than this only ever comes from a hostile server; without a
// bound an endless run of "[" would grow the stack for as long as it lasts.
constexpr std::size_t kMaxDepth = 512;
// Member names longer than any of ours are not kept.
constexpr std::size_t kMaxKeyChars = 8;
constexpr unsigned char kFirstPrintable = 0x20;
constexpr std::uint32_t kHighSurrogateFirst = 0xD800;
constexpr std::uint32_t kLowSurrogateFirst = 0xDC00;
constexpr std::uint32_t kSurrogateEnd = 0xE000;

bool is_space(unsigned char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string prefixed(std::string_view why) {
  std::string text = "fetch reply: ";
  text += why;
  return text;
}

}  // namespace

FetchReplyReader::FetchReplyReader(std::size_t blob_limit, ItemSink sink)
    : blob_limit_(blob_limit), sink_(std::move(sink)) {}

bool FetchReplyReader::feed(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size() && lex_ != Lex::Failed) {
    if (lex_ == Lex::String) {
      at = string_run(bytes, at);
      continue;
    }
    if (step(static_cast<unsigned char>(bytes[at]))) {
      ++at;
      ++offset_;
    }
  }
  return lex_ != Lex::Failed;
}

bool FetchReplyReader::finish() {
  if (lex_ == Lex::Number) end_number();
  if (lex_ == Lex::Failed) return false;
  if (lex_ != Lex::End) {
    fail("reply ended early");
    return false;
  }
  return true;
}

bool FetchReplyReader::step(unsigned char c) {
  switch (lex_) {
    case Lex::Value:
      if (!is_space(c)) begin_value(c);
      return true;
    case Lex::FirstKeyOrEnd:
      if (c == '}') {
        pop(true);
        return true;
      }
      [[fallthrough]];
    case Lex::Key:
      if (is_space(c)) return true;
      if (c != '"') {
        syntax_error();
        return true;
      }
      string_is_key_ = true;
      capture_ = skip_depth_ == 0 ? Capture::Key : Capture::None;
      text_.clear();
      overflow_ = false;
      lex_ = Lex::String;
      return true;
    case Lex::Colon:
      if (is_space(c)) return true;
      if (c == ':') {
        lex_ = Lex::Value;
      } else {
        syntax_error();
      }
      return true;
    case Lex::FirstValueOrEnd:
      if (is_space(c)) return true;
      if (c == ']') {
        pop(false);
        return true;
      }
      lex_ = Lex::Value;
      return false;
    case Lex::AfterValue:
      if (is_space(c)) return true;
      if (c == ',') {
        lex_ = stack_.back() ? Lex::Key : Lex::Value;
      } else if (c == '}' && stack_.back()) {
        pop(true);
      } else if (c == ']' && !stack_.back()) {
        pop(false);
      } else {
        syntax_error();
      }
      return true;
    case Lex::Escape: {
      if (high_surrogate_ != 0 && c != 'u') {
        syntax_error();
        return true;
      }
      lex_ = Lex::String;
      char plain = 0;
      switch (c) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u':
          lex_ = Lex::Unicode;
          hex_digits_ = 0;
          code_unit_ = 0;
          return true;
        default: syntax_error(); return true;
      }
      append_code_point(static_cast<unsigned char>(plain));
      return true;
    }
    case Lex::Unicode: {
      const int v = hex_value(c);
      if (v < 0) {
        syntax_error();
        return true;
      }
      code_unit_ = (code_unit_ << 4) | static_cast<std::uint32_t>(v);
      if (++hex_digits_ < 4) return true;
      lex_ = Lex::String;
      const bool high = code_unit_ >= kHighSurrogateFirst && code_unit_ < kLowSurrogateFirst;
      const bool low = code_unit_ >= kLowSurrogateFirst && code_unit_ < kSurrogateEnd;
      if (high_surrogate_ != 0) {
        if (!low) {
          syntax_error();
          return true;
        }
        const std::uint32_t cp = 0x10000 + ((high_surrogate_ - kHighSurrogateFirst) << 10) +
                                 (code_unit_ - kLowSurrogateFirst);
        high_surrogate_ = 0;
        append_code_point(cp);
      } else if (high) {
        high_surrogate_ = code_unit_;
      } else if (low) {
        syntax_error();
      } else {
        append_code_point(code_unit_);
      }
      return true;
    }
    case Lex::Number:
      if (is_digit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
        number_byte(c);
        return true;
      }
      end_number();
      return false;
    case Lex::Literal:
      if (c != static_cast<unsigned char>(literal_[literal_at_])) {
        syntax_error();
        return true;
      }
      if (++literal_at_ == literal_.size()) scalar(Scalar::Other);
      return true;
    case Lex::End:
      if (!is_space(c)) syntax_error();
      return true;
    case Lex::String:
    case Lex::Failed: break;
  }
  return true;
}

// The plain characters of a string are taken in one run; only quotes,
// escapes, control characters and multi-byte UTF-8 need a look of their own.
std::size_t FetchReplyReader::string_run(std::string_view bytes, std::size_t at) {
  std::size_t end = at;
  if (utf8_need_ == 0 && high_surrogate_ == 0) {
    while (end < bytes.size()) {
      const auto c = static_cast<unsigned char>(bytes[end]);
      if (c == '"' || c == '\\' || c < kFirstPrintable || c >= 0x80) break;
      ++end;
    }
    if (end > at) {
      if (capture_ != Capture::None && !overflow_) {
        const std::size_t limit = capture_ == Capture::Key ? kMaxKeyChars : blob_limit_;
        const std::size_t run = end - at;
        if (text_.size() + run > limit) {
          overflow_ = true;
          text_.clear();
          text_.shrink_to_fit();
        } else {
          text_.append(bytes.substr(at, run));
        }
      }
      offset_ += end - at;
      return end;
    }
  }
  string_byte(static_cast<unsigned char>(bytes[end]));
  ++offset_;
  return end + 1;
}

void FetchReplyReader::string_byte(unsigned char c) {
  if (utf8_need_ > 0) {
    if (c < utf8_low_ || c > utf8_high_) {
      syntax_error();
      return;
    }
    utf8_low_ = 0x80;
    utf8_high_ = 0xBF;
    --utf8_need_;
    if (capture_ != Capture::None && !overflow_) text_.push_back(static_cast<char>(c));
    return;
  }
  if (high_surrogate_ != 0 && c != '\\') {
    syntax_error();
    return;
  }
  if (c == '"') {
    end_string();
    return;
  }
  if (c == '\\') {
    lex_ = Lex::Escape;
    return;
  }
  if (c < kFirstPrintable) {
    syntax_error();
    return;
  }
  // RFC 3629 section 4: no overlong forms, no surrogates, nothing above U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    utf8_need_ = 1;
  } else if (c == 0xE0) {
    utf8_need_ = 2;
    utf8_low_ = 0xA0;
  } else if (c == 0xED) {
    utf8_need_ = 2;
    utf8_high_ = 0x9F;
  } else if (c >= 0xE1 && c <= 0xEF) {
    utf8_need_ = 2;
  } else if (c == 0xF0) {
    utf8_need_ = 3;
    utf8_low_ = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    utf8_need_ = 3;
  } else if (c == 0xF4) {
    utf8_need_ = 3;
    utf8_high_ = 0x8F;
  } else {
    syntax_error();
    return;
  }
  if (capture_ != Capture::None && !overflow_) text_.push_back(static_cast<char>(c));
}

void FetchReplyReader::append_code_point(std::uint32_t cp) {
  if (capture_ == Capture::None || overflow_) return;
  char out[4];
  std::size_t n = 0;
  if (cp < 0x80) {
    out[n++] = static_cast<char>(cp);
  } else if (cp < 0x800) {
    out[n++] = static_cast<char>(0xC0 | (cp >> 6));
    out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out[n++] = static_cast<char>(0xE0 | (cp >> 12));
    out[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out[n++] = static_cast<char>(0xF0 | (cp >> 18));
    out[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  }
  const std::size_t limit = capture_ == Capture::Key ? kMaxKeyChars : blob_limit_;
  if (text_.size() + n > limit) {
    overflow_ = true;
    text_.clear();
    return;
  }
  text_.append(out, n);
}

void FetchReplyReader::end_string() {
  lex_ = Lex::AfterValue;
  if (string_is_key_) {
    string_is_key_ = false;
    lex_ = Lex::Colon;
    key(capture_ == Capture::Key && !overflow_, text_);
  } else {
    if (capture_ == Capture::Blob) {
      if (overflow_) {
        blob_error_ = prefixed("blob longer than " + std::to_string(blob_limit_) + " characters");
      } else {
        blob_ = std::move(text_);
      }
    }
    scalar(Scalar::String);
  }
  capture_ = Capture::None;
  text_.clear();
  overflow_ = false;
}

void FetchReplyReader::number_byte(unsigned char c) {
  const auto digit = [&] {
    if (!num_unsigned_) return;
    const std::uint64_t d = c - '0';
    constexpr std::uint64_t kMax = ~std::uint64_t{0};
    if (num_value_ > (kMax - d) / 10) {
      num_unsigned_ = false;
    } else {
      num_value_ = num_value_ * 10 + d;
    }
  };
  switch (num_) {
    case Num::Sign:
      if (c == '0') {
        num_ = Num::Zero;
      } else if (is_digit(c)) {
        num_ = Num::Int;
        digit();
      } else {
        syntax_error();
      }
      return;
    case Num::Zero:
    case Num::Int:
      if (num_ == Num::Int && is_digit(c)) {
        digit();
      } else if (c == '.') {
        num_ = Num::FracStart;
        num_unsigned_ = false;
      } else if (c == 'e' || c == 'E') {
        num_ = Num::ExpStart;
        num_unsigned_ = false;
      } else {
        syntax_error();
      }
      return;
    case Num::FracStart:
    case Num::Frac:
      if (is_digit(c)) {
        num_ = Num::Frac;
      } else if (num_ == Num::Frac && (c == 'e' || c == 'E')) {
        num_ = Num::ExpStart;
      } else {
        syntax_error();
      }
      return;
    case Num::ExpStart:
      if (c == '+' || c == '-') {
        num_ = Num::ExpSign;
        return;
      }
      [[fallthrough]];
    case Num::ExpSign:
    case Num::Exp:
      if (is_digit(c)) {
        num_ = Num::Exp;
      } else {
        syntax_error();
      }
      return;
  }
}

void FetchReplyReader::end_number() {
  const bool complete =
      num_ == Num::Zero || num_ == Num::Int || num_ == Num::Frac || num_ == Num::Exp;
  if (!complete) {
    syntax_error();
    return;
  }
  scalar(num_unsigned_ ? Scalar::Unsigned : Scalar::Other);
}

void FetchReplyReader::begin_value(unsigned char c) {
  switch (c) {
    case '{': push(true); return;
    case '[': push(false); return;
    case '"': {
      const bool ours = skip_depth_ == 0 && expect_ == Expect::Blob;
      string_is_key_ = false;
      capture_ = ours ? Capture::Blob : Capture::None;
      text_.clear();
      overflow_ = false;
      lex_ = Lex::String;
      return;
    }
    case 't': literal_ = "true"; break;
    case 'f': literal_ = "false"; break;
    case 'n': literal_ = "null"; break;
    default:
      if (c == '-' || is_digit(c)) {
        lex_ = Lex::Number;
        num_ = Num::Sign;
        num_unsigned_ = c != '-';
        num_value_ = 0;
        if (c != '-') number_byte(c);
        return;
      }
      syntax_error();
      return;
  }
  lex_ = Lex::Literal;
  literal_at_ = 1;
}

void FetchReplyReader::push(bool object) {
  if (stack_.size() >= kMaxDepth) {
    fail("nested too deeply");
    return;
  }
  stack_.push_back(object);
  lex_ = object ? Lex::FirstKeyOrEnd : Lex::FirstValueOrEnd;
  start_container(object);
}

void FetchReplyReader::pop(bool object) {
  stack_.pop_back();
  after_value();
  end_container(object);
}

void FetchReplyReader::after_value() { lex_ = stack_.empty() ? Lex::End : Lex::AfterValue; }

// --- The shape of the reply ---

void FetchReplyReader::start_container(bool object) {
  if (skip_depth_ > 0 || begin_skip()) {
    ++skip_depth_;
    return;
  }
  if (expect_ == Expect::Blob) {
    // The value of "blob" is no string: this item is unusable, the rest of
    // the reply is not.
    if (blob_error_.empty()) blob_error_ = prefixed("\"blob\" is not a string");
    expect_ = Expect::Nothing;
    ++skip_depth_;
    return;
  }
  if (object && where_ == Where::Start) {
    where_ = Where::Top;
    return;
  }
  if (object && where_ == Where::Items && expect_ == Expect::Nothing) {
    where_ = Where::Item;
    seen_id_ = seen_blob_ = false;
    item_id_ = 0;
    blob_.clear();
    blob_error_.clear();
    return;
  }
  if (!object && expect_ == Expect::ItemsArray) {
    expect_ = Expect::Nothing;
    where_ = Where::Items;
    return;
  }
  fail(wrong_type());
}

void FetchReplyReader::end_container(bool object) {
  if (lex_ == Lex::Failed) return;
  if (skip_depth_ > 0) {
    --skip_depth_;
    return;
  }
  if (!object) {
    where_ = Where::Top;  // the items array: the only array that is not skipped
    return;
  }
  if (where_ == Where::Top) {
    if (!seen_items_) {
      fail("missing member \"items\"");
      return;
    }
    where_ = Where::Done;
    return;
  }
  // An item, the only other object that is not skipped.
  if (!seen_id_) {
    fail("missing member \"id\"");
    return;
  }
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
}

void FetchReplyReader::key(bool known, std::string_view name) {
  if (skip_depth_ > 0) return;
  if (known && where_ == Where::Top && name == "items") {
    claim(seen_items_, Expect::ItemsArray, "\"items\"");
    return;
  }
  if (known && where_ == Where::Item && name == "id") {
    claim(seen_id_, Expect::Id, "\"id\"");
    return;
  }
  if (known && where_ == Where::Item && name == "blob") {
    if (seen_blob_) {
      if (blob_error_.empty()) blob_error_ = prefixed("repeated member \"blob\"");
      expect_ = Expect::Skipped;
      return;
    }
    seen_blob_ = true;
    expect_ = Expect::Blob;
    return;
  }
  expect_ = Expect::Skipped;
}

void FetchReplyReader::scalar(Scalar kind) {
  after_value();
  if (skip_depth_ > 0 || begin_skip()) return;
  const Expect e = expect_;
  expect_ = Expect::Nothing;
  if (e == Expect::Id && kind == Scalar::Unsigned) {
    item_id_ = num_value_;
    return;
  }
  if (e == Expect::Blob) {
    if (kind != Scalar::String && blob_error_.empty()) {
      blob_error_ = prefixed("\"blob\" is not a string");
    }
    return;
  }
  expect_ = e;
  fail(wrong_type());
}

// The value of a member that is not ours: swallowed whole, nested or not.
bool FetchReplyReader::begin_skip() {
  if (expect_ != Expect::Skipped) return false;
  expect_ = Expect::Nothing;
  return true;
}

void FetchReplyReader::claim(bool& seen, Expect next, const char* name) {
  if (seen) {
    fail(std::string("repeated member ") + name);
    return;
  }
  seen = true;
  expect_ = next;
}

std::string FetchReplyReader::wrong_type() const {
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

void FetchReplyReader::fail(std::string why) {
  if (lex_ == Lex::Failed) return;
  error_ = prefixed(why);
  lex_ = Lex::Failed;
}

void FetchReplyReader::syntax_error() { fail("invalid JSON at byte " + std::to_string(offset_)); }

}  // namespace qv::net
