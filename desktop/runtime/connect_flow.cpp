#include "desktop/runtime/connect_flow.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "desktop/log/app_log.h"
#include "desktop/log/redaction.h"
#include "desktop/runtime/cores/awg_helper_runs.h"
#include "desktop/runtime/cores/running_cores.h"
#include "desktop/runtime/messages.h"
#include "desktop/runtime/probes/fastest_measurement.h"
#include "desktop/runtime/probes/probe_results.h"
#include "desktop/state/records/messages.h"
#include "desktop/state/records/setting_choices.h"
#include "desktop/state/store/connection_history.h"
#include "desktop/state/store/connection_settings.h"
#include "desktop/state/store/operation_guard.h"
#include "desktop/state/store/runtime_records.h"
#include "desktop/state/store/staged_commit.h"
#include "desktop/state/store/state_transaction.h"
#include "platform/process_mode.h"

namespace tovra::runtime {

namespace {

// Clears "connecting" however the flow ends.
class ConnectingFlag {
 public:
  explicit ConnectingFlag(state::TovraAppState& state) : state_(state) {}
  ConnectingFlag(const ConnectingFlag&) = delete;
  ConnectingFlag& operator=(const ConnectingFlag&) = delete;
  ~ConnectingFlag() {
    state_.data.with([](state::AppStateData& d) { d.connecting = false; });
  }

 private:
  state::TovraAppState& state_;
};


// Whether the running connection is the one a connect for `server_id`
// would start: the same server (the one named; without one, the selection a
// connect without the automatic choice takes; with the automatic choice on,
// whichever runs) with the same connection settings.
bool asks_for_running(const state::AppStateData& d, const std::optional<std::string>& server_id) {
  if (!d.runtime_up() || d.connecting || !d.active_server_id || !d.running_connection_settings) return false;
  if (state::find_server(d.servers, d.active_server_id) == nullptr) return false;
  std::optional<std::string> wanted = server_id;
  if (!wanted && !d.settings.fastest_enabled) {
    if (const state::TovraServer* selected = state::find_server(d.servers, d.selected_server_id)) {
      wanted = selected->id;
    } else if (!d.servers.empty()) {
      wanted = d.servers.front().id;
    }
  }
  if (wanted && *wanted != *d.active_server_id) return false;
  return *d.running_connection_settings == state::connection_settings_json(d.settings);
}

// The transaction leaves a blocked settings.json as it is: what a connect
// changed in it (the selection, the automatic choice) holds for this run
// only, and the reply says so, as a refused selection does.
void note_unsaved_selection(state::TovraAppState& state, const std::optional<std::string>& selected_before,
                            bool fastest_before) {
  state.data.with([&](state::AppStateData& d) {
    if (!d.overwrite_blocked.settings) return;
    if (d.selected_server_id == selected_before && d.settings.fastest_enabled == fastest_before) return;
    d.last_error = state::msg::selection_not_persisted(state::kSettingsFileBlocked);
  });
}

// A connect that asks for the connection already running answers with it
// instead of starting it again, once its core is seen to be alive (a dead
// one is taken down here, and the connect goes ahead). A named server turns
// the automatic choice off, as its connect would.
std::optional<Result<state::AppSnapshot>> keep_running_connection(state::AppHandle& app, state::TovraAppState& state,
                                                                  const std::optional<std::string>& server_id) {
  const auto same = [&] {
    return state.data.with([&](const state::AppStateData& d) { return asks_for_running(d, server_id); });
  };
  if (!same()) return std::nullopt;
  if (state::RuntimeParts dead = app.runtime.core_status(state); !dead.empty()) {
    app.runtime.teardown_runtime(state, std::move(dead));
    return std::nullopt;
  }
  if (!same()) return std::nullopt;
  log::append_log_line(state.paths.logs_dir, msg::kAlreadyConnected);
  const bool choice_off = server_id && state.data.with([](state::AppStateData& d) {
    return std::exchange(d.settings.fastest_enabled, false);
  });
  if (choice_off) {
    if (Status saved = state::persist_state_transaction(state, std::nullopt); !saved) {
      state.data.with([](state::AppStateData& d) { d.settings.fastest_enabled = true; });
      return fail(std::move(saved).error());
    }
    note_unsaved_selection(state, server_id, true);
  }
  return state::push_snapshot(app, state);
}

}  // namespace

Result<state::AppSnapshot> connect_guarded(state::AppHandle& app, state::TovraAppState& state,
                                           const std::optional<std::string>& server_id) {
  if (platform::is_safe_ui_qa()) return fail(std::string(msg::kConnectionControlsDisabled));
  TOVRA_ASSIGN(sync::FifoGuard operation, state::begin_operation(state));
  return ensure_connection_flow(app, state, server_id);
}

Result<state::AppSnapshot> ensure_connection_flow(state::AppHandle& app, state::TovraAppState& state,
                                                  const std::optional<std::string>& server_id) {
  if (std::optional<Result<state::AppSnapshot>> kept = keep_running_connection(app, state, server_id)) {
    return std::move(*kept);
  }
  state::ConnectCheckpoint checkpoint;
  state.data.with([&](state::AppStateData& d) {
    checkpoint.checkpoint = state::checkpoint_state(d);
    checkpoint.generation_at_start = d.connection_generation;
    checkpoint.had_runtime = d.runtime_up();
    d.wants_connection = true;
    d.connecting = true;
    d.last_error.reset();
  });
  const ConnectingFlag connecting(state);
  log::append_log_line(state.paths.logs_dir, msg::kConnectCommandReceived);
  state::push_snapshot(app, state);

  const std::optional<std::string>& active = checkpoint.checkpoint.active_server_id;
  const bool switching = checkpoint.had_runtime && server_id && (!active || *active != *server_id);
  const ConnectResult attempted = attempt_connect(app, state, server_id);
  if (attempted) {
    note_unsaved_selection(state, checkpoint.checkpoint.selected_server_id,
                           checkpoint.checkpoint.settings.fastest_enabled);
    return state::push_snapshot(app, state);
  }

  const std::string& error = attempted.error().error.message;
  log::append_app_log(state.paths.logs_dir, msg::connect_failed_log(log::redact_log_text(error)));
  const bool new_runtime_left = state.data.with([&](const state::AppStateData& d) {
    return d.connection_generation != checkpoint.generation_at_start && d.runtime_up();
  });
  std::string message = state::rollback_failed_connect(app, state, error, checkpoint, new_runtime_left, switching);
  // The rollback may have restarted the previous connection; either way no
  // attempt runs any more.
  state.data.with([](state::AppStateData& d) { d.connecting = false; });
  state::push_snapshot(app, state);
  return fail(std::move(message));
}

namespace {

// The automatic choice's candidates: the measured servers that answered
// (1..9998 ms), fastest first, equal latencies by id byte for byte; in TUN
// mode the AmneziaWG servers after them, in list order and unmeasured.
std::vector<state::TovraServer> fastest_candidates(state::AppHandle& app, state::TovraAppState& state,
                                                   const state::ServerList& servers,
                                                   const state::TovraSettings& settings) {
  auto [awg, others] = partition_awg_servers(servers.to_vector());
  const std::vector<ProbeResult> measured = measure_fastest(app, state, others, settings, std::nullopt);
  std::unordered_map<std::string, std::uint64_t> latency;
  for (const ProbeResult& r : measured) latency[r.server_id] = r.latency_ms;  // the later one counts

  std::vector<std::pair<std::uint64_t, state::TovraServer>> ranked;
  for (state::TovraServer& server : others) {
    const auto found = latency.find(server.id);
    if (found == latency.end() || found->second < 1 || found->second >= kNoAnswerLatencyMs) continue;
    ranked.emplace_back(found->second, std::move(server));
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.id < b.second.id;  // std::string compares bytes as unsigned, a prefix first
  });
  std::vector<state::TovraServer> candidates;
  candidates.reserve(ranked.size() + awg.size());
  for (auto& [ms, server] : ranked) candidates.push_back(std::move(server));
  if (state::connection_mode_of(settings.connection_mode) == state::ConnectionMode::tun) {
    for (state::TovraServer& server : awg) candidates.push_back(std::move(server));
  }
  return candidates;
}

}  // namespace

namespace {

ConnectResult saved_selection(state::TovraAppState& state) {
  if (Status saved = state::persist_state_transaction(state, std::nullopt); !saved) {
    return std::unexpected(ConnectFailure{std::move(saved).error()});
  }
  return {};
}

ConnectFailure connect_failure(state::StartResult started) {
  state::StartFailure failure = std::move(started).error();
  return ConnectFailure{std::move(failure.error), failure.kind};
}

}  // namespace

ConnectResult attempt_connect(state::AppHandle& app, state::TovraAppState& state,
                              const std::optional<std::string>& server_id) {
  struct Picked {
    state::ServerList servers;
    state::TovraSettings settings;
    std::optional<std::string> selected;
  };
  const Picked picked = state.data.with([](const state::AppStateData& d) {
    return Picked{d.servers, d.settings, d.selected_server_id};
  });

  if (server_id || !picked.settings.fastest_enabled) {
    const state::TovraServer* server = nullptr;
    if (server_id) {
      server = state::find_server(picked.servers, server_id);
    } else {
      server = state::find_server(picked.servers, picked.selected);
      if (server == nullptr && !picked.servers.empty()) server = &picked.servers.front();
    }
    if (server == nullptr) return std::unexpected(ConnectFailure{Error{std::string(msg::kServerNotSelected)}});
    state::StartResult started = app.runtime.start_connection_runtime(app, state, *server, picked.settings);
    if (!started) return std::unexpected(connect_failure(std::move(started)));
    if (server_id) state.data.with([](state::AppStateData& d) { d.settings.fastest_enabled = false; });
    return saved_selection(state);
  }

  ConnectFailure pending{Error{std::string(msg::kNoServerPassed)}, state::StartFailureKind::Candidate};
  for (const state::TovraServer& candidate : fastest_candidates(app, state, picked.servers, picked.settings)) {
    const state::TovraSettings settings = picked.settings;
    state::StartResult started = app.runtime.start_connection_runtime(app, state, candidate, settings);
    if (started) return saved_selection(state);
    pending = connect_failure(std::move(started));
    if (pending.kind != state::StartFailureKind::Candidate) break;
  }
  return std::unexpected(std::move(pending));
}

void stop_runtime(state::AppHandle& app, state::TovraAppState& state, bool safe_ui_qa) {
  state::RuntimeParts parts = state.data.with([](state::AppStateData& d) {
    d.wants_connection = false;
    d.connecting = false;
    d.last_reconnect_attempt_ms = 0;
    return state::take_runtime_parts(d);
  });
  parts.cleanup_stale_cores = !safe_ui_qa;
  app.runtime.teardown_runtime(state, std::move(parts));
}

Result<state::AppSnapshot> disconnect_runtime(state::AppHandle& app, state::TovraAppState& state) {
  state::ConnectionHistoryEntry entry;
  state.data.with([&](const state::AppStateData& d) {
    if (const state::TovraServer* server = state::find_server(d.servers, d.active_server_id)) {
      entry.server_id = server->id;
      entry.server_name = server->name;
    }
    entry.mode = d.settings.connection_mode;
    entry.upload_bytes = d.upload_bytes;
    entry.download_bytes = d.download_bytes;
  });
  stop_runtime(app, state, platform::is_safe_ui_qa());
  delete_generated_configs(state.paths.config_dir);
  if (Status saved = state::persist_state_transaction(state, std::nullopt); !saved) {
    // The connection is down all the same; the reply shows that, and why the
    // state could not be saved.
    state.data.with([&](state::AppStateData& d) { d.last_error = saved.error().message; });
    return state::build_snapshot(app, state);
  }
  entry.time = log::format_log_timestamp();
  entry.event = "disconnected";
  entry.message = std::string(msg::kUserDisconnect);
  state::append_connection_history(state, std::move(entry));
  return state::build_snapshot(app, state);
}

Result<state::AppSnapshot> disconnect_command(state::AppHandle& app, state::TovraAppState& state) {
  if (platform::is_safe_ui_qa()) return state::build_snapshot(app, state);
  // Said before the wait for the operation, so that a connect holding it
  // ends what it may end early instead of running out its time.
  state.disconnect_pending = true;
  struct Lowered {
    std::atomic<bool>& flag;
    ~Lowered() { flag = false; }
  } lowered{state.disconnect_pending};
  TOVRA_ASSIGN(sync::FifoGuard operation, state::begin_operation(state));
  return disconnect_runtime(app, state);
}

}  // namespace tovra::runtime
