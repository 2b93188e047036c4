#include "shell/invoke_message.hpp"

#include <sodium.h>

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

namespace qv::shell {
namespace {

// Reads a message only as far as its top-level "command" member and stops
// there: what follows, such as a backup's bytes, is left for the call's task.
class CommandReader final : public nlohmann::json_sax<app::Json> {
 public:
  std::optional<std::string> name;
  bool broken = false;    // the text is no JSON before the name was found
  bool not_text = false;  // the first "command" member is no string

  bool null() override { return other_value(); }
  bool boolean(bool) override { return other_value(); }
  bool number_integer(number_integer_t) override { return other_value(); }
  bool number_unsigned(number_unsigned_t) override { return other_value(); }
  bool number_float(number_float_t, const string_t&) override { return other_value(); }
  bool binary(binary_t&) override { return other_value(); }
  bool string(string_t& value) override {
    if (!at_command_) return true;
    name = std::move(value);
    return false;
  }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& key) override {
    at_command_ = depth_ == 1 && key == "command";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    broken = true;
    return false;
  }

 private:
  bool other_value() {
    if (!at_command_) return true;
    not_text = true;
    return false;
  }
  bool open() {
    if (!other_value()) return false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  bool at_command_ = false;
};

}  // namespace

std::expected<InvokeMessage, std::string> read_invoke_message(std::string text) {
  CommandReader reader;
  app::Json::sax_parse(text, &reader);
  if (reader.name) return InvokeMessage{std::move(*reader.name), std::move(text)};
  if (reader.broken) return std::unexpected(std::string(kNotJsonText));
  return std::unexpected(std::string(kNoCommandText));
}

std::expected<app::Json, std::string> read_invoke_args(std::string_view text) {
  app::Json message = app::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return std::unexpected(std::string(kNotJsonText));
  if (!message.is_object()) return std::unexpected(std::string(kNoCommandText));
  app::Json args = app::Json::object();
  const auto found = message.find("args");
  if (found == message.end() || found->is_null()) return args;
  if (!found->is_object()) return std::unexpected(std::string(kArgsNotObjectText));
  args.swap(*found);
  return args;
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
  // The whole text is parsed by the call's task; it may carry a recovery
  // key, so its bytes are wiped once read.
  auto text = std::make_shared<std::string>(std::move(message.text));
  app::PageCall call{std::move(message.command), app::Json::object(),
                     [reply](std::string json) { reply(resolved_reply(json)); },
                     [reply](std::string json) { reply(rejected_reply(json)); },
                     [text]() -> app::BodyResult<app::Json> {
                       auto args = read_invoke_args(*text);
                       sodium_memzero(text->data(), text->size());
                       return args;
                     }};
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
