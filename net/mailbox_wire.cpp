/*
 * Writes the JSON bodies of mailbox requests, reads fetch replies and words status errors. A reply
 * is read in two steps: parse_items collects ids with their base64 text, and decode_blobs takes
 * that vector and makes the bytes. The functions share no state.
 */
#include "net/mailbox_wire.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "core/hex.hpp"
#include "net/base64.hpp"
#include "net/fetch_reply.hpp"

namespace qv::net {
namespace {

using OrderedJson = nlohmann::ordered_json;

constexpr int kPrettyIndent = 2;

// Plain comparisons ignore the locale and accept a negative char, such as a UTF-8 byte, which
// std::isalnum must not be given unconverted.
bool is_ascii_alphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether `text` begins with `word` as a whole word: nothing or a character
// other than an ASCII letter or digit follows it ("500 Internal", "500:",
// "500" alone, not "5000" or "500ms").
bool begins_with_word(std::string_view text, std::string_view word) {
  // The prefix and size tests come first, so the index is always inside the text.
  return text.starts_with(word) &&
         (text.size() == word.size() || !is_ascii_alphanumeric(text[word.size()]));
}

}  // namespace

std::string hex_lower(ByteView bytes) { return to_hex(bytes); }

std::string directory_entry_body(WriteKeyView write, const std::optional<Bytes>& fallback,
                                 std::span<const Bytes> one_time) {
  // Ordered JSON keeps insertion order, so these assignments fix the member order; plain
  // nlohmann::json would sort "fallback" first.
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
  // A list that is present but empty still writes "ids" as an empty array.
  if (ids) body["ids"] = std::vector<std::uint64_t>(ids->begin(), ids->end());
  return body.dump(kPrettyIndent);
}

MailboxResult<std::vector<RawItem>> parse_items(std::string_view json) {
  std::vector<RawItem> items;
  std::string item_error;
  FetchReplyReader reader(kFetchReplyLimit, [&](ReplyItem item) {
    if (!item.blob) {
      // Later item errors are dropped, and one error discards the good items too.
      if (item_error.empty()) item_error = std::move(item.blob).error();
      return;
    }
    items.push_back(RawItem{item.id, std::move(*item.blob)});
  });
  // The first fault wins, whether in an item or in the reply around it.
  const bool read = reader.feed(json);
  if (!item_error.empty()) return std::unexpected(std::move(item_error));
  if (!read || !reader.finish()) return std::unexpected(reader.error());
  return items;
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
  const std::string number = std::to_string(status);
  const std::string excerpt = server_text_excerpt(body);
  std::string text = "mailbox: ";
  // With status 502, "502 Bad Gateway" gives "mailbox: 502 Bad Gateway", while "5020 x" gives
  // "mailbox: 502 5020 x".
  if (!begins_with_word(excerpt, number)) {
    text += number;
    text += ' ';
  }
  text += excerpt;
  return text;
}

}  // namespace qv::net
