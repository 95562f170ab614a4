#include "desktop/runtime/cores/core_output_pump.h"

#include <array>
#include <string_view>
#include <thread>

#include "desktop/log/app_log.h"
#include "platform/platform.h"

namespace tovra::runtime {

void PumpControl::switch_off() {
  std::lock_guard lk(m_);
  live_ = false;
}

bool PumpControl::live() const {
  std::lock_guard lk(m_);
  return live_;
}

void PumpControl::pump_started() {
  std::lock_guard lk(m_);
  ++running_;
}

void PumpControl::pump_finished() {
  {
    std::lock_guard lk(m_);
    --running_;
  }
  cv_.notify_all();
}

bool PumpControl::wait_drained(std::chrono::milliseconds limit) {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, limit, [&] { return running_ == 0; });
}

void pump_child_output(std::filesystem::path log, platform::PipeReader pipe, std::shared_ptr<PumpControl> control) {
  if (!pipe.valid()) return;
  control->pump_started();
  try {
    std::thread([log = std::move(log), pipe = std::move(pipe), control]() mutable {
      // A core whose output the pump stopped reading would die of a broken
      // pipe (Go programs do on their standard streams), so the pump reads to
      // the end whatever the bytes are.
      std::array<char, 8192> buffer;
      for (;;) {
        auto n = pipe.read_some(buffer);
        if (!n || *n == 0 || !control->live()) break;
        // Bounded as the application log is: a core left running for weeks,
        // or one that logs every connection, fills no disk.
        log::append_bounded_log(log, std::string_view(buffer.data(), *n), platform::FileAccess::OwnerOnly);
      }
      pipe.close();
      control->pump_finished();
    }).detach();
  } catch (...) {
    control->pump_finished();
  }
}

}  // namespace tovra::runtime
