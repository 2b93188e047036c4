// What the programs that drive the real window share: checks and their
// tally, steps run one after another on the main loop, the run's time limit,
// running script in the page and waiting for its result, a gate that holds
// the user's sends, keeping what the view shows as a PNG, and the time since
// the process was started.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

namespace qv::shell::test {

// Prints one check as "ok" or "FAIL" with what was checked; failures are
// tallied for the end of the run.
void check(bool ok, std::string_view what, std::string_view detail = {});
int failed_checks();

// Ends the run at once with status 1: what is left cannot be checked.
[[noreturn]] void give_up(std::string_view why);

// Runs `steps[next]` once the main loop is idle and moves `next` on; false
// when every step has run. Each step starts the next when it is done.
bool run_next_step(const std::vector<std::function<void()>>& steps, std::size_t& next);

// Runs `then` once on the main loop after `ms` milliseconds.
void run_later(unsigned ms, std::function<void()> then);

// One wait for the page or the server; generous, for the proof of work and
// the keys of a new account on a machine busy with other tests.
inline constexpr std::chrono::seconds kWaitLimit{300};

// Gives up once the whole run has taken ten minutes.
void limit_the_run();

// What a driven window starts with: the page's console goes to stdout, and
// the whole run has its time limit.
void start_driving(WebKitWebView* view);

// Polls a condition outside the page every 50 ms until it holds, then runs
// `then`; gives up once the deadline has passed.
void wait_outside(std::function<bool()> condition, std::string what, std::function<void()> then,
                  std::chrono::steady_clock::time_point deadline =
                      std::chrono::steady_clock::now() + kWaitLimit);

// Runs `body` as the body of an async function in the page's main world and
// hands on its result converted to a string, or "script failed: " and the
// reason when it threw or could not run. `done` runs on the main thread.
void run_in_page(WebKitWebView* view, const std::string& body,
                 std::function<void(std::string)> done);

// Polls `condition`, the body of an async function in the page answering
// true or false, every 50 ms until it answers true; the wait has a limit.
// When it runs out the run gives up with the last answer and, if `describe`
// is given, with what that body answers about the page.
void wait_in_page(WebKitWebView* view, std::string condition, std::string what,
                  std::function<void()> then, std::string describe = {});

// `text` as a string literal for a script.
std::string js_text(std::string_view text);

// Holds the user's sends back while closed, as a slow network would: the
// send waits before its body runs, so the account stays free for the others.
class SendGate {
 public:
  void close();
  void open();
  // Called on a worker thread by each send.
  void pass();
  int waiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  int waiting_ = 0;
};

// Writes the view's visible region to `path` as a PNG; `done` learns whether
// the file was written.
void keep_view_png(WebKitWebView* view, const std::string& path, std::function<void(bool)> done);

// Seconds since this process was started by exec, from the kernel's record.
double seconds_since_exec();

// The page's web processes (those that descend from this process), each
// with the names of the processes between it and us.
std::vector<std::pair<int, std::vector<std::string>>> web_processes();

// Kills every web process of the page, as a crash would end it (the engine
// may keep one for a page it left); gives up when there is none.
void kill_web_processes();

}  // namespace qv::shell::test
