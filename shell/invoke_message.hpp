// The page's side of a call as it crosses the channel: one JSON text
// {"command": name, "args": {...}} in, one JSON text {"ok": true, "value": v}
// or {"ok": false, "error": text} back.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "app/dispatch.hpp"
#include "app/views.hpp"

namespace qv::shell {

// A call as the main thread routes it: the command name, and the whole
// message text, from which the call's task reads the arguments.
struct InvokeMessage {
  std::string command;
  std::string text;
};

inline constexpr std::string_view kNotJsonText = "malformed call: the message is not JSON text";
inline constexpr std::string_view kNoCommandText = "malformed call: no command name";
inline constexpr std::string_view kArgsNotObjectText =
    "malformed call: the arguments are not an object";

// Reads the command name and no further: the reading stops at the top-level
// "command" member, so arguments after it (the page sends them after it) are
// not parsed on the main thread. Answers the rejection text for a message
// without a name.
std::expected<InvokeMessage, std::string> read_invoke_message(std::string text);

// Parses the whole message: its arguments ({} when it has none or null), or
// the rejection text of a malformed message.
std::expected<app::Json, std::string> read_invoke_args(std::string_view text);

// The reply texts around an answer's JSON (resolve) or a rejection's JSON
// string (reject).
std::string resolved_reply(std::string_view value_json);
std::string rejected_reply(std::string_view error_json);

// The dispatcher as the channel sees it: answers whether it took the call.
using CallTaker = std::function<bool(app::PageCall)>;

// Hands one call to `take`; the call's task reads its arguments from the
// message text (read_invoke_args) and wipes the text. The page gets exactly one reply text through
// `send`, from whichever thread settles the call: the command's answer, the
// not-found rejection when `take` does not take the call, or the rejection
// app::kCommandFailedText when `take` throws. Later answers are dropped.
void hand_over(InvokeMessage message, const CallTaker& take,
               std::function<void(std::string reply)> send);

}  // namespace qv::shell
