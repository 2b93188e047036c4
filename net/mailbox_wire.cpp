#include "net/mailbox_wire.hpp"

#include <nlohmann/json.hpp>

#include "core/hex.hpp"
#include "net/base64.hpp"

namespace qv::net {
namespace {

using OrderedJson = nlohmann::ordered_json;
using Json = nlohmann::json;

constexpr int kPrettyIndent = 2;

// A SAX reader of the fetch reply. nlohmann's DOM parser keeps the last of
// two equal keys without a word, so the shape and the uniqueness of the
// members are checked here, event by event.
class ItemsReader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return scalar(Value::Other); }
  bool boolean(bool) { return scalar(Value::Other); }
  bool number_integer(number_integer_t) { return scalar(Value::Other); }
  bool number_unsigned(number_unsigned_t v) {
    number_ = v;
    return scalar(Value::Unsigned);
  }
  bool number_float(number_float_t, const string_t&) { return scalar(Value::Other); }
  bool string(string_t& v) {
    text_ = std::move(v);
    return scalar(Value::String);
  }
  bool binary(binary_t&) { return scalar(Value::Other); }

  bool start_object(std::size_t) {
    if (skip_depth_ > 0 || begin_skip()) {
      ++skip_depth_;
      return true;
    }
    if (where_ == Where::Start) {
      where_ = Where::Top;
      return true;
    }
    if (where_ == Where::Items && expect_ == Expect::Nothing) {
      where_ = Where::Item;
      seen_id_ = seen_blob_ = false;
      item_ = RawItem{0, {}};
      return true;
    }
    return fail(wrong_type());
  }

  bool end_object() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    if (where_ == Where::Top) {
      if (!seen_items_) return fail("missing member \"items\"");
      where_ = Where::Done;
      return true;
    }
    // Where::Item: the only other object that is not skipped.
    if (!seen_id_) return fail("missing member \"id\"");
    if (!seen_blob_) return fail("missing member \"blob\"");
    items_.push_back(std::move(item_));
    where_ = Where::Items;
    return true;
  }

  bool start_array(std::size_t) {
    if (skip_depth_ > 0 || begin_skip()) {
      ++skip_depth_;
      return true;
    }
    if (expect_ == Expect::ItemsArray) {
      expect_ = Expect::Nothing;
      where_ = Where::Items;
      return true;
    }
    return fail(wrong_type());
  }

  bool end_array() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    // Where::Items: the only array that is not skipped.
    where_ = Where::Top;
    return true;
  }

  bool key(string_t& name) {
    if (skip_depth_ > 0) return true;
    if (where_ == Where::Top) {
      if (name == "items") return claim(seen_items_, Expect::ItemsArray, "\"items\"");
    } else if (name == "id") {
      return claim(seen_id_, Expect::Id, "\"id\"");
    } else if (name == "blob") {
      return claim(seen_blob_, Expect::Blob, "\"blob\"");
    }
    expect_ = Expect::Skipped;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }
  std::vector<RawItem> take() { return std::move(items_); }

 private:
  enum class Where { Start, Top, Items, Item, Done };
  enum class Expect { Nothing, ItemsArray, Id, Blob, Skipped };
  enum class Value { Unsigned, String, Other };

  // The value of a member that is not ours: swallowed whole, nested or not.
  bool begin_skip() {
    if (expect_ != Expect::Skipped) return false;
    expect_ = Expect::Nothing;
    return true;
  }

  bool claim(bool& seen, Expect next, const char* name) {
    if (seen) return fail(std::string("repeated member ") + name);
    seen = true;
    expect_ = next;
    return true;
  }

  bool scalar(Value v) {
    if (skip_depth_ > 0 || begin_skip()) return true;
    const Expect e = expect_;
    expect_ = Expect::Nothing;
    if (e == Expect::Id && v == Value::Unsigned) {
      item_.id = number_;
      return true;
    }
    if (e == Expect::Blob && v == Value::String) {
      item_.blob = std::move(text_);
      return true;
    }
    expect_ = e;
    return fail(wrong_type());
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

  bool fail(std::string why) {
    error_ = "fetch reply: " + std::move(why);
    return false;
  }

  Where where_ = Where::Start;
  Expect expect_ = Expect::Nothing;
  std::size_t skip_depth_ = 0;
  bool seen_items_ = false;
  bool seen_id_ = false;
  bool seen_blob_ = false;
  RawItem item_{0, {}};
  std::uint64_t number_ = 0;
  std::string text_;
  std::vector<RawItem> items_;
  std::string error_;
};

}  // namespace

std::string hex_lower(ByteView bytes) { return to_hex(bytes); }

std::string directory_entry_body(WriteKeyView write, const std::optional<Bytes>& fallback,
                                 std::span<const Bytes> one_time) {
  OrderedJson body = OrderedJson::object();
  body["write"] = hex_lower(write);
  body["fallback"] = fallback ? OrderedJson(base64_encode(*fallback)) : OrderedJson(nullptr);
  body["one_time"] = base64_list(one_time);
  return body.dump();
}

std::string auth_body(Ed25519PointView public_key, std::uint64_t ts,
                      std::span<const std::uint8_t, kEd25519SignatureBytes> sig,
                      std::optional<std::span<const std::uint64_t>> ids) {
  OrderedJson body = OrderedJson::object();
  body["public"] = hex_lower(public_key);
  body["ts"] = ts;
  body["sig"] = hex_lower(sig);
  if (ids) body["ids"] = std::vector<std::uint64_t>(ids->begin(), ids->end());
  return body.dump(kPrettyIndent);
}

MailboxResult<std::vector<RawItem>> parse_items(std::string_view json) {
  ItemsReader reader;
  const bool ok = Json::sax_parse(json, &reader, Json::input_format_t::json, /*strict=*/true);
  if (!ok) {
    return std::unexpected(reader.error().empty() ? std::string("fetch reply: invalid JSON")
                                                  : reader.error());
  }
  return reader.take();
}

MailboxResult<std::vector<FetchedItem>> decode_blobs(std::vector<RawItem> items) {
  std::vector<FetchedItem> out;
  out.reserve(items.size());
  for (RawItem& item : items) {
    auto bytes = base64_decode(item.blob);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    out.push_back(FetchedItem{item.id, std::move(*bytes)});
  }
  return out;
}

std::string mailbox_status_error(int status, std::string_view body) {
  std::string text = "mailbox: ";
  text += std::to_string(status);
  text += ' ';
  text += body;
  return text;
}

}  // namespace qv::net
