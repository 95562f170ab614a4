#include "desktop/state/store/staged_commit.h"

#include <string_view>
#include <utility>

#include "common/text/text.h"
#include "desktop/state/records/messages.h"
#include "desktop/state/records/settings_validation.h"
#include "desktop/state/store/connection_settings.h"
#include "desktop/state/store/runtime_records.h"

namespace tovra::state {

namespace {

constexpr std::size_t kMaxHwidBytes = 256;


bool has_provider_routing_data(const TovraServer& server) {
  return !server.provider_route.is_null() || !server.provider_rule_set.is_null();
}

// Clears the remains of a runtime whose core has stopped meanwhile.
void tear_down_stopped(AppHandle& app, TovraAppState& state) {
  RuntimeParts parts = app.runtime.core_status(state);
  if (!parts.empty()) app.runtime.teardown_runtime(state, std::move(parts));
}

Status restart_previous(AppHandle& app, TovraAppState& state, const StateCheckpoint& saved) {
  const TovraServer* previous = find_server(saved.servers, saved.active_server_id);
  if (!previous) return fail(std::string(msg::kPreviousUnavailable));
  state.data.with([](AppStateData& d) {
    d.wants_connection = true;
    d.connecting = true;
  });
  const TovraServer server = *previous;
  const TovraSettings settings = saved.settings;
  return start_status(app.runtime.start_connection_runtime(app, state, server, settings));
}

// The engine's refusal of the target server with the staged settings, when
// the commit brings it. A refusal the state already had for the same server
// (an AmneziaWG server selected in Proxy mode: a selection asks no engine)
// is the connect's to give, which checks in full; a theme save, a preset, a
// refresh or a restore that leaves it as it was passes. A commit that
// changes what the engine is refused for (the mode, the engine's own
// settings, the server) is answered with the new refusal.
Status check_target_engine(const StateCheckpoint& previous, const std::optional<std::string>& previous_target_id,
                           const TovraServer& target, const TovraSettings& settings) {
  Status refused = validate_engine_settings(target, settings);
  if (refused || previous_target_id != target.id) return refused;
  const TovraServer* before = find_server(previous.servers, previous_target_id);
  if (before == nullptr) return refused;
  const Status was = validate_engine_settings(*before, previous.settings);
  if (!was && was.error().message == refused.error().message) return ok();
  return refused;
}

// Every field the checks of the commit read, in their order; the first
// refusal is the result. Nothing is changed here.
Status check_staged(const StateCheckpoint& previous, const std::optional<std::string>& previous_target_id,
                    const StateCheckpoint& staged, const TovraServer* target,
                    const std::optional<std::string>& staged_hwid) {
  const TovraSettings& settings = staged.settings;
  if (is_provider_routing_active(settings) && settings.premium_route_rules.empty() &&
      (!target || !has_provider_routing_data(*target))) {
    return fail(std::string(msg::kNoProviderRouting));
  }
  if (!target) {
    if (settings.fake_dns && !(is_tun_mode(settings) && settings.dns_hijack)) {
      return fail(std::string(msg::kFakeDnsNeedsTun));
    }
  } else {
    TOVRA_TRY(check_target_engine(previous, previous_target_id, *target, settings));
  }
  if (staged_hwid && (staged_hwid->empty() || staged_hwid->size() > kMaxHwidBytes ||
                      text::has_control_characters(*staged_hwid))) {
    return fail(std::string(msg::kBadHwid));
  }
  return ok();
}

// The settings as the transaction writes them: with the selection.
TovraSettings as_written(TovraSettings settings, const std::optional<std::string>& selected) {
  settings.selected_server_id = selected.value_or("");
  return settings;
}

// A file unreadable at start-up is only replaced on the user's word: a
// commit that would change it otherwise is refused, so that nothing is
// shown as done that the next start would not find.
Status check_blocked_files(const OverwriteBlocks& blocked, const StateCheckpoint& previous,
                           const StateCheckpoint& staged, const UserReplacement& replaced) {
  OverwriteBlocks changed;
  changed.settings = !replaced.settings && blocked.settings &&
                     as_written(staged.settings, staged.selected_server_id) !=
                         as_written(previous.settings, previous.selected_server_id);
  changed.servers = !replaced.servers && blocked.servers && staged.servers != previous.servers;
  changed.subscription = !replaced.subscription && blocked.subscription && staged.subscription != previous.subscription;
  return refuse_blocked_write(blocked, changed);
}

}  // namespace

StateCheckpoint checkpoint_state(const AppStateData& data) {
  return StateCheckpoint{data.subscription,      data.settings,
                         data.servers,           data.selected_server_id,
                         data.active_server_id,  data.running_connection_settings,
                         data.wants_connection};
}

void restore_checkpoint(const StateCheckpoint& checkpoint, AppStateData& data) {
  data.subscription = checkpoint.subscription;
  data.settings = checkpoint.settings;
  data.servers = checkpoint.servers;
  data.selected_server_id = checkpoint.selected_server_id;
  data.active_server_id = checkpoint.active_server_id;
  data.running_connection_settings = checkpoint.running_connection_settings;
  data.wants_connection = checkpoint.wants_connection;
}

std::string rollback_failed_connect(AppHandle& app, TovraAppState& state, const std::string& error,
                                    const ConnectCheckpoint& checkpoint, bool new_runtime_left, bool switching) {
  const StateCheckpoint& saved = checkpoint.checkpoint;

  if (new_runtime_left) {
    take_runtime_for_teardown(app, state, true);
  } else if (checkpoint.had_runtime) {
    tear_down_stopped(app, state);
  }

  // The old connection still runs untouched when the failure came before it
  // was replaced or stopped.
  const bool keep_previous = state.data.with([&](AppStateData& d) {
    const bool keep = !new_runtime_left && checkpoint.had_runtime &&
                      d.connection_generation == checkpoint.generation_at_start &&
                      d.active_server_id == saved.active_server_id && d.runtime_up();
    restore_checkpoint(saved, d);
    d.connecting = false;
    d.last_error = error;
    if (!keep) {
      d.active_server_id.reset();
      d.running_connection_settings.reset();
    }
    return keep;
  });

  if (checkpoint.had_runtime && !keep_previous) {
    if (Status restarted = restart_previous(app, state, saved); !restarted) {
      std::string text = error + "; rollback failed: " + restarted.error().message;
      state.data.with([&](AppStateData& d) {
        d.wants_connection = false;
        d.connecting = false;
        d.active_server_id.reset();
        d.running_connection_settings.reset();
        d.last_error = text;
      });
      return text;
    }
  }

  // A successful restart has committed its own active server and running
  // settings; everything else goes back to the checkpoint.
  state.data.with([&](AppStateData& d) {
    d.settings = saved.settings;
    d.servers = saved.servers;
    d.subscription = saved.subscription;
    d.selected_server_id = saved.selected_server_id;
    d.wants_connection = saved.wants_connection;
    if (keep_previous) {
      d.active_server_id = saved.active_server_id;
      d.running_connection_settings = saved.running_connection_settings;
    }
    d.connecting = false;
    d.last_error = error;
  });
  if (Status persisted = persist_state_transaction(state, std::nullopt); !persisted) {
    std::string text = msg::rollback_not_persisted(error, persisted.error().message);
    state.data.with([&](AppStateData& d) { d.last_error = text; });
    return text;
  }

  if (!switching) {
    return checkpoint.had_runtime ? msg::rollback_restored_connection(error) : msg::rollback_succeeded(error);
  }

  tear_down_stopped(app, state);
  return state.data.with([&](AppStateData& d) {
    if (!d.runtime_up() || !d.active_server_id || !saved.active_server_id ||
        *d.active_server_id != *saved.active_server_id) {
      d.last_error = msg::previous_no_longer_active(error);
      return *d.last_error;
    }
    d.last_error = msg::switch_previous_active(error);
    return *d.last_error;
  });
}

namespace {

// The state before the commit, and the files start-up found unreadable.
struct CommitStart {
  ConnectCheckpoint rollback;
  OverwriteBlocks blocked;
};

CommitStart take_connect_checkpoint(TovraAppState& state) {
  CommitStart start;
  state.data.with([&](AppStateData& d) {
    start.rollback.checkpoint = checkpoint_state(d);
    start.rollback.had_runtime = d.runtime_up();
    start.rollback.generation_at_start = d.connection_generation;
    start.blocked = d.overwrite_blocked;
  });
  return start;
}

// A running connection is restarted on the target with the staged settings,
// or taken down when no server is kept; whether it was restarted. A failed
// restart is rolled back, and its text is the error.
Result<bool> restart_or_stop_runtime(AppHandle& app, TovraAppState& state, const StateCheckpoint& staged,
                                     const TovraServer* target, const std::optional<std::string>& keep_server_id,
                                     bool restart, const ConnectCheckpoint& rollback) {
  if (!rollback.had_runtime) return false;
  if (!restart) {
    if (!keep_server_id) take_runtime_for_teardown(app, state, true);
    return false;
  }
  state.data.with([](AppStateData& d) {
    d.connecting = true;
    d.last_error.reset();
  });
  Status started = start_status(app.runtime.start_connection_runtime(app, state, *target, staged.settings));
  if (started) return true;
  const bool new_runtime_left = state.data.with([&](const AppStateData& d) {
    return d.connection_generation != rollback.generation_at_start && d.runtime_up();
  });
  return fail(rollback_failed_connect(app, state, started.error().message, rollback, new_runtime_left, false));
}

// The settings the kept connection runs with: the staged ones after a
// restart, else those it was started with.
std::optional<std::string> running_settings_after(const StateCheckpoint& previous, const StateCheckpoint& staged,
                                                  bool had_runtime, const std::optional<std::string>& keep_server_id,
                                                  bool restart) {
  if (!had_runtime || !keep_server_id) return std::nullopt;
  if (restart) return connection_settings_json(staged.settings);
  return previous.running_connection_settings ? *previous.running_connection_settings
                                              : connection_settings_json(previous.settings);
}

void install_staged(TovraAppState& state, const StateCheckpoint& staged,
                    const std::optional<std::string>& keep_server_id, const std::optional<std::string>& running_text) {
  state.data.with([&](AppStateData& d) {
    d.settings = staged.settings;
    d.servers = staged.servers;
    d.subscription = staged.subscription;
    d.selected_server_id = staged.selected_server_id;
    if (d.runtime_up()) {
      d.active_server_id = keep_server_id;
      d.running_connection_settings = running_text;
      d.wants_connection = true;
    } else {
      d.active_server_id.reset();
      d.running_connection_settings.reset();
      d.wants_connection = staged.wants_connection;
    }
    d.connecting = false;
    d.last_error.reset();
  });
}

}  // namespace

Result<AppSnapshot> commit_staged_state(AppHandle& app, TovraAppState& state, const StateCheckpoint& staged,
                                        const std::optional<std::string>& keep_server_id, bool restart,
                                        const std::optional<std::string>& staged_hwid,
                                        UserReplacement replaced) {
  const CommitStart start = take_connect_checkpoint(state);
  const ConnectCheckpoint& rollback = start.rollback;
  const StateCheckpoint& previous = rollback.checkpoint;
  const bool had_runtime = rollback.had_runtime;

  TOVRA_TRY(check_blocked_files(start.blocked, previous, staged, replaced));
  TOVRA_TRY(validate_settings(staged.settings));
  const std::optional<std::string>& target_id = had_runtime ? keep_server_id : staged.selected_server_id;
  const TovraServer* target = find_server(staged.servers, target_id);
  if (target_id && !target) return fail(std::string(msg::kTargetMissing));
  const std::optional<std::string>& previous_target_id =
      had_runtime ? previous.active_server_id : previous.selected_server_id;
  TOVRA_TRY(check_staged(previous, previous_target_id, staged, target, staged_hwid));
  const bool launch_changed = previous.settings.launch_at_login != staged.settings.launch_at_login;
  if (had_runtime && restart && !target) return fail(std::string(msg::kNoReplacement));

  TOVRA_ASSIGN(const bool restarted,
               restart_or_stop_runtime(app, state, staged, target, keep_server_id, restart, rollback));
  if (launch_changed) {
    if (Status applied = app.launch_at_login.apply_launch_at_login(staged.settings.launch_at_login); !applied) {
      return fail(rollback_failed_connect(app, state,
                                          msg::launch_at_login_update_failed(applied.error().message),
                                          rollback, restarted, false));
    }
  }
  install_staged(state, staged, keep_server_id,
                 running_settings_after(previous, staged, had_runtime, keep_server_id, restart));

  if (Status persisted = persist_state_transaction(state, staged_hwid, replaced); !persisted) {
    // The registration follows the settings back; its own failure is left
    // out, the rollback's text already reports why the commit failed.
    if (launch_changed) (void)app.launch_at_login.apply_launch_at_login(previous.settings.launch_at_login);
    return fail(rollback_failed_connect(app, state, msg::commit_failed(persisted.error().message),
                                        rollback, restarted, false));
  }

  app.runtime.refresh_fastest_cache_key(app, state);
  return build_snapshot(app, state);
}

}  // namespace tovra::state
