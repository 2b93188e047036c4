// What the programs that drive the real window share: checks and their
// tally, steps run one after another on the main loop, running script in the
// page and waiting for its result, keeping what the view shows as a PNG, and
// the time since the process was started.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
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

// Polls a condition outside the page every 50 ms until it holds, then runs
// `then`; gives up once the deadline has passed.
void wait_outside(std::function<bool()> condition, std::string what, std::function<void()> then,
                  std::chrono::steady_clock::time_point deadline);

// Runs `body` as the body of an async function in the page's main world and
// hands on its result converted to a string, or "script failed: " and the
// reason when it threw or could not run. `done` runs on the main thread.
void run_in_page(WebKitWebView* view, const std::string& body,
                 std::function<void(std::string)> done);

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
