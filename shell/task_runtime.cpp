/*
 * Runs queued tasks on worker threads and reports when the last one has ended. spawn queues a task
 * and wakes one worker; each worker loops in work, taking the oldest task and running it with
 * mutex_ released. That mutex guards the queue, the count, the idle waiter and the closing flag,
 * which the destructor sets to end the loops.
 */
#include "shell/task_runtime.hpp"

#include <pthread.h>

#include <exception>
#include <iostream>
#include <utility>

namespace qv::shell {
namespace {

// At most 15 characters: the kernel's limit for a thread name.
constexpr char kWorkerName[] = "qv-command";

std::size_t processors() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace

TaskRuntime::TaskRuntime(std::size_t worker_count)
    : worker_count_(worker_count == 0 ? processors() : worker_count) {}

TaskRuntime::~TaskRuntime() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  ready_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void TaskRuntime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    // New workers block on mutex_ until this task is queued and counted.
    if (workers_.empty()) start_locked();
    queue_.push_back(std::move(task));
    ++unfinished_;
  }
  ready_.notify_one();
}

std::size_t TaskRuntime::unfinished() const {
  std::lock_guard lock(mutex_);
  return unfinished_;
}

void TaskRuntime::when_idle(std::function<void()> idle) {
  {
    std::lock_guard lock(mutex_);
    if (unfinished_ > 0) {
      idle_ = std::move(idle);
      return;
    }
  }
  idle();
}

std::size_t TaskRuntime::started_workers() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

void TaskRuntime::start_locked() {
  workers_.reserve(worker_count_);
  for (std::size_t i = 0; i < worker_count_; ++i) {
    workers_.emplace_back([this] { work(); });
    pthread_setname_np(workers_.back().native_handle(), kWorkerName);
  }
}

void TaskRuntime::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      // The wait ends with an empty queue only when closing_ is set; while tasks remain, a closing
      // worker keeps taking them.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // A throwing task would otherwise end the whole program.
    try {
      task();
    } catch (const std::exception& failure) {
      std::cerr << "task failed: " << failure.what() << '\n';
    } catch (...) {
      std::cerr << "task failed on an unknown exception\n";
    }
    // The task's captures go before it counts as done: a waiter for the
    // idle runtime may end the process.
    task = nullptr;
    std::function<void()> idle;
    {
      std::lock_guard lock(mutex_);
      // From 2 unfinished, the first worker here leaves 1 and an empty idle; the next reaches 0
      // and takes the waiter, called after unlocking so that it may use the runtime again.
      if (--unfinished_ == 0) idle = std::exchange(idle_, nullptr);
    }
    if (idle) idle();
  }
}

}  // namespace qv::shell
