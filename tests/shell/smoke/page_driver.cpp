/*
 * Drives a web view from the GLib main loop without blocking it: work is put on the heap, handed
 * to GLib or WebKit as a raw pointer, and taken back by a callback that frees it. Waits are chains
 * of such callbacks, each poll scheduling the next until the condition holds or give_up ends the
 * process. Script results come back as text, so conditions are compared with the word "true".
 * Failed checks only add to a shared count, which the caller must read before it ends. The process
 * helpers read /proc and therefore need Linux.
 */
#include "tests/shell/smoke/page_driver.hpp"

#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

namespace qv::shell::test {
namespace {

using TextCallback = std::function<void(std::string)>;
using FlagCallback = std::function<void(bool)>;
using Task = std::function<void()>;

using Clock = std::chrono::steady_clock;

constexpr unsigned kPollMs = 50;
constexpr guint kTimeLimitSeconds = 600;

// Has no lock, so check and failed_checks belong on one thread.
int g_failures = 0;

struct ProcessInfo {
  int parent = 0;
  std::string name;  // the kernel's short name (15 characters at most)
};

std::optional<ProcessInfo> process_info(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const auto open = line.find('(');
  // The name may itself hold spaces and parentheses, so it ends at the last one: "42 (a) b) S 7"
  // gives the name "a) b", state S and parent 7.
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcessInfo info;
  info.name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  std::string state;
  rest >> state >> info.parent;
  return info;
}

void run_task(gpointer data) {
  // Takes back the Task that run_next_step or run_later allocated, and frees it after its single
  // run.
  const std::unique_ptr<Task> task(static_cast<Task*>(data));
  (*task)();
}

void on_script_finished(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<TextCallback> then(static_cast<TextCallback*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  // A script that threw arrives here too; its message goes to the callback as ordinary text, so a
  // polling wait sees it as "not yet" and tries again.
  if (value == nullptr) {
    const std::string message = error != nullptr ? error->message : "no value";
    g_clear_error(&error);
    (*then)("script failed: " + message);
    return;
  }
  char* text = jsc_value_to_string(value);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  g_object_unref(value);
  (*then)(out);
}

struct PngRequest {
  std::string path;
  FlagCallback done;
};

void on_snapshot(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PngRequest> request(static_cast<PngRequest*>(data));
  // No error is asked for, so a failed snapshot reaches the caller only as false.
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  const bool written =
      surface != nullptr &&
      cairo_surface_write_to_png(surface, request->path.c_str()) == CAIRO_STATUS_SUCCESS;
  if (surface != nullptr) cairo_surface_destroy(surface);
  request->done(written);
}

}  // namespace

void check(bool ok, std::string_view what, std::string_view detail) {
  std::cout << (ok ? "ok   " : "FAIL ") << what;
  if (!detail.empty()) std::cout << ": " << detail;
  std::cout << std::endl;
  if (!ok) ++g_failures;
}

int failed_checks() { return g_failures; }

void give_up(std::string_view why) {
  std::cout << "FAIL " << why << std::endl;
  // _exit skips the usual flushing of C streams and runs no destructors, so buffered output has to
  // go out first.
  std::fflush(nullptr);
  _exit(1);
}

bool run_next_step(const std::vector<Task>& steps, std::size_t& next) {
  if (next >= steps.size()) return false;
  // The index moves on before the step runs, so a step may call this again when it is done. With
  // three steps, the third call leaves next at 3 and the fourth returns false.
  g_idle_add_once(run_task, new Task(steps[next++]));
  return true;
}

void run_later(unsigned ms, Task then) {
  g_timeout_add_once(ms, run_task, new Task(std::move(then)));
}

namespace {

void wait_in_page_until(WebKitWebView* view, std::string condition, std::string what, Task then,
                        std::string describe, Clock::time_point deadline) {
  // The next poll is scheduled only after an answer, so polls of one wait never overlap.
  // Everything is captured by value because this call returns long before the answer comes.
  run_in_page(view, condition,
              [view, condition, what, then, describe, deadline](std::string answer) {
                if (answer == "true") {
                  then();
                  return;
                }
                // Looked at only once an answer is in, so a last "true" counts even after the
                // deadline.
                if (Clock::now() > deadline) {
                  if (describe.empty()) give_up("waited in vain for " + what + ": " + answer);
                  run_in_page(view, describe, [what, answer](std::string shown) {
                    give_up("waited in vain for " + what + " (last answer " + answer + "; " +
                            shown + ")");
                  });
                  return;
                }
                run_later(kPollMs, [view, condition, what, then, describe, deadline] {
                  wait_in_page_until(view, condition, what, then, describe, deadline);
                });
              });
}

}  // namespace

void limit_the_run() {
  g_timeout_add_once(
      kTimeLimitSeconds * 1000, [](gpointer) { give_up("time limit"); }, nullptr);
}

void start_driving(WebKitWebView* view) {
  webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view),
                                                              TRUE);
  limit_the_run();
}

void wait_outside(std::function<bool()> condition, std::string what, std::function<void()> then,
                  std::chrono::steady_clock::time_point deadline) {
  // Tested before any timer is set: then may run before this function returns, and a condition
  // that holds wins over a passed deadline.
  if (condition()) {
    then();
    return;
  }
  if (std::chrono::steady_clock::now() > deadline) give_up("waited in vain for " + what);
  run_later(kPollMs,
            [condition, what, then, deadline] { wait_outside(condition, what, then, deadline); });
}

void run_in_page(WebKitWebView* view, const std::string& body, TextCallback done) {
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      on_script_finished, new TextCallback(std::move(done)));
}

void wait_in_page(WebKitWebView* view, std::string condition, std::string what, Task then,
                  std::string describe) {
  // The deadline is fixed here once and passed on unchanged, so polling again does not extend it.
  wait_in_page_until(view, std::move(condition), std::move(what), std::move(then),
                     std::move(describe), Clock::now() + kWaitLimit);
}

// JSON quoting adds the quotes and escapes: a"b becomes "a\"b". The text must be valid UTF-8, or
// dump throws.
std::string js_text(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

void SendGate::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

void SendGate::open() {
  {
    std::lock_guard lock(mutex_);
    closed_ = false;
  }
  changed_.notify_all();
}

void SendGate::pass() {
  std::unique_lock lock(mutex_);
  // Counted under the same lock that wait gives up only while blocking. A waiting() of 1 therefore
  // means a send is held at the gate, while one that finds the gate open is never seen in the
  // count.
  ++waiting_;
  changed_.wait(lock, [this] { return !closed_; });
  --waiting_;
}

int SendGate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void keep_view_png(WebKitWebView* view, const std::string& path, FlagCallback done) {
  webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                               nullptr, on_snapshot, new PngRequest{path, std::move(done)});
}

double seconds_since_exec() {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  // After the name: state is field 3; starttime is field 22.
  for (int i = 3; i < 22; ++i) fields >> field;
  unsigned long long start_ticks = 0;
  fields >> start_ticks;
  timespec now{};
  // The start time is counted in ticks since boot, so the clock must count from boot too, suspend
  // included. At 100 ticks a second, a start of 123450 and a clock of 1236.0 s give 1.5 s.
  clock_gettime(CLOCK_BOOTTIME, &now);
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9 -
         static_cast<double>(start_ticks) / ticks;
}

std::vector<std::pair<int, std::vector<std::string>>> web_processes() {
  std::vector<std::pair<int, std::vector<std::string>>> found;
  const int self = static_cast<int>(getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only all-digit entries are processes; this also keeps stoi from throwing on the others.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    const auto info = process_info(pid);
    // The prefix is already cut to the kernel's 15 characters; the full name would never match. A
    // process that ended since the listing has no info and is skipped.
    if (!info || !info->name.starts_with("WebKitWebProces")) continue;
    std::vector<std::string> between;
    // Climbs from parent to parent, nearest first, until it meets this process; reaching 1 or 0
    // means it is not a descendant. If 90 has parent 80, "helper", whose parent is this process,
    // the entry is 90 with "helper"; a direct child gets an empty list.
    for (int at = info->parent; at > 1;) {
      if (at == self) {
        found.emplace_back(pid, between);
        break;
      }
      const auto up = process_info(at);
      if (!up) break;
      between.push_back(up->name);
      at = up->parent;
    }
  }
  return found;
}

void kill_web_processes() {
  const auto processes = web_processes();
  if (processes.empty()) give_up("no web process to kill");
  for (const auto& process : processes) kill(process.first, SIGKILL);
}

}  // namespace qv::shell::test
