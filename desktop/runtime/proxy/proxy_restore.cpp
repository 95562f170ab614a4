#include "desktop/runtime/proxy/proxy_restore.h"

#include <optional>
#include <string>
#include <system_error>

#include "common/text/path_text.h"
#include "desktop/runtime/messages.h"
#include "platform/platform.h"

namespace tovra::runtime {

namespace {

using platform::ProxySetting;
using platform::ProxyValue;

// The saved value of `setting`: its field, else the value of another type
// kept in its place; none when it was not set.
std::optional<ProxyValue> saved_value(const state::WindowsProxyState& original, ProxySetting setting) {
  switch (setting) {
    case ProxySetting::Enable:
      if (original.enabled) return ProxyValue(*original.enabled);
      break;
    case ProxySetting::Server:
      if (original.server) return ProxyValue(*original.server);
      break;
    case ProxySetting::Override:
      if (original.bypass) return ProxyValue(*original.bypass);
      break;
    case ProxySetting::AutoConfigUrl:
      if (original.auto_config_url) return ProxyValue(*original.auto_config_url);
      break;
  }
  const std::string_view name = platform::proxy_setting_name(setting);
  for (const state::SavedRegistryValue& other : original.other_types) {
    if (other.name == name) return ProxyValue(platform::RawProxyValue{other.type, other.data});
  }
  return std::nullopt;
}

}  // namespace

Status restore_windows_proxy(platform::SystemProxy& proxy, const state::WindowsProxyState& original,
                             const std::filesystem::path& lease_file) {
  Error errors;
  auto collect = [&](Status done) {
    if (!done) errors.append(done.error().message);
  };
  auto put = [&](ProxySetting setting) {
    const std::optional<ProxyValue> value = saved_value(original, setting);
    collect(value ? proxy.write(setting, *value) : proxy.remove(setting));
  };
  put(ProxySetting::Server);
  put(ProxySetting::Enable);
  put(ProxySetting::Override);
  // Only leases that saved it cleared it.
  if (original.auto_config_saved) put(ProxySetting::AutoConfigUrl);
  if (original.desktop_settings) collect(proxy.restore_desktop_settings(*original.desktop_settings));
  // Announced even after a failed step: programs should see what is there.
  collect(proxy.announce_change());
  if (!errors.message.empty()) return fail(std::move(errors));

  std::error_code ec;
  std::filesystem::remove(lease_file, ec);
  if (ec) {
    return fail(msg::proxy_lease_not_removed(text::shown_path(lease_file), platform::os_error_text(ec.value())));
  }
  return ok();
}

}  // namespace tovra::runtime
