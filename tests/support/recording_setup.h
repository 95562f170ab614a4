#pragma once
// The program's setup steps for tests: each step counted, the left-over
// clean-up may be held up (to see what waits for it), the tray's connect
// answers what the test sets.

#include <atomic>
#include <filesystem>
#include <functional>

#include "desktop/app/standard_setup.h"

namespace tovra::test {

class RecordingSetup final : public app::ProgramSetup {
 public:
  void remove_stale_configs(const std::filesystem::path&) override { ++configs_removed; }
  void end_left_overs(app::AppHost&) override {
    if (while_ending_left_overs) while_ending_left_overs();
    ++left_overs_ended;
  }
  Status connect(state::AppHandle&, state::TovraAppState&) override {
    ++connects;
    return connect_result;
  }

  std::atomic<int> configs_removed{0};
  std::atomic<int> left_overs_ended{0};
  std::atomic<int> connects{0};
  std::function<void()> while_ending_left_overs;
  Status connect_result = ok();
};

}  // namespace tovra::test
