/*
 * Turns a page's call, a command name with JSON arguments, into a typed call of the body installed
 * in the CommandTable, and the result back into JSON text. dispatch_command takes known names and
 * spawns one task per call; the task reads the arguments, goes through run_command and settles the
 * call by resolve or reject. run_command looks up the name's position in kCommandNames and calls
 * the glue function at the same position in kGlue. Refusals travel as error texts in
 * std::expected; an exception becomes an empty answer, which the task settles with a fixed
 * rejection.
 */
#include "app/dispatch.hpp"

#include <sodium.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <utility>

#include "core/stop.hpp"

namespace qv::app {
namespace {

// Typed as uint64_t so that the unsigned comparison in bytes_arg needs no sign conversion.
constexpr std::uint64_t kMaxByteValue = 255;
// The argument of `restore` that holds the typed recovery key.
constexpr std::string_view kRestoreCommand = "restore";
// Must stay the same key that restore_command reads, since dispatch_command wipes the argument by
// this name.
constexpr std::string_view kRecoveryArg = "recovery";

// Recovery key texts are the account key in other clothes: every copy the
// glue makes is wiped before its memory goes back.
void wipe_text(std::string& text) noexcept {
  // sodium_memzero is not dropped by the optimiser, as a plain memset on memory about to be freed
  // may be.
  if (!text.empty()) sodium_memzero(text.data(), text.size());
}

// How a value's JSON kind is named in an argument error.
std::string_view kind_name(const Json& value) {
  // Signed, unsigned and floating numbers share one wording, so a caller that cares which of them
  // it got, as bytes_arg does, has to print the number itself.
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::binary: return "binary data";
    case Json::value_t::discarded: break;
  }
  return "nothing";
}

// For example, text_arg given the number 5 yields "expected a string, found a number".
std::string mismatch(std::string_view expected, const Json& found) {
  std::string reason = "expected ";
  reason += expected;
  reason += ", found ";
  reason += kind_name(found);
  return reason;
}

// The value under the key, or null when the arguments hold no such key.
const Json* find_key(const Json& args, std::string_view key) {
  // Arguments that are no object count as holding no keys: required arguments then fail as missing
  // and optional ones come out empty. The pointer returned below points into args and is valid
  // only while args is left unchanged.
  if (!args.is_object()) return nullptr;
  const auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

// Takes the command before the key, while invalid_args_text takes the key first. Both are string
// views, so the compiler would not notice a swap.
template <class T>
BodyResult<T> invalid(std::string_view command, std::string_view key, std::string_view reason) {
  return std::unexpected(invalid_args_text(key, command, reason));
}

// The full text names command and key twice: for `id` of `send` it is "invalid args `id` for
// command `send`: command send missing required key id".
template <class T>
BodyResult<T> missing(std::string_view command, std::string_view key) {
  return invalid<T>(command, key, missing_key_text(command, key));
}

// --- Answers by kind ---

std::string write_answer(const std::string& text) { return write_json(Json(text)); }
// Chosen for answers that are no plain string; each such type, vectors included, needs a to_json
// overload. For std::string the non-template overload above wins.
template <class View>
std::string write_answer(const View& view) {
  return write_json(to_json(view));
}

// The error text is passed on as plain text here; it becomes a JSON string only in
// dispatch_command, through rejection_json.
template <class T>
CommandAnswer answer(BodyResult<T> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  // A body without a value still has to resolve with valid JSON, hence the literal null. The
  // branch is taken at compile time because a void result has no value to dereference.
  if constexpr (std::is_void_v<T>) {
    return std::string("null");
  } else {
    return write_answer(*result);
  }
}

// The page's copy of a secret argument, once the body is done with it.
void wipe_text_arg(Json& args, std::string_view key) {
  // items() on the non-const object gives access to the stored values, so the wipe hits the
  // argument in place and not a copy. A value of another kind is left alone, since text_arg would
  // have refused it.
  if (!args.is_object()) return;
  for (auto& [name, value] : args.items()) {
    if (name == key && value.is_string()) wipe_text(value.get_ref<std::string&>());
  }
}

// The answer of create and recovery: a recovery key text.
CommandAnswer secret_text_answer(BodyResult<std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  // Moving lets a long text hand its buffer to the JSON value instead of being copied into another
  // one.
  Json value(std::move(*result));
  std::string out = write_json(value);
  // get_ref gives the string inside the JSON value itself; get would return a fresh copy and leave
  // this one unwiped. It has to come after write_json, which still needs the text.
  wipe_text(value.get_ref<std::string&>());
  wipe_text(*result);
  return out;
}

// A command whose body was never installed is a broken program, not a
// user's error.
template <class F>
const F& body(const F& f) {
  // Without this check, calling an empty std::function would throw std::bad_function_call, which
  // does not say what is wrong.
  if (!f) qv::stop("command body missing");
  return f;
}

// Bundles what the glue functions need so that they share one signature and fit in kGlue. It holds
// references only and lives for the length of one glue call.
struct Call {
  const CommandTable& table;
  AppState& app;
  const AppHandle& handle;
  const Json& args;
};

// Each command's task body: its arguments in order, the first failure ends
// the call before the body runs.
#define QV_ARG(var, expr) \
  auto var = (expr);      \
  if (!var) return std::unexpected(std::move(var.error()))

// The status body returns a plain view, not a BodyResult, so this command has no rejection text of
// its own: it answers or it ends by an exception.
CommandAnswer status_command(const Call& c) { return write_answer(body(c.table.status)(c.app)); }
CommandAnswer restore_command(const Call& c) {
  // Arguments are read in a fixed order, so when both are bad the page is told about `backup`
  // only.
  QV_ARG(backup, bytes_arg(c.args, "restore", "backup"));
  QV_ARG(recovery, text_arg(c.args, "restore", "recovery"));
  auto result = answer(body(c.table.restore)(c.app, std::move(*backup), std::move(*recovery)));
  wipe_text(*recovery);  // what a short text left behind in the moved-from string
  return result;
}
// Uses secret_text_answer in place of answer because the text is a recovery key and the JSON value
// built from it has to be wiped.
CommandAnswer recovery_command(const Call& c) {
  return secret_text_answer(body(c.table.recovery)(c.app));
}
// The one command whose body also gets the application handle, through which it can ask for the
// Downloads folder.
CommandAnswer export_backup_command(const Call& c) {
  return answer(body(c.table.export_backup)(c.app, c.handle));
}
CommandAnswer me_command(const Call& c) { return answer(body(c.table.me)(c.app)); }
CommandAnswer new_invite_command(const Call& c) { return answer(body(c.table.new_invite)(c.app)); }
// Both arguments are required here: a null or absent `mailbox` is refused, unlike in
// create_command.
CommandAnswer set_profile_command(const Call& c) {
  QV_ARG(name, text_arg(c.args, "set_profile", "name"));
  QV_ARG(mailbox, text_arg(c.args, "set_profile", "mailbox"));
  return answer(body(c.table.set_profile)(c.app, std::move(*name), std::move(*mailbox)));
}
CommandAnswer contacts_command(const Call& c) { return answer(body(c.table.contacts)(c.app)); }
CommandAnswer messages_command(const Call& c) {
  QV_ARG(id, text_arg(c.args, "messages", "id"));
  return answer(body(c.table.messages)(c.app, std::move(*id)));
}
// An absent or null `name` reaches the body as an empty optional, while "" arrives as a set but
// empty string; the body can tell the two apart.
CommandAnswer add_contact_command(const Call& c) {
  QV_ARG(code, text_arg(c.args, "add_contact", "code"));
  QV_ARG(name, optional_text_arg(c.args, "add_contact", "name"));
  return answer(body(c.table.add_contact)(c.app, std::move(*code), std::move(*name)));
}
// An empty `text` passes this point, as only the JSON kind is checked.
CommandAnswer send_command(const Call& c) {
  QV_ARG(id, text_arg(c.args, "send", "id"));
  QV_ARG(text, text_arg(c.args, "send", "text"));
  return answer(body(c.table.send)(c.app, std::move(*id), std::move(*text)));
}
// Answers with a recovery key, like recovery_command, and so takes the same wiping path.
CommandAnswer create_command(const Call& c) {
  QV_ARG(name, text_arg(c.args, "create", "name"));
  QV_ARG(mailbox, optional_text_arg(c.args, "create", "mailbox"));
  return secret_text_answer(body(c.table.create)(c.app, std::move(*name), std::move(*mailbox)));
}
CommandAnswer sync_command(const Call& c) { return answer(body(c.table.sync)(c.app)); }
// The body returns void, so success resolves with null; a missing or non-string `id` is rejected
// before the body is looked up.
CommandAnswer accept_command(const Call& c) {
  QV_ARG(id, text_arg(c.args, "accept", "id"));
  return answer(body(c.table.accept)(c.app, std::move(*id)));
}
CommandAnswer block_command(const Call& c) {
  QV_ARG(id, text_arg(c.args, "block", "id"));
  return answer(body(c.table.block)(c.app, std::move(*id)));
}
CommandAnswer rename_command(const Call& c) {
  QV_ARG(id, text_arg(c.args, "rename", "id"));
  QV_ARG(name, text_arg(c.args, "rename", "name"));
  return answer(body(c.table.rename)(c.app, std::move(*id), std::move(*name)));
}
CommandAnswer mark_read_command(const Call& c) {
  QV_ARG(id, text_arg(c.args, "mark_read", "id"));
  return answer(body(c.table.mark_read)(c.app, std::move(*id)));
}
CommandAnswer safety_command(const Call& c) {
  QV_ARG(id, text_arg(c.args, "safety", "id"));
  return answer(body(c.table.safety)(c.app, std::move(*id)));
}
// `verified` must be a JSON boolean; 1 or "true" is rejected, not converted.
CommandAnswer set_verified_command(const Call& c) {
  QV_ARG(id, text_arg(c.args, "set_verified", "id"));
  QV_ARG(verified, bool_arg(c.args, "set_verified", "verified"));
  return answer(body(c.table.set_verified)(c.app, std::move(*id), *verified));
}
CommandAnswer scan_verify_command(const Call& c) {
  QV_ARG(code, text_arg(c.args, "scan_verify", "code"));
  return answer(body(c.table.scan_verify)(c.app, std::move(*code)));
}

#undef QV_ARG

using Glue = CommandAnswer (*)(const Call&);

// Same order as kCommandNames.
constexpr std::array<Glue, kCommandCount> kGlue = {
    status_command,    restore_command,     recovery_command,     export_backup_command,
    me_command,        new_invite_command,  set_profile_command,  contacts_command,
    messages_command,  add_contact_command, send_command,         create_command,
    sync_command,      accept_command,      block_command,        rename_command,
    mark_read_command, safety_command,      set_verified_command, scan_verify_command,
};

// The position found here indexes kGlue, so the two lists must keep the same order: "send" is at
// 10 and kGlue[10] is send_command. The shared kCommandCount fixes the array sizes only; a swapped
// pair would compile and run the wrong command.
std::optional<std::size_t> command_index(std::string_view name) noexcept {
  const auto it = std::ranges::find(kCommandNames, name);
  if (it == kCommandNames.end()) return std::nullopt;
  return static_cast<std::size_t>(it - kCommandNames.begin());
}

// One write per line, so that the lines of tasks on several workers do not
// interleave.
void report(std::string_view command, const std::string& what) {
  // The line is put together first and then written with a single << call.
  std::string line = "command ";
  line += command;
  line += ' ';
  line += what;
  line += '\n';
  std::cerr << line << std::flush;
}

}  // namespace

// Uses the same lookup as run_command, so a name accepted by the dispatcher also has glue.
bool is_command(std::string_view name) noexcept { return command_index(name).has_value(); }

std::string not_found_text(std::string_view name) {
  std::string text = "Command ";
  text += name;
  text += " not found";
  return text;
}

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += reason;
  return text;
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  std::string text = "command ";
  text += command;
  text += " missing required key ";
  text += key;
  return text;
}

// Going through the JSON writer escapes quotes and control characters in the error text, so it
// can't break the value handed to reject.
std::string rejection_json(std::string_view error) { return write_json(Json(std::string(error))); }

// An explicit null is a wrong kind here, "expected a string, found null", and not a missing key.
// Empty strings are accepted.
BodyResult<std::string> text_arg(const Json& args, std::string_view command, std::string_view key) {
  const Json* value = find_key(args, key);
  if (value == nullptr) return missing<std::string>(command, key);
  if (!value->is_string()) return invalid<std::string>(command, key, mismatch("a string", *value));
  return value->get<std::string>();
}

BodyResult<std::optional<std::string>> optional_text_arg(const Json& args, std::string_view command,
                                                         std::string_view key) {
  using Out = std::optional<std::string>;
  const Json* value = find_key(args, key);
  // Success with an empty optional, not a failure: absent and null mean the same to the body.
  if (value == nullptr || value->is_null()) return Out{};
  if (!value->is_string()) return invalid<Out>(command, key, mismatch("a string or null", *value));
  return Out{value->get<std::string>()};
}

// An empty array gives an empty vector. The first bad item ends the reading, and no partial result
// is returned.
BodyResult<std::vector<std::uint8_t>> bytes_arg(const Json& args, std::string_view command,
                                                std::string_view key) {
  using Out = std::vector<std::uint8_t>;
  const Json* value = find_key(args, key);
  if (value == nullptr) return missing<Out>(command, key);
  if (!value->is_array()) {
    return invalid<Out>(command, key, mismatch("an array of byte values", *value));
  }
  Out bytes;
  bytes.reserve(value->size());
  for (const Json& item : *value) {
    // Integers only: 7.0 or -1 are no byte values.
    const bool in_range =
        (item.is_number_unsigned() && item.get<std::uint64_t>() <= kMaxByteValue) ||
        (item.is_number_integer() && item.get<std::int64_t>() >= 0 &&
         item.get<std::int64_t>() <= static_cast<std::int64_t>(kMaxByteValue));
    // Numbers are printed as they are and other kinds by name: [1, 256] ends with "found 256",
    // [true] with "found a boolean".
    if (!in_range) {
      std::string reason = "expected an integer from 0 to 255, found ";
      reason += item.is_number() ? item.dump() : std::string(kind_name(item));
      return invalid<Out>(command, key, reason);
    }
    // The range check above has already passed, so narrowing to one byte loses nothing, whether
    // the number was held signed or unsigned.
    bytes.push_back(static_cast<std::uint8_t>(item.get<std::uint64_t>()));
  }
  return bytes;
}

BodyResult<bool> bool_arg(const Json& args, std::string_view command, std::string_view key) {
  const Json* value = find_key(args, key);
  if (value == nullptr) return missing<bool>(command, key);
  if (!value->is_boolean()) return invalid<bool>(command, key, mismatch("a boolean", *value));
  return value->get<bool>();
}

// The result has two levels: an empty optional means that no answer came about, while a filled one
// holds either the JSON text or the rejection text.
std::optional<CommandAnswer> run_command(const CommandTable& table, AppState& app,
                                         const AppHandle& handle, std::string_view command,
                                         const Json& args) {
  const auto index = command_index(command);
  if (!index) return CommandAnswer(std::unexpected(not_found_text(command)));
  try {
    // The try block covers the whole glue function, so an exception from reading arguments or
    // writing JSON ends the call in the same way as one from the body.
    return kGlue[*index](Call{table, app, handle, args});
  } catch (const qv::Stop& stop) {
    // The call gets no answer from its body; the rest of the program carries on.
    report(command, "stopped: " + stop.message());
  } catch (const std::exception& failure) {
    report(command, std::string("failed: ") + failure.what());
  } catch (...) {
    report(command, "failed on an unknown exception");
  }
  // Reached only from the handlers above; dispatch_command answers this case with
  // kCommandFailedText.
  return std::nullopt;
}

bool dispatch_command(const CommandTable& table, AppState& app, const AppHandle& handle,
                      PageCall call, const TaskSpawner& spawn) {
  // Neither resolve nor reject is called for an unknown name; settling that call is left to the
  // caller.
  if (!is_command(call.command)) return false;
  // The table, state and handle are captured by reference, but the call is moved in because the
  // task may outlive this function. The closure becomes a std::function, so PageCall must stay
  // copyable.
  spawn([&table, &app, &handle, call = std::move(call)]() mutable {
    // Settled exactly once, whatever happens below: the rejection is the
    // fallback for every road that does not reach resolve or reject.
    bool settled = false;
    try {
      if (call.read_args) {
        // The exchange empties read_args and lets the reader die at the end of this statement, so
        // whatever it holds is released before the command runs. If the reader throws, the call
        // gets the fixed rejection.
        auto args = std::exchange(call.read_args, nullptr)();
        if (!args) {
          // Set before reject is called: should reject itself throw, the handler below rethrows
          // instead of settling the call a second time.
          settled = true;
          call.reject(rejection_json(args.error()));
          return;
        }
        call.args = *std::move(args);
      }
      auto result = run_command(table, app, handle, call.command, call.args);
      // Runs for answers, rejections and failed bodies alike, since run_command turns exceptions
      // into an empty result, and comes before the page is answered.
      if (call.command == kRestoreCommand) wipe_text_arg(call.args, kRecoveryArg);
      if (result) {
        // Built before `settled` is set, so running out of memory here still leads to the fixed
        // rejection. Moving the text out leaves the expected in its value state, so the test below
        // still picks resolve.
        std::string json = *result ? std::move(**result) : rejection_json(result->error());
        settled = true;
        if (*result) {
          call.resolve(std::move(json));
        } else {
          call.reject(std::move(json));
        }
      }
    } catch (...) {
      // Writing the answer failed (memory); fall through to the fixed text.
      if (settled) throw;
    }
    // Covers both an empty result from run_command and an exception thrown before the call was
    // settled.
    if (!settled) call.reject(rejection_json(kCommandFailedText));
  });
  return true;
}

}  // namespace qv::app
