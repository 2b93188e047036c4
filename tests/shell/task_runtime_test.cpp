#include "shell/task_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "app/dispatch.hpp"
#include "core/stop.hpp"

namespace qv::shell {
namespace {

TEST(TaskRuntimeTest, WorkersStartOnFirstUseOnePerProcessor) {
  TaskRuntime runtime;
  const unsigned processors = std::thread::hardware_concurrency();
  EXPECT_EQ(runtime.worker_count(), processors == 0 ? 1u : processors);
  EXPECT_EQ(runtime.started_workers(), 0u);

  std::promise<std::thread::id> ran_on;
  runtime.spawn([&] { ran_on.set_value(std::this_thread::get_id()); });
  EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
  EXPECT_EQ(runtime.started_workers(), runtime.worker_count());
}

TEST(TaskRuntimeTest, EveryWorkerRunsABlockingTaskAtTheSameTime) {
  // Each task waits until all of them have arrived: this only finishes when
  // the runtime gives every task its own worker.
  constexpr std::size_t kWorkers = 4;
  std::optional<TaskRuntime> runtime(std::in_place, kWorkers);
  std::barrier meet(kWorkers);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<std::size_t> done = 0;
  for (std::size_t i = 0; i < kWorkers; ++i) {
    runtime->spawn([&] {
      meet.arrive_and_wait();
      {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
      }
      ++done;
    });
  }
  runtime.reset();
  EXPECT_EQ(done, kWorkers);
  EXPECT_EQ(threads.size(), kWorkers);
}

TEST(TaskRuntimeTest, AThrowingTaskLosesOnlyItsOwnRun) {
  TaskRuntime runtime(1);
  std::promise<void> after;
  runtime.spawn([] { throw std::runtime_error("boom"); });
  runtime.spawn([] { qv::stop("broken invariant"); });
  runtime.spawn([] { throw 7; });
  runtime.spawn([&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(TaskRuntimeTest, TheIdleWaiterRunsOnceAfterTheLastTaskHasEnded) {
  // One task blocks the only worker, one waits behind it and one throws:
  // the waiter runs once, after all three, on the worker that ended the last.
  TaskRuntime runtime(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ended = 0;
  runtime.spawn([&] {
    released.wait();
    ++ended;
  });
  runtime.spawn([&] { ++ended; });
  runtime.spawn([&] {
    ++ended;
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(runtime.unfinished(), 3u);

  std::atomic<int> idle_calls = 0;
  std::promise<int> idle;
  runtime.when_idle([&] {
    ++idle_calls;
    idle.set_value(ended.load());
  });
  release.set_value();
  EXPECT_EQ(idle.get_future().get(), 3);
  EXPECT_EQ(runtime.unfinished(), 0u);

  // Later tasks do not call the spent waiter again.
  std::promise<void> later;
  runtime.spawn([&] { later.set_value(); });
  later.get_future().wait();
  EXPECT_EQ(idle_calls, 1);

  // Nothing unfinished: the waiter runs at once, on the caller's thread.
  while (runtime.unfinished() != 0) std::this_thread::yield();
  std::optional<std::thread::id> ran_on;
  runtime.when_idle([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

class NoHandle final : public app::AppHandle {
 public:
  std::optional<std::filesystem::path> downloads_dir() const override { return std::nullopt; }
};

TEST(TaskRuntimeTest, DispatchedCallsAreSettledOnceOnWorkers) {
  // Calls that answer, reject and stop, through the real runtime: each is
  // settled exactly once and none on the dispatching thread.
  app::CommandTable table;
  table.status = [](app::AppState&) { return app::StatusView{"none", std::nullopt}; };
  table.me = [](app::AppState&) -> app::BodyResult<app::MeView> { qv::stop("OS RNG failure"); };
  table.contacts = [](app::AppState&) -> app::BodyResult<std::vector<app::ContactView>> {
    return std::unexpected("no account is open");
  };
  app::AppState state("account.quorvantis");
  NoHandle handle;
  std::optional<TaskRuntime> runtime(std::in_place);
  const app::TaskSpawner spawn = [&](std::function<void()> task) {
    runtime->spawn(std::move(task));
  };

  constexpr int kRounds = 30;
  const std::thread::id main_thread = std::this_thread::get_id();
  std::mutex mutex;
  std::map<std::string, int> answers;
  std::atomic<int> settled = 0;
  std::atomic<bool> on_main = false;
  auto note = [&](std::string what) {
    if (std::this_thread::get_id() == main_thread) on_main = true;
    std::lock_guard lock(mutex);
    ++answers[what];
    ++settled;
  };
  for (int i = 0; i < kRounds; ++i) {
    for (const char* command : {"status", "me", "contacts"}) {
      app::PageCall call{
          command, app::Json::object(),
          [&, command](std::string json) { note(std::string(command) + " ok " + json); },
          [&, command](std::string json) { note(std::string(command) + " no " + json); }};
      ASSERT_TRUE(app::dispatch_command(table, state, handle, std::move(call), spawn));
    }
  }
  runtime.reset();  // runs every queued task to its end, then joins
  std::lock_guard lock(mutex);
  EXPECT_EQ(settled, 3 * kRounds);
  EXPECT_FALSE(on_main);
  const std::map<std::string, int> expected = {
      {R"(status ok {"state":"none","error":null})", kRounds},
      {"me no " + app::rejection_json(app::kCommandFailedText), kRounds},
      {R"(contacts no "no account is open")", kRounds},
  };
  EXPECT_EQ(answers, expected);
}

}  // namespace
}  // namespace qv::shell
