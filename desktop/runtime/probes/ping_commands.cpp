#include "desktop/runtime/probes/ping_commands.h"

#include <chrono>
#include <utility>
#include <vector>

#include "common/sync/fifo_mutex.h"
#include "desktop/log/app_log.h"
#include "desktop/runtime/cores/awg_helper_runs.h"
#include "desktop/runtime/cores/core_failure.h"
#include "desktop/runtime/messages.h"
#include "desktop/runtime/probes/fastest_measurement.h"
#include "desktop/runtime/probes/probe_results.h"
#include "desktop/runtime/probes/probe_runner.h"
#include "desktop/servers/server_identity.h"
#include "desktop/state/records/engine_choice.h"
#include "desktop/state/records/messages.h"
#include "desktop/state/records/setting_choices.h"
#include "desktop/state/records/settings.h"
#include "desktop/state/store/operation_guard.h"
#include "desktop/state/store/state_transaction.h"

namespace tovra::runtime {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

struct Copied {
  std::vector<state::TovraServer> servers;
  state::TovraSettings settings;
};

// Under operation_lock (and its guard): the results written into the servers
// still measured, saved when something changed, and the snapshot built.
Result<state::AppSnapshot> write_back(state::AppHandle& app, state::TovraAppState& state,
                                      const state::TovraSettings& probed_with,
                                      const servers::FingerprintMap& fingerprints,
                                      const std::vector<ProbeResult>& results) {
  TOVRA_ASSIGN(const sync::FifoGuard operation, state::begin_operation(state));
  const bool changed = apply_probe_results(state.data, probed_with, fingerprints, results);
  if (changed) TOVRA_TRY(state::persist_state_transaction(state, std::nullopt));
  return state::build_snapshot(app, state);
}

}  // namespace

Result<state::AppSnapshot> ping_all_servers(state::AppHandle& app, state::TovraAppState& state,
                                            bool reuse_cached_get) {
  const sync::FifoGuard pinging(state.ping_lock);
  TOVRA_TRY(state::command_guard(state.shutdown_started));
  const Clock::time_point start = Clock::now();
  Copied copied = state.data.with([](const state::AppStateData& d) { return Copied{d.servers, d.settings}; });
  servers::FingerprintMap fingerprints;
  servers::collect_server_fingerprints(copied.servers, fingerprints);
  const state::TovraSettings& settings = copied.settings;
  log::append_app_log(state.paths.logs_dir, "ping_all start servers=" + std::to_string(copied.servers.size()) +
                                                " method=" + settings.ping_method +
                                                " timeout_ms=" + std::to_string(probe_timeout(settings).count()));

  std::vector<ProbeResult> results;
  if (state::ping_method(settings) == state::PingMethod::http_get) {
    // AmneziaWG servers cannot be measured this way; they keep what they had.
    std::vector<state::TovraServer> measured = std::move(partition_awg_servers(copied.servers).second);
    std::optional<Clock::time_point> not_before;
    if (!reuse_cached_get) not_before = start;
    results = measure_fastest(app, state, measured, settings, not_before);
  } else {
    results = ping_servers_concurrently(app, state, copied.servers, settings);
  }

  TOVRA_ASSIGN(state::AppSnapshot snapshot, write_back(app, state, settings, fingerprints, results));
  log::append_app_log(state.paths.logs_dir, "ping_all ok elapsed_ms=" + std::to_string(elapsed_ms(start)) +
                                                " results=" + std::to_string(results.size()) +
                                                " available=" + std::to_string(snapshot.stats.available_servers));
  state::push_snapshot(app, snapshot);
  return snapshot;
}

Result<state::AppSnapshot> ping_server(state::AppHandle& app, state::TovraAppState& state,
                                       const std::string& server_id) {
  const sync::FifoGuard pinging(state.ping_lock);
  TOVRA_TRY(state::command_guard(state.shutdown_started));
  const Clock::time_point start = Clock::now();
  struct One {
    std::optional<state::TovraServer> server;
    state::TovraSettings settings;
  };
  One one = state.data.with([&](const state::AppStateData& d) {
    One o{std::nullopt, d.settings};
    if (const state::TovraServer* server = state::find_server(d.servers, server_id)) o.server = *server;
    return o;
  });
  if (!one.server) return fail(std::string(msg::kServerNotFound));
  const state::TovraServer& server = *one.server;
  const state::TovraSettings& settings = one.settings;
  servers::FingerprintMap fingerprints;
  servers::collect_server_fingerprints({server}, fingerprints);
  const bool xray = state::needs_xray_engine(server);
  const std::chrono::milliseconds timeout = probe_timeout(settings);
  log::append_app_log(state.paths.logs_dir, "ping_server start id=" + server.id + " engine=" +
                                                (xray ? "xray" : "native") + " method=" + settings.ping_method +
                                                " timeout_ms=" + std::to_string(timeout.count()));

  const std::vector<ProbeOutcome> outcomes =
      run_probes(app, state, app.runtime.server_prober(app, state), {server}, settings, timeout,
                 probe_deadline(settings), 1);
  // None came back only when the program began to quit.
  if (outcomes.empty()) return fail(std::string(state::kShutdownInProgress));
  // A probe that could not be made measured nothing: the server keeps what
  // it had, and the answer says why.
  if (!outcomes.front().measured) {
    log::append_app_log(state.paths.logs_dir, "ping_server not measured id=" + server.id + " reason=" +
                                                  outcomes.front().latency.error().message);
    return fail(outcomes.front().latency.error());
  }
  std::uint64_t latency = kNoAnswerLatencyMs;
  std::optional<std::string> error;
  if (outcomes.front().latency) {
    latency = *outcomes.front().latency;
  } else {
    error = outcomes.front().latency.error().message;
  }

  TOVRA_ASSIGN(state::AppSnapshot snapshot, write_back(app, state, settings, fingerprints, {{server.id, latency}}));
  log::append_app_log(state.paths.logs_dir, std::string("ping_server ") + (error ? "failed" : "ok") +
                                                " id=" + server.id + " ping=" + std::to_string(latency) +
                                                " elapsed_ms=" + std::to_string(elapsed_ms(start)));
  state::push_snapshot(app, snapshot);
  if (!error) return snapshot;
  if (error->starts_with(state::msg::kUnsupportedTransport)) return fail(std::move(*error));
  if (xray) return fail(xhttp_probe_failure_message(*error));
  return fail(std::string(msg::kDataPlaneProbeFailed));
}

}  // namespace tovra::runtime
