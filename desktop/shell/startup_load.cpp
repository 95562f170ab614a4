#include "desktop/shell/startup_load.h"

#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "common/text/path_text.h"
#include "common/text/text.h"
#include "desktop/log/app_log.h"
#include "desktop/runtime/proxy/proxy_lease.h"
#include "desktop/servers/server_identity.h"
#include "desktop/shell/messages.h"
#include "desktop/state/records/setting_choices.h"
#include "desktop/state/records/settings_migration.h"
#include "desktop/state/records/settings_validation.h"
#include "desktop/state/store/durable.h"
#include "desktop/state/store/state_transaction.h"
#include "platform/pending_file.h"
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
// be read or parsed gives the default, its error (also kept as `warning`),
// and blocks overwrites.
// `text` receives the content a record was read from.
template <class T, class Parse>
T load_file(const fs::path& path, std::string_view label, T fallback, Parse&& parse, Status& errors,
            bool& blocked, std::string& warning, std::optional<std::string>& text) {
  blocked = false;
  text.reset();
  if (!exists_or_unknown(path)) return fallback;
  auto content = read_state_file(path);
  if (!content && !exists_or_unknown(path)) return fallback;
  if (!content) {
    warning = msg::unreadable_blocked(label, content.error().message);
  } else if (!text::is_valid_utf8(*content)) {
    warning = msg::unreadable_blocked(label, msg::kNotUtf8);
  } else if (auto parsed = parse(*content); !parsed) {
    warning = msg::invalid_blocked(label, parsed.error().message);
  } else {
    text = std::move(*content);
    return std::move(*parsed);
  }
  blocked = true;
  join(errors, warning);
  return fallback;
}

}  // namespace

// Settings secrets and server details that could not be unprotected are kept
// as stored; the user is told so, since those fields now show empty.
std::vector<std::string> kept_value_clauses(const TovraSettings& settings, const std::vector<TovraServer>& servers,
                                            std::string_view settings_source, std::string_view servers_source) {
  std::vector<std::string> clauses;
  for (const auto& [key, kept] : kept_secrets(settings)) {
    clauses.push_back(msg::secret_kept(settings_source, key, kept->reason));
  }
  std::size_t count = 0;
  std::string reason;
  for (const TovraServer& s : servers) {
    // A provider document kept as stored holds the rest of its servers' details.
    const KeptProtectedValue* kept = s.kept_raw ? &*s.kept_raw : s.document && s.document->kept ? &*s.document->kept : nullptr;
    if (kept != nullptr) {
      if (count == 0) reason = kept->reason;
      ++count;
    }
  }
  if (count > 0) clauses.push_back(msg::server_details_kept(servers_source, std::to_string(count), reason));
  return clauses;
}

namespace {

// An interrupted multi-file write is finished or undone from its journal.
Status recover_journal(TovraAppState& state, StartupLoadReport& report) {
  auto recovered = recover_state_transaction(state);
  if (!recovered) {
    Status recovery = fail(msg::recovery_failed(recovered.error().message));
    log(state, recovery.error().message);
    return recovery;
  }
  if (*recovered) {
    report.recovered = true;
    log(state, msg::kRecoveredTransaction);
  }
  return ok();
}

// Temporary files of writes that a killed process never finished (in the
// config folder, a tunnel's configuration with its private key; the
// journal's replay has run, and its own writes are complete), and the icon
// cache of old versions.
void remove_left_overs(TovraAppState& state) {
  const AppPaths& paths = state.paths;
  for (const fs::path& folder : {paths.base_dir, paths.logs_dir, paths.config_dir}) {
    if (const std::size_t removed = platform::remove_pending_leftovers(folder); removed > 0) {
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
}

// The three state files as read: defaults for a missing one, defaults and a
// blocked overwrite for one that cannot be read, the reasons gathered.
struct LoadedFiles {
  TovraSettings settings;
  std::vector<TovraServer> servers;
  SubscriptionMeta subscription;
  Status errors = ok();
  OverwriteBlocks blocked;
  BlockedFileWarnings warnings;
  // No settings file was there: nothing of the user's to write back.
  bool new_settings = false;
  // What the migration changed that the user must hear of, though it is
  // no reason to stay offline.
  std::vector<std::string> notices;
  // What each file held when its record was read from it (none for a
  // missing or unreadable one); the migrated settings once written back.
  std::optional<std::string> settings_text;
  std::optional<std::string> servers_text;
  std::optional<std::string> subscription_text;
};

LoadedFiles load_state_files(const AppPaths& paths, bool tunnel_possible) {
  LoadedFiles f;
  std::error_code absent;
  f.new_settings = fs::symlink_status(paths.settings_file, absent).type() == fs::file_type::not_found;
  f.settings = load_file(paths.settings_file, msg::kSettingsFileLabel, default_settings(), parse_settings_json,
                         f.errors, f.blocked.settings, f.warnings.settings, f.settings_text);
  // The defaults start in proxy mode where no tunnel can be made, whether
  // they stand in for a missing file or for one that could not be read.
  if ((f.new_settings || f.blocked.settings) && !tunnel_possible) {
    f.settings.connection_mode = std::string(state::text_of(state::ConnectionMode::proxy));
  }
  f.servers = load_file(paths.servers_file, msg::kServerPoolLabel, std::vector<TovraServer>{}, parse_servers_json,
                        f.errors, f.blocked.servers, f.warnings.servers, f.servers_text);
  f.subscription = load_file(paths.subscription_file, msg::kSubscriptionMetaLabel, SubscriptionMeta{},
                             parse_subscription_meta_json, f.errors, f.blocked.subscription, f.warnings.subscription,
                             f.subscription_text);
  for (std::string& clause :
       kept_value_clauses(f.settings, f.servers, msg::kSettingsFileLabel, msg::kServerPoolLabel)) {
    join(f.errors, std::move(clause));
  }
  return f;
}

// Migrated settings are written back at once, unless the journal could not
// be replayed or the file is blocked. Only a record read from the file is
// written back: defaults in place of a missing file change nothing the user
// chose.
void persist_migrated_settings(TovraAppState& state, LoadedFiles& f, const Status& recovery) {
  const bool weak_lan_password = f.settings.allow_lan && !is_long_enough_lan_password(f.settings.socks_password);
  const bool migrated = migrate_settings(f.settings);
  if (weak_lan_password && !f.settings.allow_lan) f.notices.emplace_back(msg::kLanSharingStoppedWeakPassword);
  if (!migrated || !recovery || f.blocked.settings || f.new_settings) return;
  auto text = serialize_settings(f.settings);
  Status written = text ? platform::write_file_atomically(state.paths.settings_file, *text) : Status(fail(text.error()));
  if (written) {
    f.settings_text = std::move(*text);
    log(state, msg::settings_normalized(f.settings.routing_profile, f.settings.xudp_action));
  } else {
    join(f.errors, msg::migration_not_persisted(written.error().message));
  }
}

// Each file read that holds what a write of its record would give now (but
// for protected values, sealed anew by every write) counts as written by
// this run: the first write leaves it alone while its record stays the same,
// and servers.json's protected values are taken over from it. A file in an
// older form is written at the first write as before.
WrittenStateFiles files_as_read(const LoadedFiles& f) {
  WrittenStateFiles written;
  if (f.settings_text) {
    if (Result<std::string> again = serialize_settings(f.settings);
        again && same_but_for_protected_values(*again, *f.settings_text)) {
      written.settings = {f.settings, platform::sha256(*f.settings_text)};
    }
  }
  if (f.servers_text) {
    if (std::optional<SealedRawLayout> layout = layout_of_current_servers_file(*f.servers_text, f.servers)) {
      written.servers = {ServerList(f.servers), platform::sha256(*f.servers_text)};
      written.servers_layout = std::make_shared<const SealedRawLayout>(std::move(*layout));
    }
  }
  if (f.subscription_text && serialize_subscription_meta(f.subscription) == *f.subscription_text) {
    written.subscription = {f.subscription, platform::sha256(*f.subscription_text)};
  }
  return written;
}

// Stored links are parsed again (an importer fix reaches old lists) and
// blank countries are guessed; latencies do not survive a restart.
std::vector<TovraServer> servers_for_this_run(std::vector<TovraServer> servers) {
  servers = servers::normalize_loaded_servers(std::move(servers));
  // The list grew by doubling while it was read and is kept for as long as
  // it stays installed: up to half of its records' room would stay unused.
  servers.shrink_to_fit();
  for (TovraServer& s : servers) {
    s.ping.reset();
    s.available = true;
  }
  return servers;
}

// The saved selection when it names a server, else the first server.
std::optional<std::string> selection_at_start(const std::vector<TovraServer>& servers, const TovraSettings& settings) {
  const std::string_view wanted = text::trim(settings.selected_server_id);
  if (const TovraServer* server = wanted.empty() ? nullptr : find_server(servers, wanted)) return server->id;
  if (!servers.empty()) return servers.front().id;
  return std::nullopt;
}

}  // namespace

StartupLoadReport load_state_at_start(TovraAppState& state, const RestoreWindowsProxy& restore_windows_proxy,
                                      bool tunnel_possible) {
  StartupLoadReport report;
  const Status recovery = recover_journal(state, report);
  remove_left_overs(state);
  const Status proxy = runtime::recover_proxy_lease(state, restore_windows_proxy);
  LoadedFiles files = load_state_files(state.paths, tunnel_possible);
  persist_migrated_settings(state, files, recovery);
  log(state, msg::startup_loaded(std::to_string(files.servers.size()),
                                 !text::trim(files.settings.subscription_url).empty(), files.subscription.title));

  WrittenStateFiles written = files_as_read(files);
  std::vector<TovraServer> servers = servers_for_this_run(std::move(files.servers));
  if (!servers.empty()) files.settings.welcome_seen = true;
  std::optional<std::string> selected = selection_at_start(servers, files.settings);

  Status startup = recovery;
  join(startup, proxy);
  join(startup, files.errors);
  const bool may_reconnect = startup.has_value();
  // The first snapshot replaces such a file; the user learns why the
  // device identifier changed.
  if (std::optional<std::string> reason = unusable_hwid_reason(state.paths.hwid_file)) {
    join(startup, msg::hwid_replaced(*reason));
  }
  for (std::string& notice : files.notices) join(startup, std::move(notice));

  state.data.with([&](AppStateData& d) {
    d = initial_runtime_state();
    // A lease file that could not be put back: the next connect tries it again.
    d.proxy_lease_left_over = !proxy;
    d.wants_connection = selected.has_value() && files.settings.auto_reconnect && may_reconnect;
    d.settings = std::move(files.settings);
    d.servers = std::move(servers);
    // A list this run did not change is the record of the file, held once.
    // The installed list is the one kept: its records carry what the load
    // derived (each link's parse, a provider server's fingerprint), which
    // the file's copy, equal as records, does not.
    if (written.servers.record && *written.servers.record == d.servers) written.servers.record = d.servers;
    d.written_files = std::move(written);
    d.subscription = std::move(files.subscription);
    d.selected_server_id = std::move(selected);
    if (!startup) d.last_error = startup.error().message;
    d.overwrite_blocked = files.blocked;
    d.blocked_warnings = std::move(files.warnings);
  });
  return report;
}

}  // namespace tovra::shell
