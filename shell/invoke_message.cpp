#include "shell/invoke_message.hpp"

#include "app/dispatch.hpp"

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

}  // namespace qv::shell
