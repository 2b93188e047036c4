// The smoke test's program: the real start-up and shell around the packed
// page, with one command body replaced by one that stops, and a driver that
// watches the window and the page through the shell's hooks. It checks each
// behaviour in turn, prints what it measured, keeps a screenshot, and closes
// the window as a person would. Any failure ends it with status 1 before the
// window closes; the window's close ends it with the shell's status 0.
//
// Usage: shell_smoke SCREENSHOT.png DOWNLOADS (the Downloads folder, which
// must stay empty)
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/stop.hpp"
#include "shell/app_main.hpp"
#include "shell/desktop_shell.hpp"
#include "tests/shell/smoke/page_driver.hpp"

namespace qv::shell {
PageAssets smoke_page_assets();
}

namespace {

constexpr guint kTimeLimitSeconds = 600;
constexpr std::string_view kForeignOrigin = "http://foreign.test/";
constexpr std::string_view kFixedRejection = "the command failed inside and gave no answer";

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr auto kWaitLimit = std::chrono::seconds(300);

struct Driver {
  std::string screenshot;
  fs::path downloads;
  std::vector<std::string> refused_downloads;
  bool download_finished = false;
  int crashes = 0;
  int status_after_crash = 0;
  std::optional<std::string> notice_shown;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  bool status_seen = false;
  bool foreign_allowed = false;
  bool foreign_loaded = false;
  int answers_after_foreign = 0;
  std::vector<std::function<void()>> steps;
  std::size_t next_step = 0;
};

Driver driver;

using qv::shell::test::check;
using qv::shell::test::give_up;
using qv::shell::test::kill_web_processes;
using qv::shell::test::web_processes;

void next() {
  if (qv::shell::test::run_next_step(driver.steps, driver.next_step)) return;
  if (qv::shell::test::failed_checks() > 0) give_up("smoke checks failed");
  std::cout << "all smoke checks passed; closing the window" << std::endl;
  gtk_window_close(driver.window);
}

// Runs an async function body in the page and hands its string result on.
void run_in_page(const std::string& body, std::function<void(std::string)> done) {
  qv::shell::test::run_in_page(driver.view, body, std::move(done));
}

// Polls a condition of the driver's until it holds; the wait has a limit.
void wait_for(std::function<bool()> condition, std::string what, std::function<void()> then) {
  qv::shell::test::wait_outside(std::move(condition), std::move(what), std::move(then),
                                Clock::now() + kWaitLimit);
}

std::pair<int, int> window_size() {
  int width = 0;
  int height = 0;
  gtk_window_get_size(driver.window, &width, &height);
  return {width, height};
}

void check_window() {
  check(std::string_view(gtk_window_get_title(driver.window)) == "Quorvantis", "window title");
#ifndef QV_DEVELOPER_EXTRAS
  // No build anyone is given offers developer tools or an "Inspect" item.
  check(!webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(driver.view)),
        "no developer tools");
#endif
  GList* icons = gtk_window_get_icon_list(driver.window);
  check(g_list_length(icons) == 3, "window icon in three sizes");
  g_list_free(icons);
  const auto [width, height] = window_size();
  check(width == 1000 && height == 700, "start size 1000x700",
        std::to_string(width) + "x" + std::to_string(height));
  // The window system answers each resize with the size it gave.
  gtk_window_resize(driver.window, 100, 100);
  wait_for([] { return window_size() != std::pair(1000, 700); }, "an answer to the resize", [] {
    const auto [w, h] = window_size();
    check(w >= 380 && h >= 480, "no smaller than 380x480",
          std::to_string(w) + "x" + std::to_string(h));
    gtk_window_resize(driver.window, 1000, 700);
    wait_for([] { return window_size() == std::pair(1000, 700); }, "the window back at 1000x700",
             next);
  });
}

// --- The web process: in its sandbox, and back after a crash ---

std::string mount_namespace(int pid) {
  std::error_code ec;
  const auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/mnt", ec);
  return ec ? "unreadable" : target.string();
}

// Every web process of the page runs under bubblewrap in a mount namespace
// other than the program's.
void check_sandbox(std::string_view when) {
  const auto processes = web_processes();
  check(!processes.empty(), std::string("web processes found ") + std::string(when));
  const std::string ours = mount_namespace(static_cast<int>(getpid()));
  for (const auto& [pid, between] : processes) {
    std::string chain;
    for (const auto& name : between) chain += name + " ";
    const bool under_bwrap = std::find(between.begin(), between.end(), "bwrap") != between.end();
    const std::string its = mount_namespace(pid);
    check(under_bwrap && its != ours && its != "unreadable",
          std::string("the web process runs in its sandbox ") + std::string(when),
          "pid " + std::to_string(pid) + " under [" + chain + "] mount " + its + ", ours " + ours);
  }
}

// A download that the engine starts (as it would for a response it cannot
// show) is cancelled before anything is written.
void on_download_finished(WebKitDownload*, gpointer) { driver.download_finished = true; }

void check_downloads() {
  const std::string uri = "quorvantis://app/style.css";
  WebKitDownload* download = webkit_web_view_download_uri(driver.view, uri.c_str());
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
  wait_for([] { return !driver.refused_downloads.empty() || driver.download_finished; },
           "the download to end",
           [uri, download] {
             check(driver.refused_downloads == std::vector<std::string>{uri},
                   "the download is refused");
             check(webkit_download_get_destination(download) == nullptr,
                   "the download was given no destination");
             g_object_unref(download);
             std::error_code ec;
             check(fs::is_empty(driver.downloads, ec) && !ec,
                   "nothing written to the Downloads folder", driver.downloads.string());
             next();
           });
}

// Killed once, the web process comes back with the page, again in its
// sandbox.
void crash_once() {
  kill_web_processes();
  wait_for([] { return driver.crashes == 1 && driver.status_after_crash > 0; },
           "the page back after its web process was killed",
           [] {
             const std::string shown = R"js(
               return [...document.querySelectorAll('.screen')].filter((s) => !s.hidden)
                   .map((s) => s.id).join() + ' ' + location.href;
             )js";
             run_in_page(shown, [](std::string result) {
               constexpr std::string_view kBack = "welcome quorvantis://app/index.html";
               check(std::string_view(result) == kBack,
                     "the page is back after its web process was killed", result);
               check_sandbox("after the crash");
               next();
             });
           });
}

// Where the notice in place of the page is kept: beside the screenshot.
std::string notice_png() {
  fs::path path = driver.screenshot;
  path.replace_filename(path.stem().string() + "-notice.png");
  return path.string();
}

// Draws the whole window, whatever it holds, into a PNG.
void keep_window_png(const std::string& path) {
  GtkWidget* widget = GTK_WIDGET(driver.window);
  const int width = gtk_widget_get_allocated_width(widget);
  const int height = gtk_widget_get_allocated_height(widget);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(widget, cr);
  cairo_destroy(cr);
  const bool written = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  check(written, "the notice kept", path);
}

// Killed again right away, the page is not loaded a third time: the window
// says in plain words what happened and what to do.
void crash_again() {
  kill_web_processes();
  wait_for([] { return driver.notice_shown.has_value(); }, "the notice of the stopped page",
           [] {
             GtkWidget* child = gtk_bin_get_child(GTK_BIN(driver.window));
             const bool label = child != nullptr && GTK_IS_LABEL(child);
             const std::string text = label ? gtk_label_get_text(GTK_LABEL(child)) : "";
             check(driver.crashes == 2 && label && text == *driver.notice_shown,
                   "a second crash shows the notice in the window", text);
             check(text ==
                       "Quorvantis stopped working twice in a row. Your account and messages are "
                       "safe. Close Quorvantis and open it again.",
                   "the notice says what happened and what to do", text);
             check(label && gtk_label_get_line_wrap(GTK_LABEL(child)),
                   "the notice wraps in a narrow window");
             keep_window_png(notice_png());
             next();
           });
}

void keep_screenshot() {
  qv::shell::test::keep_view_png(driver.view, driver.screenshot, [](bool written) {
    check(written, "screenshot kept", driver.screenshot);
    next();
  });
}

void check_channel() {
  const std::string body = R"js(
    const post = (m) => window.webkit.messageHandlers.qvInvoke.postMessage(m);
    const settle = async (p) => {
      try { return { resolved: await p }; } catch (e) { return { rejected: e, type: typeof e }; }
    };
    const out = {};
    out.stop = await settle(window.__qvInvoke('me'));
    out.unknown = await settle(window.__qvInvoke('Status'));
    out.badArgs = await settle(window.__qvInvoke('messages', { id: 5 }));
    out.notJson = JSON.parse(await post('{'));
    out.noName = JSON.parse(await post('{"args":{}}'));
    out.nameNotText = JSON.parse(await post('{"command":7}'));
    out.argsNotObject = JSON.parse(await post('{"command":"status","args":[1]}'));
    out.notText = JSON.parse(await post({ command: 'status' }));
    window.__qvInvoke = null;
    delete window.__qvInvoke;
    out.stillThere = typeof window.__qvInvoke;
    return JSON.stringify(out);
  )js";
  run_in_page(body, [](std::string result) {
    const std::string fixed =
        "{\"rejected\":\"" + std::string(kFixedRejection) + "\",\"type\":\"string\"}";
    const std::string expected =
        "{\"stop\":" + fixed +
        ",\"unknown\":{\"rejected\":\"Command Status not found\",\"type\":\"string\"}"
        ",\"badArgs\":{\"rejected\":\"invalid args `id` for command `messages`: expected a "
        "string, found a number\",\"type\":\"string\"}"
        ",\"notJson\":{\"ok\":false,\"error\":\"malformed call: the message is not JSON text\"}"
        ",\"noName\":{\"ok\":false,\"error\":\"malformed call: no command name\"}"
        ",\"nameNotText\":{\"ok\":false,\"error\":\"malformed call: no command name\"}"
        ",\"argsNotObject\":{\"ok\":false,\"error\":\"malformed call: the arguments are not an "
        "object\"}"
        ",\"notText\":{\"ok\":false,\"error\":\"malformed call: the message is not JSON text\"}"
        ",\"stillThere\":\"function\"}";
    check(result == expected, "stopped, unknown and malformed calls rejected once", result);
    next();
  });
}

void check_inline_script_blocked() {
  const std::string body = R"js(
    return await new Promise((resolve) => {
      document.addEventListener('securitypolicyviolation',
          (e) => resolve('blocked by ' + e.effectiveDirective + '; ran ' + !!window.__inlineRan),
          { once: true });
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true;';
      document.body.appendChild(s);
      // Only a limit for a page that never reports the violation.
      setTimeout(() => resolve('no violation; ran ' + !!window.__inlineRan), 30000);
    });
  )js";
  run_in_page(body, [](std::string result) {
    check(result == "blocked by script-src-elem; ran false" ||
              result == "blocked by script-src; ran false",
          "inline script blocked by the policy", result);
    next();
  });
}

// The page stays on its origin, opens no window and is granted nothing.
void check_confinement() {
  const std::string body = R"js(
    const opened = window.open('quorvantis://app/index.html');
    location.assign('http://foreign.test/');
    await new Promise((r) => setTimeout(r, 500));
    const where = await new Promise((resolve) => navigator.geolocation.getCurrentPosition(
        () => resolve('position given'), (e) => resolve('position error ' + e.code)));
    return String(opened) + ' ' + location.href + ' ' + where;
  )js";
  run_in_page(body, [](std::string result) {
    // Error code 1 is PERMISSION_DENIED.
    constexpr std::string_view kConfined = "null quorvantis://app/index.html position error 1";
    check(std::string_view(result) == kConfined,
          "no new window, no navigation away, permission denied", result);
    check(std::string_view(webkit_web_view_get_uri(driver.view)) == "quorvantis://app/index.html",
          "the view stays on the page");
    next();
  });
}

// The page sees the light or dark setting that GTK holds for the system. The
// setting reaches the web process in its own time: the page is asked again
// until it sees it, up to a limit.
constexpr char kDarkQuery[] = "return String(matchMedia('(prefers-color-scheme: dark)').matches);";
constexpr auto kSchemeLimit = std::chrono::seconds(30);
constexpr guint kSchemePollMs = 50;

void read_scheme(bool dark, std::chrono::steady_clock::time_point deadline) {
  run_in_page(kDarkQuery, [dark, deadline](std::string matches) {
    const std::string_view expected = dark ? "true" : "false";
    if (matches != expected && std::chrono::steady_clock::now() < deadline) {
      qv::shell::test::run_later(kSchemePollMs, [dark, deadline] { read_scheme(dark, deadline); });
      return;
    }
    check(std::string_view(matches) == expected,
          dark ? "dark setting reaches the page" : "light setting reaches the page", matches);
    next();
  });
}

void set_scheme(bool dark) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE,
               nullptr);
  read_scheme(dark, std::chrono::steady_clock::now() + kSchemeLimit);
}

// A body blocked as if on the network when the window closes: the first
// close waits for it and says so in the window, the second ends the program
// at once.
std::atomic<bool> blocked_body_entered = false;

void leave_a_body_blocked() {
  run_in_page("window.__qvInvoke('sync'); return 'sent';", [](std::string) {
    g_timeout_add(
        20,
        [](gpointer) -> gboolean {
          if (!blocked_body_entered) return G_SOURCE_CONTINUE;
          check(true, "a body is blocked on a worker");
          next();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  });
}

// Whether the JavaScript context that the blocked call's message came in
// is gone, and whether that message was seen at all.
bool blocked_call_seen = false;
bool blocked_call_context_gone = false;

void on_blocked_call_context_gone(gpointer, GObject*) { blocked_call_context_gone = true; }

// Sees every message on the channel before the shell's handler does, and
// keeps a weak reference on the context of the blocked call's message.
gboolean watch_message(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
  if (count < 2 || blocked_call_seen) return TRUE;
  auto* value = static_cast<JSCValue*>(g_value_get_object(&values[1]));
  if (value == nullptr || !jsc_value_is_string(value)) return TRUE;
  char* text = jsc_value_to_string(value);
  const bool blocked_call =
      std::string_view(text).find(R"("command":"sync")") != std::string_view::npos;
  g_free(text);
  if (!blocked_call) return TRUE;
  blocked_call_seen = true;
  g_object_weak_ref(G_OBJECT(jsc_value_get_context(value)), on_blocked_call_context_gone, nullptr);
  return TRUE;
}

// The engine lends the context a message comes in for the handler only and
// lets it go on a timer of its own (ten seconds without messages). The
// shell keeps no hold on it while the call runs, so the engine's release is
// always the last one.
void check_message_context_let_go() {
  check(blocked_call_seen, "the blocked call's message was seen on the channel");
  wait_for([] { return blocked_call_context_gone; },
           "the context of the blocked call's message let go while the call runs",
           [] {
             check(true, "the context of a running call's message is let go");
             next();
           });
}

void open_foreign_page() {
  driver.foreign_allowed = true;
  const std::string origin(kForeignOrigin);
  webkit_web_view_load_html(driver.view, "<!doctype html><title>foreign</title><p>elsewhere",
                            origin.c_str());
}

void check_foreign_page() {
  const std::string body = R"js(
    const handlers = window.webkit && window.webkit.messageHandlers;
    if (!handlers || !handlers.qvInvoke) return 'no channel';
    const reply = handlers.qvInvoke.postMessage(JSON.stringify({ command: 'status' }))
        .then((v) => 'answered ' + String(v), (e) => 'rejected ' + String(e));
    const silence = new Promise((r) => setTimeout(() => r('silent'), 1500));
    return location.origin + ' ' + await Promise.race([reply, silence]);
  )js";
  run_in_page(body, [](std::string result) {
    check(result == "http://foreign.test silent" || result == "http://foreign.test no channel",
          "a page of another origin gets no answer", result);
    check(driver.answers_after_foreign == 0, "the dispatcher was not reached from it");
    next();
  });
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || driver.foreign_loaded) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (driver.foreign_allowed && uri != nullptr && std::string_view(uri) == kForeignOrigin) {
    driver.foreign_loaded = true;
    next();
  }
}

void on_answered(std::string_view command, std::string_view reply) {
  if (driver.crashes > 0) {
    if (command == "status") ++driver.status_after_crash;
    return;
  }
  if (driver.foreign_allowed) {
    ++driver.answers_after_foreign;
    return;
  }
  if (command != "status" || driver.status_seen) return;
  driver.status_seen = true;
  std::cout << "start-up: first status answer "
            << static_cast<int>(qv::shell::test::seconds_since_exec() * 1000) << " ms after exec"
            << std::endl;
  check(reply == R"({"ok":true,"value":{"state":"none","error":null}})",
        "status answered on a fresh data folder", reply);
  next();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: shell_smoke SCREENSHOT.png DOWNLOADS\n";
    return 2;
  }
  driver.screenshot = argv[1];
  driver.downloads = argv[2];
  driver.steps = {check_window,
                  keep_screenshot,
                  check_channel,
                  check_inline_script_blocked,
                  check_confinement,
                  [] { set_scheme(true); },
                  [] { set_scheme(false); },
                  leave_a_body_blocked,
                  check_message_context_let_go,
                  [] {
                    check_sandbox("at start");
                    next();
                  },
                  check_downloads,
                  open_foreign_page,
                  check_foreign_page,
                  crash_once,
                  crash_again};

  qv::shell::ShellHooks hooks;
  hooks.window_created = [](GtkWindow* window, WebKitWebView* view) {
    driver.window = window;
    driver.view = view;
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view),
                                                                TRUE);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_add_emission_hook(
        g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER), 0,
        watch_message, nullptr, nullptr);
    g_timeout_add_once(
        kTimeLimitSeconds * 1000, [](gpointer) { give_up("time limit"); }, nullptr);
  };
  hooks.answered = on_answered;
  hooks.web_process_ended = [](std::string_view reason) {
    // Only the driver ends it, and only at the end of the run.
    if (driver.next_step < driver.steps.size() - 1)
      give_up("the web process " + std::string(reason));
    ++driver.crashes;
  };
  hooks.download_refused = [](std::string_view uri) { driver.refused_downloads.emplace_back(uri); };
  hooks.page_stopped_shown = [](std::string_view text) { driver.notice_shown = text; };
  hooks.closing_shown = [](std::string_view text) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(driver.window));
    check(child != nullptr && GTK_IS_LABEL(child) && gtk_label_get_text(GTK_LABEL(child)) == text,
          "the closed window says it waits for the blocked body", text);
    if (qv::shell::test::failed_checks() > 0) give_up("smoke checks failed");
    std::cout << "closing the window again" << std::endl;
    gtk_window_close(driver.window);
  };
  hooks.allow_navigation = [](std::string_view url) {
    return driver.foreign_allowed && url == kForeignOrigin;
  };
  qv::shell::app_main(
      qv::shell::smoke_page_assets(),
      [](qv::app::CommandTable& table) {
        table.me = [](qv::app::AppState&) -> qv::app::BodyResult<qv::app::MeView> {
          qv::stop("OS RNG failure");
        };
        table.sync =
            [](qv::app::AppState&) -> qv::app::BodyResult<std::vector<qv::net::SyncEvent>> {
          blocked_body_entered = true;
          std::this_thread::sleep_for(std::chrono::hours(1));
          return std::vector<qv::net::SyncEvent>{};
        };
      },
      std::move(hooks));
}
