#include "desktop/shell/backup.h"

#include <mutex>
#include <string_view>
#include <unordered_set>

#include "common/json/reader.h"
#include "common/text/path_text.h"
#include "common/text/text.h"
#include "desktop/log/app_log.h"
#include "desktop/servers/config_import.h"
#include "desktop/servers/server_identity.h"
#include "desktop/shell/messages.h"
#include "desktop/shell/startup_load.h"
#include "desktop/state/records/settings_migration.h"
#include "desktop/state/records/messages.h"
#include "desktop/state/records/settings_validation.h"
#include "desktop/state/store/connection_settings.h"
#include "desktop/state/store/durable.h"
#include "desktop/state/store/operation_guard.h"
#include "desktop/state/store/staged_commit.h"
#include "desktop/subscriptions/subscription_apply.h"

namespace tovra::shell {

using namespace state;
namespace {

json::Value server_to_value(const TovraServer& s) {
  json::Object o;
  o.set("id", s.id);
  o.set("order", json::Value(s.order));
  o.set("name", s.name);
  o.set("protocol", s.protocol);
  o.set("address", s.address);
  o.set("port", json::Value(static_cast<std::uint64_t>(s.port)));
  o.set("tag", s.tag);
  o.set("country_code", s.country_code);
  o.set("flag", s.flag);
  o.set("ping", s.ping ? json::Value(*s.ping) : json::Value(nullptr));
  o.set("available", s.available);
  write_raw_field(o, s);
  // A provider document's routing is kept once, with the document.
  const bool document_routing =
      s.document && s.provider_route == s.document->route && s.provider_rule_set == s.document->rule_set;
  o.set("provider_route", document_routing ? json::Value(nullptr) : s.provider_route.parse());
  o.set("provider_rule_set", document_routing ? json::Value(nullptr) : s.provider_rule_set.parse());
  return json::Value(std::move(o));
}

bool blank(std::string_view s) { return text::trim(s).empty(); }

// An export made while device.hwid could not be written carries the
// snapshot's placeholder: no identifier, so the current one stays.
bool is_hwid_placeholder(std::string_view hwid) { return text::trim(hwid) == kUnknownHwid; }

// The device-identifier loader replaces an identifier of 15 bytes or fewer
// after trimming by a new one, so restoring such a value would silently give
// the device another identity. Refused here instead.
Status check_restorable_hwid(const std::string& hwid) {
  if (!text::is_valid_utf8(hwid) || text::trim(hwid).size() <= 15) {
    return fail(std::string(msg::kBackupHwidInvalid));
  }
  return ok();
}

// The protected values of the document that could not be unprotected:
// kept as they stand, shown empty, and the user is told, as at start-up.
std::optional<std::string> kept_values_notice(const TovraSettings& settings, const std::vector<TovraServer>& servers) {
  std::optional<std::string> notice;
  for (std::string& clause : kept_value_clauses(settings, servers, msg::kBackupLabel, msg::kBackupLabel)) {
    notice = notice ? *notice + "; " + clause : std::move(clause);
  }
  return notice;
}

// The first state file the backup holds (settings, servers, subscription)
// that could not be read at start-up: none when all were read. A block is
// only ever lifted, by a write that replaced the file, so a state found
// unblocked here stays so for the snapshot taken next.
const std::filesystem::path* blocked_backup_file(const TovraAppState& state) {
  const OverwriteBlocks blocked = state.data.with([](const AppStateData& d) { return d.overwrite_blocked; });
  if (blocked.settings) return &state.paths.settings_file;
  if (blocked.servers) return &state.paths.servers_file;
  if (blocked.subscription) return &state.paths.subscription_file;
  return nullptr;
}

}  // namespace

json::Value backup_document(const AppSnapshot& snapshot, std::string created_at) {
  json::Array servers;
  servers.reserve(snapshot.servers.size());
  for (const TovraServer& s : snapshot.servers) servers.push_back(server_to_value(s));
  json::Object doc;
  doc.set("kind", kBackupKind);
  doc.set("version", snapshot.version);
  doc.set("created_at", std::move(created_at));
  doc.set("settings", settings_backup_value(snapshot.settings));
  doc.set("servers", json::Value(std::move(servers)));
  // Each provider document once, for every server that refers to it.
  json::Value documents = provider_documents_value(snapshot.servers.to_vector());
  if (!documents.as_object().empty()) doc.set("provider_documents", std::move(documents));
  doc.set("subscription", subscription_meta_to_value(snapshot.subscription));
  doc.set("hwid", snapshot.hwid);
  return json::Value(std::move(doc));
}

Status validate_backup_servers(const std::vector<TovraServer>& servers) {
  if (servers.size() > kMaxBackupServers) return fail(std::string(msg::kBackupTooManyServers));
  std::unordered_set<std::string_view> ids;
  ids.reserve(servers.size());
  for (const TovraServer& s : servers) {
    // Ids are compared as stored: "a" and "a " are two servers.
    if (blank(s.id) || !ids.insert(s.id).second || blank(s.protocol) || blank(s.address) || s.port == 0 ||
        !(s.raw.is_object() || (s.raw.is_null() && s.kept_raw))) {
      return fail(std::string(msg::kBackupInvalidServer));
    }
  }
  return ok();
}

Status validate_backup_subscription(const SubscriptionMeta& meta) {
  for (const std::string* t : {&meta.title, &meta.profile_title, &meta.announce, &meta.premium_features}) {
    if (t->size() > kMaxBackupMetadataText || t->find('\0') != std::string::npos) {
      return fail(std::string(msg::kBackupSubscriptionInvalid));
    }
  }
  const std::pair<const std::string*, std::string_view> links[] = {
      {&meta.web_page_url, state::msg::kWebPageLinkLabel},
      {&meta.support_url, state::msg::kSupportLinkLabel},
      {&meta.announce_url, state::msg::kAnnouncementLinkLabel},
  };
  for (const auto& [link, label] : links) {
    const std::string_view trimmed = text::trim(*link);
    if (trimmed.empty()) continue;
    TOVRA_TRY(validate_provider_link(trimmed, label));
  }
  return ok();
}

Result<RestoredBackup> read_backup_document(std::string_view text) {
  TOVRA_ASSIGN(const json::Value doc, json::parse(text));
  RestoredBackup restored;

  const json::Value* settings = doc.get("settings");
  if (settings == nullptr) return fail(std::string(msg::kBackupSettingsMissing));
  TOVRA_ASSIGN(restored.settings, read_settings_value(*settings));
  read_backup_secrets(restored.settings);
  normalize_settings(restored.settings);

  const json::Value* servers = doc.get("servers");
  if (servers == nullptr) return fail(std::string(msg::kBackupServersMissing));
  // A backup of earlier versions holds each document in every server of it.
  TOVRA_ASSIGN(restored.servers, read_backup_server_value(*servers, doc.get("provider_documents")));

  const json::Value* subscription = doc.get("subscription");
  TOVRA_ASSIGN(restored.subscription,
               read_subscription_meta_value(subscription ? *subscription : json::Value(json::Object{})));

  // Exactly as a list loaded from servers.json: re-derived from the stored
  // links, blank countries filled in.
  restored.servers = servers::normalize_loaded_servers(std::move(restored.servers));
  TOVRA_TRY(validate_backup_servers(restored.servers));
  // A backup is outside input like any import: the servers an import leaves
  // out (placeholders, this machine's own addresses) stay out here too.
  std::erase_if(restored.servers, [](const TovraServer& s) { return !servers::is_importable_server(s); });
  TOVRA_TRY(validate_backup_subscription(restored.subscription));

  if (const std::string* hwid = doc.get_string("hwid"); hwid != nullptr && !is_hwid_placeholder(*hwid)) {
    TOVRA_TRY(check_restorable_hwid(*hwid));
    restored.hwid = *hwid;
  }
  return restored;
}

Result<std::string> export_backup(AppHandle& app, TovraAppState& state) {
  if (const std::filesystem::path* blocked = blocked_backup_file(state)) {
    return fail(msg::backup_refused_blocked(text::shown_path(blocked->filename())));
  }
  const AppSnapshot snapshot = build_snapshot(app, state);
  const std::string text = json::to_indented(backup_document(snapshot, log::format_log_timestamp()));
  // Atomic, so a crash or a full disk never leaves a cut-off backup in place
  // of the previous one.
  const std::filesystem::path path = state.paths.logs_dir / kBackupFileName;
  TOVRA_TRY(write_export_file(path, text));
  return text::path_text(path);
}

Result<AppSnapshot> restore_backup_from_json(AppHandle& app, TovraAppState& state, const std::string& text) {
  // Every check that needs no state runs before the lock, so a malformed
  // document never waits for a running operation.
  TOVRA_ASSIGN(RestoredBackup restored, read_backup_document(text));
  const std::optional<std::string> notice = kept_values_notice(restored.settings, restored.servers);

  TOVRA_ASSIGN(const sync::FifoGuard operation, begin_operation(state));

  StateCheckpoint staged;
  std::optional<std::string> keep_server_id;
  bool restart = false;
  state.data.with([&](AppStateData& data) {
    // A subscription answer still downloading belongs to what is replaced.
    subscriptions::begin_subscription_load(data, true);
    const TovraServer* previous_selected = find_server(data.servers, data.selected_server_id);
    const TovraServer* previous_active = find_server(data.servers, data.active_server_id);

    std::optional<std::string> selected =
        servers::find_replacement_server_id(previous_selected, data.selected_server_id, restored.servers);
    if (!selected && !restored.servers.empty()) selected = restored.servers.front().id;

    if (data.runtime_up()) {
      keep_server_id = servers::find_replacement_server_id(previous_active, data.active_server_id, restored.servers);
      if (!keep_server_id) keep_server_id = selected;
      // With no server to keep, the commit tears the connection down.
      if (keep_server_id) {
        restart = servers::servers_differ(previous_active, find_server(restored.servers, keep_server_id)) ||
                  connection_settings_changed(data, restored.settings);
      }
    }

    staged = checkpoint_state(data);
    staged.settings = std::move(restored.settings);
    staged.servers = std::move(restored.servers);
    staged.subscription = std::move(restored.subscription);
    staged.selected_server_id = std::move(selected);
    if (staged.servers.empty()) staged.wants_connection = false;
  });
  // A restore replaces every record on the user's behalf, even one equal to the live value.
  TOVRA_ASSIGN(AppSnapshot snapshot,
               commit_staged_state(app, state, staged, keep_server_id, restart, restored.hwid,
                                   UserReplacement{.settings = true, .servers = true, .subscription = true}));
  if (!notice) return snapshot;
  // The commit may have said where it kept files unreadable at start-up:
  // that stays, on its own line.
  state.data.with([&](AppStateData& d) { d.last_error = d.last_error ? *notice + "\n" + *d.last_error : *notice; });
  return build_snapshot(app, state);
}

}  // namespace tovra::shell
