// Work that must run where GTK and WebKit live: the thread that runs the
// default main context.
#pragma once

#include <functional>

namespace qv::shell {

// Queues `work` on the default main context, from any thread, and returns at
// once. It always waits for the main loop, even when the caller could take
// the context itself at that moment (between iterations, or after the loop
// ended): WebKit's objects must never be touched from a worker.
void post_to_main_thread(std::function<void()> work);

}  // namespace qv::shell
