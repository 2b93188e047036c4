#include "shell/main_thread.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::shell {
namespace {

// Runs whatever is ready on the default main context, as the main loop would.
void run_main_context() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(MainThreadTest, WorkFromAWorkerWaitsForTheMainLoop) {
  // Nobody iterates the default context while the workers post, so each of
  // them could take the context for itself: the work must still wait.
  const std::thread::id main_thread = std::this_thread::get_id();
  std::mutex mutex;
  std::vector<std::thread::id> ran_on;
  const auto note = [&] {
    std::lock_guard lock(mutex);
    ran_on.push_back(std::this_thread::get_id());
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([&] { post_to_main_thread(note); });
  for (auto& worker : workers) worker.join();
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(ran_on.empty());
  }

  run_main_context();
  std::lock_guard lock(mutex);
  EXPECT_EQ(ran_on, std::vector<std::thread::id>(4, main_thread));
}

TEST(MainThreadTest, TheWorksCapturesAreReleasedOnTheMainThread) {
  // The last owner of a pending call may be the posted work; WebKit's
  // objects inside it must go on the main thread, not on the poster.
  struct Probe {
    std::thread::id* released_on;
    ~Probe() { *released_on = std::this_thread::get_id(); }
  };
  std::thread::id released_on;
  std::thread worker([&] {
    auto probe = std::make_shared<Probe>(&released_on);
    post_to_main_thread([probe] {});
  });
  worker.join();
  EXPECT_EQ(released_on, std::thread::id());
  run_main_context();
  EXPECT_EQ(released_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace qv::shell
