// The desktop shell on GTK 3 and WebKitGTK: the window "main" with its web
// view on the page's own origin, the serving of the embedded page, and the
// invoke channel that carries the page's calls to the call handler and the
// answers back, on the main thread, exactly once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/dispatch.hpp"
#include "shell/shell_context.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace qv::shell {

// "unknown path": the data folder cannot be resolved.
inline constexpr std::string_view kUnknownPathText = "unknown path";

// What the window shows in place of a page that stopped again soon after it
// was loaded anew: true at start and after a long run alike, and what to do.
// Nothing the user has is lost with the page: the account lives on in this
// process and in its file.
inline constexpr std::string_view kPageStoppedText =
    "Quorvantis stopped working twice in a row. Your account and messages are safe. Close "
    "Quorvantis and open it again.";
// A second crash this soon after the first counts as a crash loop.
inline constexpr std::int64_t kCrashLoopWindowMicroseconds = 30'000'000;

// What the window shows in place of the page when it is closed while calls
// still run: the program ends by itself once they have, and a second close
// ends it at once.
inline constexpr std::string_view kClosingText =
    "Quorvantis is finishing what it was doing, such as sending a message, and closes by itself "
    "when that is done. Close this window again to quit now; what is unfinished may be lost.";

// The start failure report when the page's sandbox cannot start, before the
// reason.
inline constexpr std::string_view kNoSandboxText =
    "error while running Quorvantis: the page's sandbox cannot start: ";

// The running application as the setup hook and the call handler see it.
class ShellApp {
 public:
  // The user's XDG data folder joined with the application identifier;
  // neither created nor looked at.
  std::expected<std::filesystem::path, std::string> app_data_folder() const;

  // The state store: registered once, kept for the whole run.
  void manage(std::unique_ptr<app::AppState> state) { state_ = std::move(state); }
  app::AppState& state() { return *state_; }

 private:
  std::unique_ptr<app::AppState> state_;
};

using SetupHook = std::function<std::expected<void, std::string>(ShellApp&)>;
// Answers whether it took the call; a call not taken is rejected with the
// not-found text.
using CallHandler = std::function<bool(ShellApp&, app::PageCall)>;

// The window's close: the handler takes no further calls, and `done` runs
// (on any thread) once every call it took has ended. Answers how many were
// still running then.
using FinishCalls = std::function<std::size_t(std::function<void()> done)>;

struct ShellBuilder {
  SetupHook setup;
  CallHandler on_call;
  // Empty: a close ends the program at once.
  FinishCalls finish_calls;
};

// Ways for a test program to watch the shell; the program leaves them empty.
struct ShellHooks {
  std::function<void(GtkWindow*, WebKitWebView*)> window_created;
  // Called on the main thread with each reply the channel sends.
  std::function<void(std::string_view command, std::string_view reply)> answered;
  // The page's web process ended.
  std::function<void(std::string_view reason)> web_process_ended;
  // A download was cancelled before it was written.
  std::function<void(std::string_view uri)> download_refused;
  // The window shows the notice of a stopped page instead of the page.
  std::function<void(std::string_view text)> page_stopped_shown;
  // A URL outside the page's origin that a test may still open.
  std::function<bool(std::string_view url)> allow_navigation;
  // The window was closed while calls still ran: it shows this text instead
  // of the page until they end.
  std::function<void(std::string_view text)> closing_shown;
  // A later start of the program asked this one to show its window.
  std::function<void()> presented;
  // The main loop has ended; the process ends right after.
  std::function<void()> ending;
};

// Whether the URL lies inside the page's origin.
bool inside_origin(std::string_view url);

// Why the page's sandbox cannot start on this machine, or nothing when it
// can: bubblewrap is tried once with the namespaces the web process gets.
std::optional<std::string> sandbox_problem();

// Runs the window until it closes, then ends the process with status 0
// without running any exit code. A close while calls run waits for them to
// end (each is bounded by the client's time limit) and says so in the
// window; a second close ends at once, whatever still runs. When the program
// already runs in this session, it is asked to show its window instead, and
// this start ends with status 0 before any window exists. Failures before
// the loop end it with status 101.
[[noreturn]] void run_shell(ShellBuilder builder, ShellContext context, ShellHooks hooks = {});

}  // namespace qv::shell
