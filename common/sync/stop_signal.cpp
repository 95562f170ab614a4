#include "common/sync/stop_signal.h"

namespace tovra::sync {

void StopSignal::request_stop() {
  {
    // Under the sleepers' mutex, so none can test the flag and then miss the wake-up.
    std::lock_guard<std::mutex> lk(m_);
    flag_.store(true);
  }
  cv_.notify_all();
}

bool StopSignal::sleep_for(std::chrono::steady_clock::duration duration) {
  std::unique_lock<std::mutex> lk(m_);
  return !cv_.wait_for(lk, duration, [&] { return flag_.load(); });
}

}  // namespace tovra::sync
