#pragma once
// The runtime as it is before any core can be started: nothing runs, so
// there is nothing to watch or take down, and no start is possible.

#include <filesystem>

#include "common/result.h"
#include "desktop/state/app_handle.h"
#include "desktop/state/app_state.h"
#include "desktop/state/connection_runtime.h"

namespace tovra::runtime {

class IdleConnectionRuntime : public state::ConnectionRuntime {
 public:
  state::RuntimeParts core_status(state::TovraAppState& state) override;
  void teardown_runtime(state::TovraAppState& state, state::RuntimeParts parts) override;
  std::filesystem::path locate_sing_box(state::AppHandle& app, state::TovraAppState& state) override;
  Status start_connection_runtime(state::AppHandle& app, state::TovraAppState& state,
                                  const state::TovraServer& server, const state::TovraSettings& settings) override;
  void refresh_fastest_cache_key(state::AppHandle& app, state::TovraAppState& state) override;
};

}  // namespace tovra::runtime
