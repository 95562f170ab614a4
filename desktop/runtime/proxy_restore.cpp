#include "desktop/runtime/proxy_restore.h"

#include <optional>
#include <string>
#include <system_error>

#include "desktop/runtime/messages.h"
#include "platform/platform.h"

namespace tovra::runtime {

Status restore_windows_proxy(platform::SystemProxy& proxy, const state::WindowsProxyState& original,
                             const std::filesystem::path& lease_file) {
  using platform::ProxySetting;
  using platform::RegistryValue;
  Error errors;
  auto put = [&](ProxySetting setting, const std::optional<RegistryValue>& value) {
    Status done = value ? proxy.write(setting, *value) : proxy.remove(setting);
    if (!done) errors.append(done.error().message);
  };
  put(ProxySetting::Server, original.server ? std::optional<RegistryValue>(*original.server) : std::nullopt);
  put(ProxySetting::Enable, original.enabled ? std::optional<RegistryValue>(*original.enabled) : std::nullopt);
  put(ProxySetting::Override, original.bypass ? std::optional<RegistryValue>(*original.bypass) : std::nullopt);
  if (!errors.message.empty()) return fail(std::move(errors));
  TOVRA_TRY(proxy.announce_change());

  std::error_code ec;
  std::filesystem::remove(lease_file, ec);
  if (ec) {
    return fail(msg::proxy_lease_not_removed(lease_file.string(), platform::os_error_text(ec.value())));
  }
  return ok();
}

}  // namespace tovra::runtime
