#include "desktop/runtime/connect_flow.h"

#include <utility>

#include "desktop/log/app_log.h"
#include "desktop/log/redaction.h"
#include "desktop/runtime/messages.h"
#include "desktop/runtime/cores/running_cores.h"
#include "desktop/state/connection_history.h"
#include "desktop/state/operation_guard.h"
#include "desktop/state/runtime_records.h"
#include "desktop/state/staged_commit.h"
#include "desktop/state/state_transaction.h"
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

state::AppSnapshot emit(state::AppHandle& app, state::TovraAppState& state) {
  state::AppSnapshot snapshot = state::build_snapshot(app, state);
  app.events.emit_snapshot(snapshot);
  return snapshot;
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
  emit(app, state);

  const std::optional<std::string>& active = checkpoint.checkpoint.active_server_id;
  const bool switching = checkpoint.had_runtime && server_id && (!active || *active != *server_id);
  const Status attempted = attempt_connect(app, state, server_id);
  if (attempted) return emit(app, state);

  const std::string& error = attempted.error().message;
  log::append_app_log(state.paths.logs_dir, msg::connect_failed_log(log::redact_log_text(error)));
  const bool new_runtime_left = state.data.with([&](const state::AppStateData& d) {
    return d.connection_generation != checkpoint.generation_at_start && d.runtime_up();
  });
  std::string message = state::rollback_failed_connect(app, state, error, checkpoint, new_runtime_left, switching);
  // The rollback may have restarted the previous connection; either way no
  // attempt runs any more.
  state.data.with([](state::AppStateData& d) { d.connecting = false; });
  emit(app, state);
  return fail(std::move(message));
}

Status attempt_connect(state::AppHandle& app, state::TovraAppState& state, const std::optional<std::string>& server_id) {
  struct Picked {
    std::optional<state::TovraServer> server;
    state::TovraSettings settings;
  };
  const Picked picked = state.data.with([&](const state::AppStateData& d) {
    Picked p;
    p.settings = d.settings;
    const state::TovraServer* server = nullptr;
    if (server_id) {
      server = state::find_server(d.servers, server_id);
    } else {
      server = state::find_server(d.servers, d.selected_server_id);
      if (server == nullptr && !d.servers.empty()) server = &d.servers.front();
    }
    if (server != nullptr) p.server = *server;
    return p;
  });
  if (!picked.server) return fail(std::string(msg::kServerNotSelected));
  if (!server_id && picked.settings.fastest_enabled) {
    log::append_log_line(state.paths.logs_dir, msg::kFastestUnavailable);
  }

  TOVRA_TRY(app.runtime.start_connection_runtime(app, state, *picked.server, picked.settings));
  if (server_id) state.data.with([](state::AppStateData& d) { d.settings.fastest_enabled = false; });
  return state::persist_state_transaction(state, std::nullopt);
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
  TOVRA_ASSIGN(sync::FifoGuard operation, state::begin_operation(state));
  return disconnect_runtime(app, state);
}

}  // namespace tovra::runtime
