#include "desktop/state/store/app_state.h"

#include "desktop/state/store/durable.h"

namespace tovra::state {

AppPaths AppPaths::under(const std::filesystem::path& base) {
  AppPaths p;
  p.base_dir = base;
  p.core_dir = base / "core";
  p.logs_dir = base / "logs";
  p.config_dir = base / "config";
  p.settings_file = base / "settings.json";
  p.servers_file = base / "servers.json";
  p.subscription_file = base / "subscription.json";
  p.hwid_file = base / "device.hwid";
  p.history_file = base / "connection-history.json";
  p.routing_profile_file = base / "routing-profile.json";
  p.proxy_lease_file = base / "windows-proxy-lease.json";
  p.transaction_journal_file = base / "runtime-transaction.json";
  return p;
}

AppPaths AppPaths::with_elevated_files_in(const std::filesystem::path& folder) const {
  AppPaths p = *this;
  p.config_dir = folder / "config";
  p.elevated_files_dir = folder;
  return p;
}

AppStateData initial_runtime_state() { return AppStateData{}; }

std::uint64_t current_settings_version(AppStateData& data) {
  if (data.settings_version == 0 || data.settings != data.settings_of_version) {
    ++data.settings_version;
    data.settings_of_version = data.settings;
  }
  return data.settings_version;
}

Status refuse_blocked_write(const OverwriteBlocks& blocked, const OverwriteBlocks& written) {
  if (blocked.settings && written.settings) return fail(std::string(kSettingsFileBlocked));
  if (blocked.servers && written.servers) return fail(std::string(kServersFileBlocked));
  if (blocked.subscription && written.subscription) return fail(std::string(kSubscriptionFileBlocked));
  return ok();
}

std::optional<std::string> shown_last_error(const AppStateData& data) {
  std::optional<std::string> shown = data.last_error;
  const auto add = [&](bool blocked, const std::string& warning) {
    if (!blocked || warning.empty()) return;
    if (!shown) {
      shown = warning;
    } else if (shown->find(warning) == std::string::npos) {
      *shown += "; ";
      *shown += warning;
    }
  };
  add(data.overwrite_blocked.settings, data.blocked_warnings.settings);
  add(data.overwrite_blocked.servers, data.blocked_warnings.servers);
  add(data.overwrite_blocked.subscription, data.blocked_warnings.subscription);
  return shown;
}

std::uint64_t TovraAppState::now_ms() const { return unix_clock ? unix_clock() : now_unix_ms(); }

}  // namespace tovra::state
