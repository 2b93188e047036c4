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

// The dispatcher as the channel sees it: answers whether it took the call.
using CallTaker = std::function<bool(app::PageCall)>;

// Hands one call to `take`. The page gets exactly one reply text through
// `send`, from whichever thread settles the call: the command's answer, the
// not-found rejection when `take` does not take the call, or the rejection
// app::kCommandFailedText when `take` throws. Later answers are dropped.
void hand_over(InvokeMessage message, const CallTaker& take,
               std::function<void(std::string reply)> send);

}  // namespace qv::shell
