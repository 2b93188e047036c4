// The program's entry: the setup hook, the command dispatcher, the shell
// context built on its own start-up thread, and the shell's run.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "app/dispatch.hpp"
#include "shell/desktop_shell.hpp"
#include "shell/page_assets.hpp"

namespace qv::shell {

// The start-up thread's stack: 8 MiB.
inline constexpr std::size_t kStartupStackBytes = 8 * 1024 * 1024;
inline constexpr int kExitStop = 101;
// The answer to a call the page makes after the window was closed.
inline constexpr std::string_view kClosingCallText = "Quorvantis is closing";

// Registers AppState with the account path: the data folder joined with
// "account.quorvantis". Looks at no file.
std::expected<void, std::string> setup_app_state(ShellApp& app);

// Builds the shell context on a thread with an 8 MiB stack and waits for
// it; a stop there ends the process with status 101 at once.
ShellContext build_context_on_startup_thread(PageAssets assets);

// Runs the program. A test program may change command bodies and watch the
// shell; the program itself passes neither.
[[noreturn]] void app_main(PageAssets assets,
                           std::function<void(app::CommandTable&)> adjust_commands = {},
                           ShellHooks hooks = {});

}  // namespace qv::shell
