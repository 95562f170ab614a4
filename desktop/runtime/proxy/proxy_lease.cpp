#include "desktop/runtime/proxy/proxy_lease.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "common/text/path_text.h"
#include "desktop/log/app_log.h"
#include "desktop/runtime/messages.h"
#include "desktop/runtime/proxy/proxy_restore.h"
#include "desktop/state/store/durable.h"
#include "platform/pending_file.h"
#include "platform/platform.h"

namespace tovra::runtime {

namespace fs = std::filesystem;
using platform::ProxySetting;
using platform::ProxyValue;

namespace {

std::unexpected<Error> lease_exists(const fs::path& lease_file) {
  return fail(msg::proxy_lease_exists(text::shown_path(lease_file)));
}

bool lease_file_exists(const fs::path& lease_file) {
  std::error_code ec;
  // A file that cannot be looked at counts as there: never lose a lease.
  return fs::exists(lease_file, ec) || ec;
}

// Puts one read value into its field, or among the values of another type.
void keep(state::WindowsProxyState& saved, ProxySetting setting, std::optional<ProxyValue> value) {
  if (!value) return;
  if (setting == ProxySetting::ConnectionSettings) {
    // Kept as type and bytes whatever it holds: it goes back exactly.
    platform::RawProxyValue raw = platform::to_raw_proxy_value(*value);
    saved.other_types.push_back({std::string(platform::proxy_setting_name(setting)), raw.type, std::move(raw.data)});
    return;
  }
  auto* number = std::get_if<std::uint32_t>(&*value);
  auto* text_value = std::get_if<std::string>(&*value);
  if (setting == ProxySetting::Enable && number) {
    saved.enabled = *number;
    return;
  }
  if (setting != ProxySetting::Enable && text_value) {
    std::optional<std::string>& field = setting == ProxySetting::Server     ? saved.server
                                        : setting == ProxySetting::Override ? saved.bypass
                                                                            : saved.auto_config_url;
    field = std::move(*text_value);
    return;
  }
  // Any other type is put back as it is, never deleted.
  platform::RawProxyValue raw = platform::to_raw_proxy_value(*value);
  saved.other_types.push_back({std::string(platform::proxy_setting_name(setting)), raw.type, std::move(raw.data)});
}

Result<state::WindowsProxyState> read_current(platform::SystemProxy& proxy) {
  state::WindowsProxyState saved;
  for (const ProxySetting setting : {ProxySetting::Enable, ProxySetting::Server, ProxySetting::Override,
                                     ProxySetting::AutoConfigUrl, ProxySetting::ConnectionSettings}) {
    TOVRA_ASSIGN(auto value, proxy.read(setting));
    keep(saved, setting, std::move(value));
  }
  saved.auto_config_saved = true;
  TOVRA_ASSIGN(saved.desktop_settings, proxy.save_desktop_settings());
  return saved;
}

Status write_lease(const fs::path& lease_file, const state::WindowsProxyState& saved) {
  if (!lease_file.has_filename() || lease_file.parent_path().empty()) {
    return fail(std::string(msg::kProxyLeaseNoParent));
  }
  return platform::write_file_atomically(lease_file, state::serialize_windows_proxy_lease({1, saved}));
}

// The saved DefaultConnectionSettings, when it was saved as binary data.
const state::SavedRegistryValue* saved_connection_settings(const state::WindowsProxyState& saved) {
  constexpr std::uint32_t kRegBinary = 3;
  for (const state::SavedRegistryValue& value : saved.other_types)
    if (value.name == platform::proxy_setting_name(ProxySetting::ConnectionSettings) && value.type == kRegBinary)
      return &value;
  return nullptr;
}

Status point_proxy_at(platform::SystemProxy& proxy, const state::WindowsProxyState& saved, std::uint16_t port,
                      bool bypass_lan) {
  TOVRA_TRY(proxy.write(ProxySetting::Server, "127.0.0.1:" + std::to_string(std::max<std::uint16_t>(port, 1024))));
  TOVRA_TRY(proxy.write(ProxySetting::Override, windows_proxy_bypass_list(bypass_lan)));
  // Before the proxy is enabled: a PAC script would take precedence over it,
  // and so would one that automatic detection (WPAD) finds on the network.
  TOVRA_TRY(proxy.remove(ProxySetting::AutoConfigUrl));
  if (const state::SavedRegistryValue* settings = saved_connection_settings(saved)) {
    if (std::optional<std::string> cleared = platform::without_auto_detect(settings->data)) {
      TOVRA_TRY(proxy.write(ProxySetting::ConnectionSettings, platform::RawProxyValue{settings->type, std::move(*cleared)}));
    }
  }
  TOVRA_TRY(proxy.write(ProxySetting::Enable, std::uint32_t{1}));
  return proxy.announce_change();
}

}  // namespace

std::string windows_proxy_bypass_list(bool bypass_lan) {
  std::string list = "<local>;<-loopback>;localhost;127.*;169.254.*;*.local";
  if (bypass_lan) {
    list += ";10.*";
    for (int second = 16; second <= 31; ++second) list += ";172." + std::to_string(second) + ".*";
    list += ";192.168.*";
  }
  return list;
}

Result<state::WindowsProxyState> set_windows_proxy_with_lease(platform::SystemProxy& proxy, std::uint16_t proxy_port,
                                                              bool bypass_lan, const fs::path& lease_file) {
  TOVRA_ASSIGN(PendingProxyLease lease, PendingProxyLease::take(proxy, lease_file));
  return std::move(lease).point(proxy, proxy_port, bypass_lan);
}

Result<PendingProxyLease> PendingProxyLease::take(platform::SystemProxy& proxy, const fs::path& lease_file) {
  if (lease_file_exists(lease_file)) return lease_exists(lease_file);
  TOVRA_ASSIGN(state::WindowsProxyState saved, read_current(proxy));
  if (lease_file_exists(lease_file)) return lease_exists(lease_file);
  TOVRA_TRY(write_lease(lease_file, saved));
  return PendingProxyLease(lease_file, std::move(saved));
}

Result<state::WindowsProxyState> PendingProxyLease::point(platform::SystemProxy& proxy, std::uint16_t proxy_port,
                                                          bool bypass_lan) && {
  // From here the file is the rollback's (or the teardown's) to remove.
  pending_ = false;
  Status changed = point_proxy_at(proxy, saved_, proxy_port, bypass_lan);
  if (changed) return saved_;
  Error error = std::move(changed.error());
  if (Status rolled_back = restore_windows_proxy(proxy, saved_, file_); !rolled_back) {
    error.message += msg::proxy_rollback_failed(rolled_back.error().message);
  }
  return fail(std::move(error));
}

PendingProxyLease::PendingProxyLease(PendingProxyLease&& other) noexcept
    : file_(std::move(other.file_)), saved_(std::move(other.saved_)), pending_(std::exchange(other.pending_, false)) {}

PendingProxyLease::~PendingProxyLease() {
  if (!pending_) return;
  std::error_code ec;
  fs::remove(file_, ec);
}

Status recover_proxy_lease(const state::TovraAppState& state, const RestoreWindowsProxy& restore) {
  const fs::path& lease = state.paths.proxy_lease_file;
  std::error_code ec;
  const bool there = fs::exists(fs::symlink_status(lease, ec));
  if (ec ? ec == std::errc::no_such_file_or_directory : !there) return ok();
  const std::string path_text = text::shown_path(lease);
  std::string failure;
  auto content = state::read_state_file(lease);
  if (!content) {
    failure = msg::proxy_lease_unreadable(path_text, content.error().message);
  } else if (auto journal = state::parse_windows_proxy_lease_json(*content); !journal) {
    failure = msg::proxy_lease_invalid(path_text, journal.error().message);
  } else if (journal->version != 1) {
    failure = msg::proxy_lease_version(std::to_string(journal->version), path_text);
  } else if (auto restored = restore(journal->original, lease); !restored) {
    failure = restored.error().message;
  } else {
    log::append_log_line(state.paths.logs_dir, msg::proxy_restored_from_lease());
    return ok();
  }
  std::string line = msg::proxy_recovery_failed(failure);
  log::append_log_line(state.paths.logs_dir, line);
  return fail(std::move(line));
}

Status ensure_proxy_lease_cleared(state::TovraAppState& state, platform::SystemProxy& proxy) {
  enum class Found { Clear, Held, LeftOver };
  const Found found = state.data.with([&](state::AppStateData& data) {
    // The file is looked at under the lock, so no teardown slips in between.
    if (!data.proxy_lease && !lease_file_exists(state.paths.proxy_lease_file)) {
      data.proxy_lease_left_over = false;
      return Found::Clear;
    }
    return !data.proxy_lease && data.proxy_lease_left_over ? Found::LeftOver : Found::Held;
  });
  if (found == Found::Clear) return ok();
  Error refused{std::string(msg::kProxyNotRestored)};
  if (found == Found::Held) return fail(std::move(refused));

  // Not under the data lock: the restore writes the system proxy and removes
  // a file. The caller holds the operation lock, so no start sets a lease
  // meanwhile, and a left-over file belongs to no teardown (no lease of this
  // run can be taken while it is there).
  const Status recovered = recover_proxy_lease(
      state, [&](const state::WindowsProxyState& original, const fs::path& lease_file) {
        return restore_windows_proxy(proxy, original, lease_file);
      });
  if (!recovered) return fail(std::move(refused.append(recovered.error().message)));
  state.data.with([](state::AppStateData& data) { data.proxy_lease_left_over = false; });
  return ok();
}

}  // namespace tovra::runtime
