#pragma once
// The per-user system proxy as three named values (ProxyEnable, ProxyServer,
// ProxyOverride, as WinINet keeps them) and the announcement that tells
// running programs to read them again.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/registry.h"

namespace tovra::platform {

enum class ProxySetting { Enable, Server, Override };

// "ProxyEnable", "ProxyServer" or "ProxyOverride".
std::string_view proxy_setting_name(ProxySetting setting);

class SystemProxy {
 public:
  virtual ~SystemProxy() = default;

  // The value, or absent when it is not set.
  virtual Result<std::optional<RegistryValue>> read(ProxySetting setting) = 0;
  virtual Status write(ProxySetting setting, const RegistryValue& value) = 0;
  // Removing a value that is not set is not an error.
  virtual Status remove(ProxySetting setting) = 0;
  // Tells the programs that read the values that they changed.
  virtual Status announce_change() = 0;
};

// The values under kInternetSettingsKey of `registry`; nothing to announce.
// `registry` must outlive the result.
std::unique_ptr<SystemProxy> make_registry_system_proxy(RegistryStore& registry);

}  // namespace tovra::platform
