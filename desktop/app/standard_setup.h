#pragma once
// The program's own steps around its start, written once for the window's
// program and the harness: what an earlier run left behind (generated core
// configurations, cores still running, an AmneziaWG tunnel still up) is
// cleared, and the tray's connect runs the connect flow. A test gives steps
// of its own.

#include <filesystem>
#include <memory>

#include "common/result.h"
#include "desktop/state/ports/app_handle.h"
#include "desktop/state/store/app_state.h"

namespace tovra::app {

class AppHost;

class ProgramSetup {
 public:
  virtual ~ProgramSetup() = default;
  // Before the state loads: the generated core configurations an earlier
  // run left in the config folder.
  virtual void remove_stale_configs(const std::filesystem::path& config_dir) = 0;
  // In the setup work, outside safe UI QA mode: the cores an earlier run
  // left running, then a left-over AmneziaWG tunnel settled. May take a
  // while (it hashes the programs it looks for).
  virtual void end_left_overs(AppHost& host) = 0;
  // The tray's connect, for no particular server; the caller holds the
  // operation lock.
  virtual Status connect(state::AppHandle& app, state::TovraAppState& state) = 0;
};

// The connection runtime's own: the generated configurations removed, the
// stale cores looked for where the host's runtime finds its cores, the
// left-over tunnel settled, the connect flow.
std::shared_ptr<ProgramSetup> standard_setup();

}  // namespace tovra::app
