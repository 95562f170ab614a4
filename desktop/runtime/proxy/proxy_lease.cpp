#include "desktop/runtime/proxy/proxy_lease.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "common/text/path_text.h"
#include "desktop/runtime/messages.h"
#include "desktop/runtime/proxy/proxy_restore.h"
#include "desktop/state/durable.h"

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
  for (const ProxySetting setting :
       {ProxySetting::Enable, ProxySetting::Server, ProxySetting::Override, ProxySetting::AutoConfigUrl}) {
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
  return state::write_file_atomically(lease_file, state::serialize_windows_proxy_lease({1, saved}));
}

Status point_proxy_at(platform::SystemProxy& proxy, std::uint16_t port, bool bypass_lan) {
  TOVRA_TRY(proxy.write(ProxySetting::Server, "127.0.0.1:" + std::to_string(std::max<std::uint16_t>(port, 1024))));
  TOVRA_TRY(proxy.write(ProxySetting::Override, windows_proxy_bypass_list(bypass_lan)));
  // Before the proxy is enabled: a PAC script would take precedence over it.
  TOVRA_TRY(proxy.remove(ProxySetting::AutoConfigUrl));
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
  if (lease_file_exists(lease_file)) return lease_exists(lease_file);
  TOVRA_ASSIGN(state::WindowsProxyState saved, read_current(proxy));
  if (lease_file_exists(lease_file)) return lease_exists(lease_file);
  TOVRA_TRY(write_lease(lease_file, saved));

  Status changed = point_proxy_at(proxy, proxy_port, bypass_lan);
  if (changed) return saved;
  Error error = std::move(changed.error());
  if (Status rolled_back = restore_windows_proxy(proxy, saved, lease_file); !rolled_back) {
    error.message += msg::proxy_rollback_failed(rolled_back.error().message);
  }
  return fail(std::move(error));
}

Status ensure_proxy_lease_cleared(state::TovraAppState& state) {
  const bool clear = state.data.with([&](const state::AppStateData& data) {
    // The file is looked at under the lock, so no teardown slips in between.
    return !data.proxy_lease && !lease_file_exists(state.paths.proxy_lease_file);
  });
  if (clear) return ok();
  return fail(msg::proxy_not_restored());
}

}  // namespace tovra::runtime
