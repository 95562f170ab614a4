#include "common/sync/task_pool.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace tovra::sync {

TaskPool::~TaskPool() {
  wait_idle();
  {
    std::lock_guard<std::mutex> lk(m_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  join_retired();
}

void TaskPool::join_retired() {
  std::vector<std::thread> left;
  {
    std::lock_guard<std::mutex> lk(m_);
    left.swap(retired_);
  }
  // A retired worker holds none of the pool's locks any more: it is only
  // returning (its thread's own clean-up takes none of the callers' locks).
  for (std::thread& worker : left) worker.join();
}

void TaskPool::submit(std::function<void()> task) {
  join_retired();
  {
    std::lock_guard<std::mutex> lk(m_);
    queue_.push_back(std::move(task));
    // Every waiting worker takes one queued task; start one more when the
    // queue outgrows them. A worker counts as waiting from its creation.
    if (queue_.size() > waiting_workers_) {
      ++waiting_workers_;
      workers_.emplace_back([this] { work(); });
    }
  }
  work_cv_.notify_one();
}

void TaskPool::wait_idle() {
  std::unique_lock<std::mutex> lk(m_);
  idle_cv_.wait(lk, [&] { return queue_.empty() && running_ == 0; });
}

std::size_t TaskPool::worker_count() {
  std::lock_guard<std::mutex> lk(m_);
  return workers_.size();
}

void TaskPool::report(std::string_view what) noexcept {
  if (!on_failure_) return;
  try {
    on_failure_(what);
  } catch (...) {
    // A failing handler must not take the worker with it.
  }
}

void TaskPool::work() {
  std::unique_lock<std::mutex> lk(m_);
  while (true) {
    work_cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
    --waiting_workers_;
    if (queue_.empty()) return;  // stopping, nothing left
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lk.unlock();
    // Nothing awaits a task's outcome; the worker must survive it.
    try {
      task();
    } catch (const std::exception& e) {
      report(e.what());
    } catch (...) {
      report("unknown exception");
    }
    task = nullptr;  // captured state goes before the task counts as done
    lk.lock();
    --running_;
    const bool idle = queue_.empty() && running_ == 0;
    // Tasks that finish together (a sweep's answers, each followed by the
    // next submit) may each have had a worker started for what followed
    // them: when enough wait beyond those the queue already has, this one
    // leaves. While the pool stops, every worker stays to be joined there.
    if (!stopping_ && waiting_workers_ >= queue_.size() + kSpareWorkers) {
      const auto self = std::find_if(workers_.begin(), workers_.end(), [](const std::thread& worker) {
        return worker.get_id() == std::this_thread::get_id();
      });
      retired_.push_back(std::move(*self));
      workers_.erase(self);
      if (idle) idle_cv_.notify_all();
      return;
    }
    ++waiting_workers_;
    if (idle) idle_cv_.notify_all();
  }
}

}  // namespace tovra::sync
