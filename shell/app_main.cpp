#include "shell/app_main.hpp"

#include <pthread.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>

#include "app/command_table.hpp"
#include "app/platform.hpp"
#include "core/stop.hpp"
#include "shell/task_runtime.hpp"

namespace qv::shell {
namespace {

// At most 15 characters: the kernel's limit for a thread name.
constexpr char kStartupThreadName[] = "shell-context";

struct StartupWork {
  PageAssets assets;
  std::optional<ShellContext> context;
};

void* build_context(void* data) {
  auto* work = static_cast<StartupWork*>(data);
  pthread_setname_np(pthread_self(), kStartupThreadName);
  try {
    work->context = shell_context(work->assets);
  } catch (const qv::Stop& stop) {
    std::cerr << "the generated shell context failed during its creation: " << stop.message()
              << '\n';
    std::fflush(nullptr);
    _exit(kExitStop);
  }
  return nullptr;
}

[[noreturn]] void stop_start(const std::string& report) {
  std::cerr << report << '\n';
  std::fflush(nullptr);
  _exit(kExitStop);
}

}  // namespace

std::expected<void, std::string> setup_app_state(ShellApp& app) {
  auto folder = app.app_data_folder();
  if (!folder) return std::unexpected(folder.error());
  app.manage(std::make_unique<app::AppState>(*folder / std::string(app::kAccountFileName)));
  return {};
}

ShellContext build_context_on_startup_thread(PageAssets assets) {
  StartupWork work{assets, std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int error = pthread_attr_setstacksize(&attributes, kStartupStackBytes);
  pthread_t thread{};
  if (error == 0) error = pthread_create(&thread, &attributes, build_context, &work);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    stop_start(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
  }
  pthread_join(thread, nullptr);
  if (!work.context) stop_start("the generated shell context failed during its creation");
  return std::move(*work.context);
}

void app_main(PageAssets assets, std::function<void(app::CommandTable&)> adjust_commands,
              ShellHooks hooks) {
  // libsodium chooses its code for this processor once, before any worker
  // thread seals or signs anything.
  if (sodium_init() < 0) stop_start("the cryptographic library could not be initialised");

  ShellBuilder builder;
  builder.setup = setup_app_state;

  // The table, the handle and the runtime live until the process ends: a
  // second close of the window ends it with tasks still running.
  auto* table = new app::CommandTable(app::command_table(app::system_platform()));
  if (adjust_commands) adjust_commands(*table);
  auto* handle = new app::XdgAppHandle();
  auto* runtime = new TaskRuntime();
  // Set on the main thread by the window's close; read there by each call.
  auto* closing = new bool(false);
  builder.on_call = [table, handle, runtime, closing](ShellApp& shell_app, app::PageCall call) {
    // Once the window is closed nothing new starts, so the wait for the
    // calls already running has an end.
    if (*closing) {
      call.reject(app::rejection_json(kClosingCallText));
      return true;
    }
    return app::dispatch_command(
        *table, shell_app.state(), *handle, std::move(call),
        [runtime](std::function<void()> task) { runtime->spawn(std::move(task)); });
  };
  builder.finish_calls = [runtime, closing](std::function<void()> done) {
    *closing = true;
    const std::size_t running = runtime->unfinished();
    runtime->when_idle(std::move(done));
    return running;
  };

  ShellContext context = build_context_on_startup_thread(assets);
  run_shell(std::move(builder), std::move(context), std::move(hooks));
}

}  // namespace qv::shell
