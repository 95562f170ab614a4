#pragma once
// The one-way shutdown signal: once raised it stays raised, and every sleep
// taken on it ends at once, so a quit is never held up by a wait.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tovra::sync {

class StopSignal {
 public:
  // Raises the signal and wakes every sleeper.
  void request_stop();
  bool stop_requested() const { return flag_.load(); }

  // Sleeps for `duration`: true when it passed, false as soon as (or when
  // already) the signal is raised.
  bool sleep_for(std::chrono::steady_clock::duration duration);

  // The raised state itself, for readers that only test it. Raise it through
  // request_stop(): a plain store wakes no sleeper.
  std::atomic<bool>& flag() { return flag_; }

 private:
  std::atomic<bool> flag_{false};
  std::mutex m_;
  std::condition_variable cv_;
};

}  // namespace tovra::sync
