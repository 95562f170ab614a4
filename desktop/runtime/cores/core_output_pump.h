#pragma once
// The reader threads that copy a core's output into its log files.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/process.h"

namespace tovra::runtime {

// Shared by one run's two pumps and its owner. Once the owner switches it
// off (the run was stopped), nothing more of that run reaches the logs, so a
// straggler that kept the pipe open cannot write into the next run's part.
class PumpControl {
 public:
  void switch_off();
  bool live() const;
  void pump_started();
  void pump_finished();
  // Waits up to `limit` for every pump to reach the end of its pipe; true
  // when they all have.
  bool wait_drained(std::chrono::milliseconds limit);

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool live_ = true;
  int running_ = 0;
};

// Copies the pipe's bytes, unchanged and as they come, to the end of `log`
// (created owner-only when missing) until the end of input, a read error, or
// `control` switched off. A failed write drops those bytes and nothing else;
// bytes that are not UTF-8 are copied like any other. Runs on a detached
// thread of its own.
void pump_child_output(std::filesystem::path log, platform::PipeReader pipe, std::shared_ptr<PumpControl> control);

}  // namespace tovra::runtime
