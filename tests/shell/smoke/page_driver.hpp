// What the programs that drive the real window share: running script in the
// page and waiting for its result, keeping what the view shows as a PNG, and
// the time since the process was started.
#pragma once

#include <functional>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace qv::shell::test {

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

}  // namespace qv::shell::test
