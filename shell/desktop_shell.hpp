// The desktop shell on GTK 3 and WebKitGTK: the window "main" with its web
// view on the page's own origin, the serving of the embedded page, and the
// invoke channel that carries the page's calls to the call handler and the
// answers back, on the main thread, exactly once.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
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
  // A URL outside the page's origin that a test may still open.
  std::function<bool(std::string_view url)> allow_navigation;
};

// Whether the URL lies inside the page's origin.
bool inside_origin(std::string_view url);

// Runs the window until it closes, then ends the process with status 0
// without running any exit code: workers still blocked on the network do
// not hold the exit up. Failures before the loop end it with status 101.
[[noreturn]] void run_shell(ShellBuilder builder, ShellContext context, ShellHooks hooks = {});

}  // namespace qv::shell
