#include "desktop/shell/startup_load.h"

#include <system_error>
#include <utility>

#include "common/text/path_text.h"
#include "common/text/text.h"
#include "desktop/log/app_log.h"
#include "desktop/servers/server_identity.h"
#include "desktop/shell/messages.h"
#include "desktop/state/durable.h"
#include "desktop/state/setting_choices.h"
#include "desktop/state/settings_migration.h"
#include "desktop/state/state_transaction.h"
#include "platform/platform.h"

namespace tovra::shell {

using namespace state;

namespace fs = std::filesystem;

namespace {

void log(const TovraAppState& state, std::string_view text) { log::append_log_line(state.paths.logs_dir, text); }

// The start-up problems gathered so far: each adds a clause to one error.
void join(Status& into, std::string clause) {
  if (into) {
    into = fail(std::move(clause));
  } else {
    into.error().append(clause);
  }
}

void join(Status& into, const Status& more) {
  if (!more) join(into, more.error().message);
}

bool exists_or_unknown(const fs::path& p) {
  std::error_code ec;
  const bool exists = fs::exists(fs::symlink_status(p, ec));
  return ec ? ec != std::errc::no_such_file_or_directory : exists;
}

// Loads one state file: a missing file gives the default; a file that cannot
// be read or parsed gives the default, its error, and blocks overwrites.
template <class T, class Parse>
T load_file(const fs::path& path, std::string_view label, T fallback, Parse&& parse, Status& errors,
            bool& blocked) {
  blocked = false;
  if (!exists_or_unknown(path)) return fallback;
  auto content = platform::read_file(path);
  if (!content && !exists_or_unknown(path)) return fallback;
  if (!content) {
    blocked = true;
    join(errors, msg::unreadable_blocked(label, content.error().message));
    return fallback;
  }
  if (!text::is_valid_utf8(*content)) {
    blocked = true;
    join(errors, msg::unreadable_blocked(label, msg::kNotUtf8));
    return fallback;
  }
  auto parsed = parse(*content);
  if (!parsed) {
    blocked = true;
    join(errors, msg::invalid_blocked(label, parsed.error().message));
    return fallback;
  }
  return std::move(*parsed);
}

Status recover_proxy_lease(const TovraAppState& state, const RestoreWindowsProxy& restore) {
  const fs::path& lease = state.paths.proxy_lease_file;
  if (!exists_or_unknown(lease)) return ok();
  const std::string path_text = text::shown_path(lease);
  std::string failure;
  auto content = platform::read_file(lease);
  if (!content) {
    failure = msg::proxy_lease_unreadable(path_text, content.error().message);
  } else if (auto journal = parse_windows_proxy_lease_json(*content); !journal) {
    failure = msg::proxy_lease_invalid(path_text, journal.error().message);
  } else if (journal->version != 1) {
    failure = msg::proxy_lease_version(std::to_string(journal->version), path_text);
  } else if (auto restored = restore(journal->original, lease); !restored) {
    failure = restored.error().message;
  } else {
    log(state, msg::proxy_restored_from_lease());
    return ok();
  }
  std::string line = msg::proxy_recovery_failed_prefix() + failure;
  log(state, line);
  return fail(std::move(line));
}

// Settings secrets that could not be unprotected are kept as stored; the
// user is told so, since those fields now show empty.
void report_kept_secrets(const TovraSettings& s, Status& errors) {
  auto report = [&](std::string_view key, const std::optional<KeptProtectedValue>& kept) {
    if (kept) {
      join(errors, msg::secret_kept(key, kept->reason));
    }
  };
  report("subscription_url", s.kept_subscription_url);
  report("socks_password", s.kept_socks_password);
}

void report_kept_raw(const std::vector<TovraServer>& servers, Status& errors) {
  std::size_t count = 0;
  std::string reason;
  for (const TovraServer& s : servers) {
    if (s.kept_raw) {
      if (count == 0) reason = s.kept_raw->reason;
      ++count;
    }
  }
  if (count > 0) {
    join(errors, msg::server_details_kept(std::to_string(count), reason));
  }
}

}  // namespace

StartupLoadReport load_state_at_start(TovraAppState& state, const RestoreWindowsProxy& restore_windows_proxy,
                                      bool tunnel_possible) {
  StartupLoadReport report;
  const AppPaths& paths = state.paths;

  Status recovery = ok();
  if (auto recovered = recover_state_transaction(state); !recovered) {
    recovery = fail(std::string(msg::kRecoveryFailedPrefix) + recovered.error().message);
    log(state, recovery.error().message);
  } else if (*recovered) {
    report.recovered = true;
    log(state, msg::kRecoveredTransaction);
  }

  // Temporary files of writes that a killed process never finished (in the
  // config folder, a tunnel's configuration with its private key). The
  // replay above has run, and its own writes are complete.
  for (const fs::path& folder : {paths.base_dir, paths.logs_dir, paths.config_dir}) {
    if (const std::size_t removed = remove_pending_leftovers(folder); removed > 0) {
      log(state, msg::leftovers_removed(std::to_string(removed), text::shown_path(folder)));
    }
  }

  const fs::path icons = paths.base_dir / "app-icons";
  if (std::error_code ec; fs::is_directory(icons, ec)) {
    fs::remove_all(icons, ec);
    if (ec) {
      log(state, msg::icons_cache_not_removed(text::shown_path(icons), platform::os_error_text(ec.value())));
    } else {
      log(state, msg::kIconsCacheRemoved);
    }
  }

  const Status proxy = recover_proxy_lease(state, restore_windows_proxy);

  Status load_errors = ok();
  OverwriteBlocks blocked;
  TovraSettings defaults = default_settings();
  std::error_code absent;
  const bool new_settings = fs::symlink_status(paths.settings_file, absent).type() == fs::file_type::not_found;
  if (new_settings && !tunnel_possible) defaults.connection_mode = std::string(state::text_of(state::ConnectionMode::proxy));
  TovraSettings settings = load_file(paths.settings_file, msg::kSettingsFileLabel, std::move(defaults),
                                     parse_settings_json, load_errors, blocked.settings);
  std::vector<TovraServer> servers =
      load_file(paths.servers_file, msg::kServerPoolLabel, std::vector<TovraServer>{}, parse_servers_json, load_errors,
                blocked.servers);
  SubscriptionMeta subscription = load_file(paths.subscription_file, msg::kSubscriptionMetaLabel, SubscriptionMeta{},
                                            parse_subscription_meta_json, load_errors, blocked.subscription);
  report_kept_secrets(settings, load_errors);
  report_kept_raw(servers, load_errors);

  if (migrate_settings(settings) && recovery && !blocked.settings) {
    auto text = serialize_settings(settings);
    Status written = text ? write_file_atomically(paths.settings_file, *text) : Status(fail(text.error()));
    if (written) {
      log(state, msg::settings_normalized(settings.routing_profile, settings.xudp_action));
    } else {
      join(load_errors, std::string(msg::kMigrationNotPersistedPrefix) + written.error().message);
    }
  }

  log(state, msg::startup_loaded(std::to_string(servers.size()), !text::trim(settings.subscription_url).empty(),
                                 subscription.title));

  // Stored links are parsed again (an importer fix reaches old lists) and
  // blank countries are guessed; latencies do not survive a restart.
  servers = servers::normalize_loaded_servers(std::move(servers));
  // The list grew by doubling while it was read and is kept for as long as
  // it stays installed: up to half of its records' room would stay unused.
  servers.shrink_to_fit();
  for (TovraServer& s : servers) {
    s.ping.reset();
    s.available = true;
  }
  if (!servers.empty()) settings.welcome_seen = true;

  std::optional<std::string> selected;
  const std::string_view wanted = text::trim(settings.selected_server_id);
  for (const TovraServer& s : servers) {
    if (!wanted.empty() && s.id == wanted) {
      selected = s.id;
      break;
    }
  }
  if (!selected && !servers.empty()) selected = servers.front().id;

  Status startup = recovery;
  join(startup, proxy);
  join(startup, load_errors);
  const bool may_reconnect = startup.has_value();
  // The first snapshot replaces such a file; the user learns why the
  // device identifier changed.
  if (std::optional<std::string> reason = unusable_hwid_reason(paths.hwid_file)) {
    join(startup, msg::hwid_replaced(*reason));
  }

  state.data.with([&](AppStateData& d) {
    d = initial_runtime_state();
    d.wants_connection = selected.has_value() && settings.auto_reconnect && may_reconnect;
    d.settings = std::move(settings);
    d.servers = std::move(servers);
    d.subscription = std::move(subscription);
    d.selected_server_id = std::move(selected);
    if (!startup) d.last_error = startup.error().message;
    d.overwrite_blocked = blocked;
  });
  return report;
}

}  // namespace tovra::shell
