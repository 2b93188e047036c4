// The desktop shell on GTK 3 and WebKitGTK: the window "main" with its web
// view on the page's own origin, the serving of the embedded page, and the
// invoke channel that carries the page's calls to the call handler and the
// answers back, on the main thread, exactly once.
#pragma once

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

struct ShellBuilder {
  SetupHook setup;
  CallHandler on_call;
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
};

// Whether the URL lies inside the page's origin.
bool inside_origin(std::string_view url);

// Why the page's sandbox cannot start on this machine, or nothing when it
// can: bubblewrap is tried once with the namespaces the web process gets.
std::optional<std::string> sandbox_problem();

// Runs the window until it closes, then ends the process with status 0
// without running any exit code: workers still blocked on the network do
// not hold the exit up. Failures before the loop end it with status 101.
[[noreturn]] void run_shell(ShellBuilder builder, ShellContext context, ShellHooks hooks = {});

}  // namespace qv::shell
