// One running program per account, and a close that lets a send finish.
// The real start-up, shell, command table and packed page run on a data
// folder that already holds an account with one contact, Bob, on the test
// mailbox server; the account key is in the private keyring. The driver:
//
// 1. starts the real program a second time in the same session: it must
//    end with status 0 and bring this window to the front, leaving one
//    window and one process with the account file's lock;
// 2. starts this program in another session (its own bus, no keyring) on
//    the same data folder: the page there must show the locked screen with
//    the reason, and that run checks it itself (see run_elsewhere);
// 3. sends to Bob while the network holds the send, and closes the window:
//    the window says what it waits for; once the send is let through the
//    program ends by itself, and Bob has the text and the account file
//    holds it.
//
// Any failed check ends the run with status 1.
// Usage: shell_one_account QUORVANTIS (the real program)
//        shell_one_account --elsewhere (step 2, started by step 2)
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_id.hpp"
#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/platform.hpp"
#include "shell/app_main.hpp"
#include "shell/desktop_shell.hpp"
#include "tests/shell/smoke/account_driver.hpp"
#include "tests/shell/smoke/page_driver.hpp"
#include "tests/support/mailbox_test_server.hpp"

namespace qv::shell {
PageAssets smoke_page_assets();
}

namespace {

namespace fs = std::filesystem;
using qv::shell::test::check;
using qv::shell::test::give_up;
using qv::shell::test::js_text;
using qv::shell::test::wait_outside;

constexpr std::string_view kLastText = "sent as the window closed";

struct Run {
  fs::path program;  // the real program
  fs::path account_file;
  std::unique_ptr<qv::test::MailboxTestServer> server;
  qv::app::Platform platform;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  qv::shell::test::SendGate send_gate;
  qv::shell::test::Peer bob;
  std::string bob_in_user;  // Bob's contact id in the user's account
  int presented = 0;
  std::optional<std::string> closing_text;
  std::optional<int> child_status;  // the last started child's wait status
  bool closed = false;
  std::vector<std::function<void()>> steps;
  std::size_t next_step = 0;
};

Run run;

void next() {
  if (qv::shell::test::run_next_step(run.steps, run.next_step)) return;
}

void in_page(const std::string& body, std::function<void(std::string)> done) {
  qv::shell::test::run_in_page(run.view, body, std::move(done));
}

void wait_in_page(std::string condition, std::string what, std::function<void()> then) {
  qv::shell::test::wait_in_page(run.view, std::move(condition), std::move(what), std::move(then));
}

// Starts a program and records its wait status once it ends.
GPid start_child(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  GPid pid = 0;
  GError* error = nullptr;
  run.child_status.reset();
  if (!g_spawn_async(nullptr, args.data(), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH),
                     nullptr, nullptr, &pid, &error)) {
    give_up(std::string("cannot start ") + argv.front() + ": " + error->message);
  }
  g_child_watch_add(
      pid,
      [](GPid child, gint status, gpointer) {
        run.child_status = status;
        g_spawn_close_pid(child);
      },
      nullptr);
  return pid;
}

// The top-level windows of this display titled Quorvantis, as the X server
// lists them.
int quorvantis_windows() {
  const char* argv[] = {"xwininfo", "-root", "-tree", nullptr};
  char* out = nullptr;
  int status = -1;
  if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                    nullptr, nullptr, &out, nullptr, &status, nullptr)) {
    give_up("xwininfo did not run");
  }
  std::istringstream lines(out != nullptr ? out : "");
  g_free(out);
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"Quorvantis\": (\"org.quorvantis.desktop\"") != std::string::npos) ++count;
  }
  return count;
}

// The processes that hold a lock on the file, from the kernel's list.
std::vector<int> lock_holders(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return {};
  const std::string inode = ":" + std::to_string(info.st_ino);
  std::vector<int> pids;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, device;
    fields >> number >> kind >> mode >> access >> pid >> device;
    if (device.size() > inode.size() && device.ends_with(inode)) pids.push_back(std::stoi(pid));
  }
  return pids;
}

// This process alone holds the account file's lock.
void check_alone_holding(std::string_view what) {
  const auto holders = lock_holders(qv::app::lock_file_path(run.account_file));
  check(holders == std::vector<int>{static_cast<int>(getpid())}, what,
        nlohmann::json(holders).dump());
}

// --- Preparing the account and its contact ---

template <class T>
T must(qv::app::BodyResult<T> result, std::string_view what) {
  if (!result) give_up(std::string(what) + ": " + result.error());
  return *std::move(result);
}
void must(qv::app::BodyResult<void> result, std::string_view what) {
  if (!result) give_up(std::string(what) + ": " + result.error());
}

// The user's account with Bob's request accepted, made through the command
// bodies by a state that is gone before the program starts.
void prepare() {
  const qv::app::CommandTable table = qv::app::command_table(run.platform);
  qv::app::AppState user(run.account_file);
  must(table.create(user, "Ann", run.server->base_url()), "create");
  const std::string invite = must(table.me(user), "me").invite.value_or("");
  if (invite.empty()) give_up("no invite");

  run.bob = qv::shell::test::peer_writes("Bob", *run.server, invite);

  must(table.sync(user), "sync");
  for (const auto& contact : must(table.contacts(user), "contacts")) {
    if (contact.name == "Bob") run.bob_in_user = contact.id;
  }
  if (run.bob_in_user.empty()) give_up("Bob's request did not arrive");
  must(table.accept(user, run.bob_in_user), "accept");
}

// --- The steps ---

void bob_open() {
  const std::string shown =
      "return document.getElementById('chat-name').textContent === 'Bob' && "
      "!document.getElementById('p-chat').hidden && "
      "!document.getElementById('composer').hidden;";
  wait_in_page(shown, "Bob's conversation", next);
}

void second_start_here() {
  const int before = quorvantis_windows();
  check(before == 1, "one window before the second start", std::to_string(before));
  const GPid pid = start_child({run.program.string()});
  static int most_windows = 0;
  wait_outside(
      [] {
        most_windows = std::max(most_windows, quorvantis_windows());
        return run.child_status.has_value() || most_windows > 1;
      },
      "the second start to end or show a window",
      [pid] {
        check(most_windows == 1, "the second start shows no window of its own",
              std::to_string(most_windows));
        if (!run.child_status) {
          ::kill(pid, SIGTERM);
          give_up("the second start keeps running beside the first");
        }
        check(g_spawn_check_wait_status(*run.child_status, nullptr),
              "the second start ends with status 0", std::to_string(*run.child_status));
        wait_outside([] { return run.presented > 0; }, "this window brought to the front",
                     [] {
                       check(run.presented == 1, "this window was brought to the front");
                       check_alone_holding("this process alone holds the account file");
                       next();
                     });
      });
}

void start_elsewhere() {
  const char* self = "/proc/self/exe";
  std::error_code ec;
  const fs::path exe = fs::read_symlink(self, ec);
  if (ec) give_up("cannot find this program");
  start_child({"dbus-run-session", "--", exe.string(), "--elsewhere"});
  wait_outside([] { return run.child_status.has_value(); }, "the run in another session",
               [] {
                 check(g_spawn_check_wait_status(*run.child_status, nullptr),
                       "the run in another session found the account taken, and said so",
                       std::to_string(*run.child_status));
                 check_alone_holding("this process still alone holds the account file");
                 next();
               });
}

void held_send_then_close() {
  run.send_gate.close();
  const std::string body =
      "const field = document.getElementById('compose');\n"
      "field.value = " +
      js_text(kLastText) +
      ";\n"
      "field.dispatchEvent(new InputEvent('input', { bubbles: true, "
      "inputType: 'insertText' }));\n"
      "document.getElementById('composer').requestSubmit(); return 'sent';";
  in_page(body, [](std::string) {
    wait_outside([] { return run.send_gate.waiting() == 1; }, "the send on its way",
                 [] {
                   if (qv::shell::test::failed_checks() > 0)
                     give_up("checks failed before the close");
                   run.closed = true;
                   gtk_window_close(run.window);
                   wait_outside(
                       [] { return run.closing_text.has_value(); }, "the window's closing text",
                       [] {
                         check(*run.closing_text == qv::shell::kClosingText,
                               "the window says what it waits for", *run.closing_text);
                         GtkWidget* child = gtk_bin_get_child(GTK_BIN(run.window));
                         check(child != nullptr && GTK_IS_LABEL(child) &&
                                   gtk_label_get_text(GTK_LABEL(child)) == *run.closing_text,
                               "the text is in the window");
                         // The program ends by itself once the send has gone through.
                         run.send_gate.open();
                       });
                 });
  });
}

// After the main loop, just before the process ends.
void check_at_the_end() {
  check(run.closed, "the program ends only after the driver's close");
  const auto received = qv::shell::test::received_by(run.bob);
  check(received == std::vector<std::string>{std::string(kLastText)},
        "Bob received the text sent as the window closed", nlohmann::json(received).dump());

  // What the next start will find in the file.
  qv::app::AppState reopened(run.account_file);
  const qv::app::CommandTable table = qv::app::command_table(run.platform);
  const auto status = table.status(reopened);
  check(status.state == qv::app::kStateReady, "the account file opens again",
        status.error.value_or(""));
  bool kept = false;
  if (status.state == qv::app::kStateReady) {
    for (const auto& m : must(table.messages(reopened, run.bob_in_user), "messages")) {
      kept = kept || (m.from_me && m.text == kLastText);
    }
  }
  check(kept, "the account file holds the text sent as the window closed");
  if (qv::shell::test::failed_checks() > 0) give_up("checks failed");
  std::cout << "one program per account, and the close waited for the send" << std::endl;
}

// --- Step 2's own run, in another session ---

[[noreturn]] void run_elsewhere() {
  qv::shell::ShellHooks hooks;
  hooks.window_created = [](GtkWindow* window, WebKitWebView* view) {
    run.window = window;
    run.view = view;
    qv::shell::test::limit_the_run();
    const std::string chosen =
        "return !document.getElementById('locked').hidden || "
        "!document.getElementById('app').hidden;";
    wait_in_page(chosen, "a screen chosen", [] {
      const std::string body =
          "return document.getElementById('locked').hidden ? 'the account opened' : "
          "document.getElementById('locked-reason').textContent;";
      in_page(body, [](std::string reason) {
        check(reason == qv::app::kOpenElsewhereText,
              "the page shows why the account cannot be opened here", reason);
        if (qv::shell::test::failed_checks() > 0) give_up("the account was not refused");
        gtk_window_close(run.window);
      });
    });
  };
  qv::shell::app_main(qv::shell::smoke_page_assets(), {}, std::move(hooks));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--elsewhere") run_elsewhere();
  if (argc != 2) {
    std::cerr << "usage: shell_one_account QUORVANTIS\n";
    return 2;
  }
  qv::shell::test::need_private_keyring();
  run.program = argv[1];
  run.account_file = qv::shell::test::fresh_account_file();

  run.server = std::make_unique<qv::test::MailboxTestServer>();
  run.server->start();
  run.platform = qv::shell::test::user_platform(*run.server);
  prepare();

  run.steps = {bob_open, second_start_here, start_elsewhere, held_send_then_close};
  qv::shell::ShellHooks hooks;
  hooks.window_created = [](GtkWindow* window, WebKitWebView* view) {
    run.window = window;
    run.view = view;
    qv::shell::test::start_driving(view);
    next();
  };
  hooks.web_process_ended = [](std::string_view reason) {
    give_up("the web process " + std::string(reason));
  };
  hooks.presented = [] { ++run.presented; };
  hooks.closing_shown = [](std::string_view text) { run.closing_text = std::string(text); };
  hooks.ending = check_at_the_end;
  qv::shell::app_main(qv::shell::smoke_page_assets(),
                      qv::shell::test::sends_through(run.platform, run.send_gate),
                      std::move(hooks));
}
