#include "desktop/state/store/settings_commands.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "common/json/record_source.h"
#include "common/sync/fifo_mutex.h"
#include "common/text/text.h"
#include "desktop/log/app_log.h"
#include "desktop/state/records/messages.h"
#include "desktop/state/records/probe_rules.h"
#include "desktop/state/records/settings_migration.h"
#include "desktop/state/records/settings_validation.h"
#include "desktop/state/store/connection_settings.h"
#include "desktop/state/store/operation_guard.h"
#include "desktop/state/store/staged_commit.h"
#include "desktop/state/store/state_transaction.h"

namespace tovra::state {

namespace {


// The list with every stored ping dropped; the same list when none is left.
ServerList without_pings(const ServerList& servers) {
  const auto measured = [](const TovraServer& s) { return s.ping.has_value() || !s.available; };
  if (std::none_of(servers.begin(), servers.end(), measured)) return servers;
  std::vector<TovraServer> cleared = servers.to_vector();
  for (TovraServer& s : cleared) {
    s.ping.reset();
    s.available = true;
  }
  return cleared;
}

const char* bool_text(bool value) { return value ? "true" : "false"; }

// Whether LAN sharing is being switched on or its credentials change.
bool lan_sharing_changes(const TovraSettings& before, const TovraSettings& after) {
  return after.allow_lan && (!before.allow_lan || before.socks_auth_required != after.socks_auth_required ||
                             before.socks_username != after.socks_username ||
                             before.socks_password != after.socks_password);
}

// The save itself; the caller holds the operation lock.
Result<AppSnapshot> store_settings(AppHandle& app, TovraAppState& state, TovraSettings settings) {
  const auto started = std::chrono::steady_clock::now();

  log::append_app_log(state.paths.logs_dir,
                      "save_settings start theme=" + settings.theme + " mode=" + settings.connection_mode +
                          " route=" + settings.routing_profile +
                          " sub_url_present=" + bool_text(!text::trim(settings.subscription_url).empty()));

  // A LAN listener the back end could not open is refused, not quietly
  // turned off: the user sees why and the switch stays as it was. Asked
  // only of a save that switches sharing on or changes its credentials: a
  // theme save does not answer for a rule it leaves as it was.
  if (state.data.with([&](const AppStateData& d) { return lan_sharing_changes(d.settings, settings); })) {
    TOVRA_TRY(validate_lan_sharing(settings));
  }
  const TovraSettings received = settings;
  normalize_settings(settings);

  StateCheckpoint staged;
  std::optional<std::string> keep_server_id;
  bool restart = false;
  state.data.with([&](const AppStateData& d) {
    staged = checkpoint_state(d);
    carry_kept_secrets(d.settings, settings);
    if (!same_probe_settings(received, d.settings)) staged.servers = without_pings(d.servers);
    if (d.runtime_up()) {
      keep_server_id = d.active_server_id;
      restart = connection_settings_changed(d, settings);
    }
  });
  staged.settings = std::move(settings);

  // Saving settings replaces the settings record only: a server pool or
  // subscription file that could not be read stays protected.
  UserReplacement replaced;
  replaced.settings = true;
  TOVRA_ASSIGN(AppSnapshot snapshot,
               commit_staged_state(app, state, staged, keep_server_id, restart, std::nullopt, replaced));

  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  log::append_app_log(state.paths.logs_dir, "save_settings ok elapsed_ms=" + std::to_string(elapsed) +
                                                " connected=" + bool_text(snapshot.connected) +
                                                " servers=" + std::to_string(snapshot.servers.size()));
  return snapshot;
}

}  // namespace

Result<TovraSettings> merge_settings_edits(const TovraSettings& live, const json::Value& changed) {
  if (!changed.is_object()) return fail(json::invalid_type(changed, "an object"));
  json::Value merged = settings_to_value(live);
  for (const json::Member& member : changed.as_object()) merged.as_object().set(member.key, member.value);
  return read_settings_value(merged);
}

Result<AppSnapshot> save_settings(AppHandle& app, TovraAppState& state, TovraSettings settings) {
  TOVRA_ASSIGN(const sync::FifoGuard operation, begin_operation(state));
  return store_settings(app, state, std::move(settings));
}

Result<AppSnapshot> save_settings(AppHandle& app, TovraAppState& state, const SettingsEdits& edits) {
  TOVRA_ASSIGN(const sync::FifoGuard operation, begin_operation(state));
  // Every other change of the settings holds the operation lock too: what
  // is read here is what the save replaces.
  struct Live {
    TovraSettings settings;
    std::uint64_t version = 0;
  };
  const Live live = state.data.with([](AppStateData& d) { return Live{d.settings, current_settings_version(d)}; });
  TOVRA_ASSIGN(TovraSettings settings, merge_settings_edits(live.settings, edits.changed));
  if (edits.base_version != live.version) {
    log::append_app_log(state.paths.logs_dir, "save_settings from version " + std::to_string(edits.base_version) +
                                                  " written over version " + std::to_string(live.version) +
                                                  " keys=" + std::to_string(edits.changed.as_object().size()));
  }
  return store_settings(app, state, std::move(settings));
}

Result<AppSnapshot> select_server(AppHandle& app, TovraAppState& state, const std::string& server_id) {
  TOVRA_ASSIGN(const sync::FifoGuard operation, begin_operation(state));
  log::append_app_log(state.paths.logs_dir, "select_server id=" + server_id);

  struct Remembered {
    std::optional<std::string> selected_server_id;
    bool fastest_enabled = false;
  };
  bool blocked = false;
  const std::optional<Remembered> remembered = state.data.with([&](AppStateData& d) -> std::optional<Remembered> {
    if (!find_server(d.servers, server_id)) return std::nullopt;
    // The transaction would skip the blocked settings.json: nothing would be
    // stored, and the start-up warning about the file must stay.
    blocked = d.overwrite_blocked.settings;
    if (blocked) return std::nullopt;
    Remembered r{d.selected_server_id, d.settings.fastest_enabled};
    d.settings.selected_server_id = server_id;
    d.settings.fastest_enabled = false;
    d.selected_server_id = server_id;
    d.last_error.reset();
    return r;
  });
  if (blocked) return fail(msg::selection_not_persisted(kSettingsFileBlocked));
  if (!remembered) return fail(std::string(msg::kServerNotFound));

  if (auto persisted = run_state_transaction(state, std::nullopt); !persisted) {
    state.data.with([&](AppStateData& d) {
      d.settings.selected_server_id = remembered->selected_server_id.value_or("");
      d.selected_server_id = remembered->selected_server_id;
      d.settings.fastest_enabled = remembered->fastest_enabled;
    });
    const TransactionFailure& failure = persisted.error();
    const std::string error = msg::selection_not_persisted(failure.error.message);
    return fail(failure.files_restored ? msg::rollback_succeeded(error) : msg::rollback_in_memory_only(error));
  }
  return build_snapshot(app, state);
}

}  // namespace tovra::state
