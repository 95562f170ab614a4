#pragma once
// A pool of worker threads for the asynchronous commands. Each task runs to
// completion on one worker; a task may block (on a lock, a process, the
// network), so the pool starts another worker whenever a task arrives and no
// worker is free: a blocked task never holds up the ones behind it. A worker
// whose task ends while enough others already wait for work leaves, so a
// burst of tasks does not leave a crowd of idle threads behind.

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

  // Idle workers kept for the next tasks; a worker finishing beyond them
  // ends.
  static constexpr std::size_t kSpareWorkers = 4;

  explicit TaskPool(FailureHandler on_failure = {}) : on_failure_(std::move(on_failure)) {}
  // Waits for every queued and running task, then joins the workers.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `task`; returns without waiting for it (only for a worker that
  // left to end its return). A task that throws ends there (nothing
  // waits for its result): the failure handler hears of it and the worker
  // goes on.
  void submit(std::function<void()> task);
  // Blocks until no task is queued or running. Tasks submitted meanwhile
  // (also by running tasks) are waited for too.
  void wait_idle();
  // Workers alive now (running a task or waiting for one).
  std::size_t worker_count();

 private:
  void work();
  void report(std::string_view what) noexcept;
  // Joins the workers that left; called without the lock held.
  void join_retired();

  const FailureHandler on_failure_;
  std::mutex m_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  // Workers that left, joined by the next submit or the destructor.
  std::vector<std::thread> retired_;
  std::size_t waiting_workers_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace tovra::sync
