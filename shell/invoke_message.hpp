// The page's side of a call as it crosses the channel: one JSON text
// {"command": name, "args": {...}} in, one JSON text {"ok": true, "value": v}
// or {"ok": false, "error": text} back.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/views.hpp"

namespace qv::shell {

struct InvokeMessage {
  std::string command;
  app::Json args;  // always an object; {} when the page sent none
};

inline constexpr std::string_view kNotJsonText = "malformed call: the message is not JSON text";
inline constexpr std::string_view kNoCommandText = "malformed call: no command name";
inline constexpr std::string_view kArgsNotObjectText =
    "malformed call: the arguments are not an object";

// The call, or the rejection text for a message that is none.
std::expected<InvokeMessage, std::string> parse_invoke_message(std::string_view text);

// The reply texts around an answer's JSON (resolve) or a rejection's JSON
// string (reject).
std::string resolved_reply(std::string_view value_json);
std::string rejected_reply(std::string_view error_json);

}  // namespace qv::shell
