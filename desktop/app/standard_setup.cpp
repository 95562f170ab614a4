#include "desktop/app/standard_setup.h"

#include "desktop/app/app_host.h"
#include "desktop/runtime/connect_flow.h"
#include "desktop/runtime/core_connection_runtime.h"
#include "desktop/runtime/cores/running_cores.h"
#include "desktop/runtime/cores/stale_cores.h"

namespace tovra::app {
namespace {

class StandardSetup final : public ProgramSetup {
 public:
  void remove_stale_configs(const std::filesystem::path& config_dir) override {
    runtime::delete_generated_configs(config_dir);
  }

  void end_left_overs(AppHost& host) override {
    state::TovraAppState& state = host.state();
    const runtime::ConnectionEnvironment& env = host.runtime().environment();
    (void)runtime::kill_stale_cores_at_startup(
        runtime::CoreSearchRoots{env.resource_dir, state.paths.core_dir, env.executable,
                                 state.paths.elevated_files_dir}, state.paths.config_dir);
    runtime::settle_leftover_awg_service_at_startup(host.handle(), host.runtime(), state);
  }

  Status connect(state::AppHandle& app, state::TovraAppState& state) override {
    Result<state::AppSnapshot> connected = runtime::ensure_connection_flow(app, state, std::nullopt);
    if (!connected) return fail(std::move(connected).error());
    return ok();
  }
};

}  // namespace

std::shared_ptr<ProgramSetup> standard_setup() { return std::make_shared<StandardSetup>(); }

}  // namespace tovra::app
