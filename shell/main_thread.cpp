#include "shell/main_thread.hpp"

#include <glib.h>

#include <utility>

namespace qv::shell {
namespace {

using Work = std::function<void()>;

gboolean run_work(gpointer data) {
  (*static_cast<Work*>(data))();
  return G_SOURCE_REMOVE;
}

// Runs where the source is dispatched or dropped, so the work's captures
// are let go on the main thread too.
void free_work(gpointer data) { delete static_cast<Work*>(data); }

}  // namespace

void post_to_main_thread(std::function<void()> work) {
  // An idle source on the global default context. g_main_context_invoke
  // would run the work on the calling worker whenever that worker manages
  // to acquire the context.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_work, new Work(std::move(work)), free_work);
}

}  // namespace qv::shell
