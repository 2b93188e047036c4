// The task runtime that runs the command bodies: a fixed set of worker
// threads, one per logical processor, started when the first task arrives.
// The main thread only hands tasks over; a body blocks its worker for as
// long as it runs, and further tasks wait in the queue for a free worker.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::shell {

class TaskRuntime {
 public:
  // worker_count 0 means one worker per logical processor.
  explicit TaskRuntime(std::size_t worker_count = 0);
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;
  // Runs what is queued, then joins the workers. The program itself never
  // gets here: it leaves without waiting for bodies blocked on the network.
  ~TaskRuntime();

  // Queues the task and returns at once; starts the workers on first use.
  // A task that throws loses only its own run.
  void spawn(std::function<void()> task);

  // How many tasks are queued or running.
  std::size_t unfinished() const;
  // Runs `idle` once no task is queued or running: at once on the calling
  // thread when none is, else on the worker that ends the last one. One
  // waiter at a time; a later call replaces an earlier one still waiting.
  void when_idle(std::function<void()> idle);

  // How many workers run (0 before the first task).
  std::size_t started_workers() const;
  std::size_t worker_count() const noexcept { return worker_count_; }

 private:
  void start_locked();
  void work();

  const std::size_t worker_count_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  std::size_t unfinished_ = 0;
  std::function<void()> idle_;
  bool closing_ = false;
};

}  // namespace qv::shell
