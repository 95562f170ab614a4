#pragma once
// A pool of worker threads for the asynchronous commands. Each task runs to
// completion on one worker; a task may block (on a lock, a process, the
// network), so the pool starts another worker whenever a task arrives and no
// worker is free: a blocked task never holds up the ones behind it. Workers
// stay until the pool is destroyed.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tovra::sync {

class TaskPool {
 public:
  // Told what a task threw (its what(), or "unknown exception"); called on
  // the worker, so it must not throw and should not block for long.
  using FailureHandler = std::function<void(std::string_view what)>;

  explicit TaskPool(FailureHandler on_failure = {}) : on_failure_(std::move(on_failure)) {}
  // Waits for every queued and running task, then joins the workers.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `task`; returns at once. A task that throws ends there (nothing
  // waits for its result): the failure handler hears of it and the worker
  // goes on.
  void submit(std::function<void()> task);
  // Blocks until no task is queued or running. Tasks submitted meanwhile
  // (also by running tasks) are waited for too.
  void wait_idle();
  // Workers started so far.
  std::size_t worker_count();

 private:
  void work();
  void report(std::string_view what) noexcept;

  const FailureHandler on_failure_;
  std::mutex m_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  std::size_t waiting_workers_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace tovra::sync
