// The page's side of the command channel: the 20 command names, the glue
// that reads each command's arguments from the call's JSON object by key and
// kind, calls the command's body and writes its answer, and the runner that
// keeps a stopped body from taking anything else down with it.
//
// The bodies are installed in a CommandTable; the glue here adds no
// behaviour of its own beyond the JSON kinds of the arguments and answers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "app/views.hpp"
#include "net/account_state.hpp"

namespace qv::app {

// The commands in the order of the program's command list.
inline constexpr std::size_t kCommandCount = 20;
inline constexpr std::array<std::string_view, kCommandCount> kCommandNames = {
    "status",     "restore",     "recovery", "export_backup", "me",
    "new_invite", "set_profile", "contacts", "messages",      "add_contact",
    "send",       "create",      "sync",     "accept",        "block",
    "rename",     "mark_read",   "safety",   "set_verified",  "scan_verify",
};

// A body's answer: its value, or the error text that reaches the page unchanged.
template <class T>
using BodyResult = std::expected<T, std::string>;

// The shell's handle of the running application, as far as commands use it.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // The user's Downloads folder; nothing when the system cannot say.
  virtual std::optional<std::filesystem::path> downloads_dir() const = 0;
};

// The command bodies, one per command. Arguments arrive exactly as the page
// sent them: trimming and every other check belong to the bodies.
struct CommandTable {
  std::function<StatusView(AppState&)> status;
  std::function<BodyResult<void>(AppState&, std::vector<std::uint8_t> backup, std::string recovery)>
      restore;
  std::function<BodyResult<std::string>(AppState&)> recovery;
  std::function<BodyResult<std::string>(AppState&, const AppHandle&)> export_backup;
  std::function<BodyResult<MeView>(AppState&)> me;
  std::function<BodyResult<void>(AppState&)> new_invite;
  std::function<BodyResult<void>(AppState&, std::string name, std::string mailbox)> set_profile;
  std::function<BodyResult<std::vector<ContactView>>(AppState&)> contacts;
  std::function<BodyResult<std::vector<MessageView>>(AppState&, std::string id)> messages;
  std::function<BodyResult<std::string>(AppState&, std::string code,
                                        std::optional<std::string> name)>
      add_contact;
  std::function<BodyResult<MessageView>(AppState&, std::string id, std::string text)> send;
  std::function<BodyResult<std::string>(AppState&, std::string name,
                                        std::optional<std::string> mailbox)>
      create;
  std::function<BodyResult<std::vector<net::SyncEvent>>(AppState&)> sync;
  std::function<BodyResult<void>(AppState&, std::string id)> accept;
  std::function<BodyResult<void>(AppState&, std::string id)> block;
  std::function<BodyResult<void>(AppState&, std::string id, std::string name)> rename;
  std::function<BodyResult<void>(AppState&, std::string id)> mark_read;
  std::function<BodyResult<SafetyView>(AppState&, std::string id)> safety;
  std::function<BodyResult<void>(AppState&, std::string id, bool verified)> set_verified;
  std::function<BodyResult<std::string>(AppState&, std::string code)> scan_verify;
};

// How one call ended: resolved with a JSON text, or rejected with an error
// text (the shell sends it to the page as a JSON string: rejection_json).
using CommandAnswer = std::expected<std::string, std::string>;

// Whole, exact, case-sensitive match against the 20 names.
bool is_command(std::string_view name) noexcept;

// "Command {} not found": the shell's rejection of a name that is no command.
std::string not_found_text(std::string_view name);
// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason);
// The reason for an absent key: "command {command} missing required key {key}".
std::string missing_key_text(std::string_view command, std::string_view key);

// The rejection value: the error text as a JSON string.
std::string rejection_json(std::string_view error);

// Argument extraction by kind. Each answers the value or the full
// invalid-args text for the key.
BodyResult<std::string> text_arg(const Json& args, std::string_view command, std::string_view key);
BodyResult<std::optional<std::string>> optional_text_arg(const Json& args, std::string_view command,
                                                         std::string_view key);
BodyResult<std::vector<std::uint8_t>> bytes_arg(const Json& args, std::string_view command,
                                                std::string_view key);
BodyResult<bool> bool_arg(const Json& args, std::string_view command, std::string_view key);

// The rejection of a call whose body ended without an answer of its own: it
// stopped on a broken invariant (`status` on a poisoned lock included) or
// failed in some other way. Without it the page would wait forever.
inline constexpr std::string_view kCommandFailedText =
    "the command failed inside and gave no answer";

// One command task's work: reads the arguments, calls the body, writes the
// answer. A body that stops (qv::Stop) or throws anything else ends the call
// alone: the body gives no answer (std::nullopt) and a line naming the
// command goes to the standard error stream; a guard it held leaves the lock
// poisoned. A name that is no command answers the not-found rejection.
std::optional<CommandAnswer> run_command(const CommandTable& table, AppState& app,
                                         const AppHandle& handle, std::string_view command,
                                         const Json& args);

// One page call as the shell hands it over. resolve takes the answer's JSON
// text, reject the rejection's JSON value. A call the dispatcher took is
// settled exactly once: by the body's answer, or, when the body gave none,
// by the rejection kCommandFailedText.
struct PageCall {
  std::string command;
  Json args;
  std::function<void(std::string json)> resolve;
  std::function<void(std::string json)> reject;
  // When set, the call's task takes its arguments from here instead of
  // `args`, off the thread that took the call: the arguments object, or the
  // rejection text of a call whose arguments cannot be read.
  std::function<BodyResult<Json>()> read_args = nullptr;
};

// Starts a task on the shell's task runtime and lets go of it.
using TaskSpawner = std::function<void(std::function<void()> task)>;

// The dispatcher: a call naming one of the 20 commands becomes one task,
// started through spawn and not waited for; answers true. Any other name is
// not taken (false) and the shell answers it with not_found_text. The table,
// state and handle must outlive every task, as the shell's own do.
bool dispatch_command(const CommandTable& table, AppState& app, const AppHandle& handle,
                      PageCall call, const TaskSpawner& spawn);

}  // namespace qv::app
