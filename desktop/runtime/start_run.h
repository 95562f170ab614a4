#pragma once
// What one connection start keeps while its steps run, shared by the
// sing-box road (connection_start.cpp) and the AmneziaWG road
// (awg_connection_start.cpp). Private to the runtime.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/coreconfig/awg_quick_config.h"
#include "desktop/coreconfig/engine_table.h"
#include "desktop/runtime/core_connection_runtime.h"
#include "desktop/runtime/cores/core_process.h"
#include "desktop/runtime/cores/core_run_plan.h"
#include "desktop/state/records/engine_choice.h"
#include "desktop/state/records/settings.h"
#include "desktop/state/store/connection_history.h"
#include "desktop/state/store/connection_settings.h"
#include "desktop/state/store/runtime_records.h"

namespace tovra::runtime {

struct CoreConnectionRuntime::StartRun {
  StartRun(const state::TovraServer& to, const state::TovraSettings& with) : server(to), settings(with) {}
  const state::TovraServer& server;
  const state::TovraSettings& settings;
  // The server read once for the whole start and checked once (check
  // settings), until the plan takes it; and its engine's row.
  std::optional<state::CheckedServer> checked;
  const coreconfig::EngineFacts* engine = nullptr;
  bool proxy_mode = false;
  bool previous_tun = false;
  bool server_changed = false;
  bool own_runtime_up = false;
  bool own_awg_up = false;
  bool health_check = false;
  std::uint16_t port = 0;  // the mixed listener (proxy mode)
  std::optional<VerifiedCores> cores;
  std::optional<CoreRunPlan> plan;
  std::optional<StagedRun> staged;
  // sing-box judges its configuration in the run that serves, not in a
  // check of its own (stage and check): the key its acceptance is kept
  // under once the run has proved it accepted.
  std::optional<std::string> judged_in_run;
  // Owns every core this start has started until the commit.
  CoreProcessGuard guard;
  // The system proxy values this start's lease saved, until the commit hands
  // them to the state; a start that ends before it puts them back.
  std::optional<state::WindowsProxyState> lease;

  // The AmneziaWG road: the verified helper, the tunnel's configuration
  // text and what it says about routes, and where it runs from.
  AwgHelper helper;
  std::string awg_text;
  coreconfig::WireGuardRoutes awg_routes;
  std::filesystem::path awg_config;
  // The tunnel's service is installed and no record of the state holds it
  // yet: a start that ends before its commit stops it.
  bool awg_installed = false;

  bool chained() const { return engine->sidecar.has_value(); }
  // The record of the installed tunnel, as the commit gives it to the state
  // (awg_connection_start.cpp).
  state::AwgRuntimeRecord awg_record(std::uint64_t now) const;
  std::string sidecar_name() const { return std::string(coreconfig::sidecar_display_name(engine->engine)); }
};

// The commit of both roads: the state learns of the started runtime, and the
// history gets its "connected" entry for `server` with the traffic counters
// the state held at the commit.
state::ConnectionHistoryEntry commit_started(state::TovraAppState& state, state::StartedRuntime started);
void append_connected(state::TovraAppState& state, state::ConnectionHistoryEntry entry,
                      const state::TovraServer& server, std::string mode, std::string message);

// One named step of a start.
struct CoreConnectionRuntime::NamedStep {
  state::StartStep step;
  state::StartResult (CoreConnectionRuntime::*run)(state::TovraAppState&, StartRun&);
};

}  // namespace tovra::runtime
