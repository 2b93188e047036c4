#include "shell/invoke_message.hpp"

#include <atomic>
#include <memory>
#include <utility>

namespace qv::shell {

std::expected<InvokeMessage, std::string> parse_invoke_message(std::string_view text) {
  app::Json message = app::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return std::unexpected(std::string(kNotJsonText));
  if (!message.is_object()) return std::unexpected(std::string(kNoCommandText));
  const auto command = message.find("command");
  if (command == message.end() || !command->is_string()) {
    return std::unexpected(std::string(kNoCommandText));
  }
  InvokeMessage out{command->get<std::string>(), app::Json::object()};
  const auto args = message.find("args");
  if (args != message.end() && !args->is_null()) {
    if (!args->is_object()) return std::unexpected(std::string(kArgsNotObjectText));
    out.args = std::move(*args);
  }
  return out;
}

std::string resolved_reply(std::string_view value_json) {
  std::string reply = R"({"ok":true,"value":)";
  reply += value_json;
  reply += '}';
  return reply;
}

std::string rejected_reply(std::string_view error_json) {
  std::string reply = R"({"ok":false,"error":)";
  reply += error_json;
  reply += '}';
  return reply;
}

void hand_over(InvokeMessage message, const CallTaker& take,
               std::function<void(std::string reply)> send) {
  struct Once {
    std::atomic<bool> sent = false;
    std::function<void(std::string)> send;
  };
  auto once = std::make_shared<Once>();
  once->send = std::move(send);
  const auto reply = [once](std::string text) {
    if (!once->sent.exchange(true)) once->send(std::move(text));
  };
  const std::string name = message.command;
  app::PageCall call{std::move(message.command), std::move(message.args),
                     [reply](std::string json) { reply(resolved_reply(json)); },
                     [reply](std::string json) { reply(rejected_reply(json)); }};
  try {
    if (!take(std::move(call)))
      reply(rejected_reply(app::rejection_json(app::not_found_text(name))));
  } catch (...) {
    // The call may never have got under way (no worker thread could be
    // started): the page must still hear of it, and nothing may unwind
    // into the toolkit's C frames that called us.
    reply(rejected_reply(app::rejection_json(app::kCommandFailedText)));
  }
}

}  // namespace qv::shell
