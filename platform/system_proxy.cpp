#include "platform/system_proxy.h"

namespace tovra::platform {

namespace {

class RegistrySystemProxy final : public SystemProxy {
 public:
  explicit RegistrySystemProxy(RegistryStore& registry) : registry_(registry) {}

  Result<std::optional<RegistryValue>> read(ProxySetting setting) override {
    return registry_.read(kInternetSettingsKey, proxy_setting_name(setting));
  }
  Status write(ProxySetting setting, const RegistryValue& value) override {
    return registry_.write(kInternetSettingsKey, proxy_setting_name(setting), value);
  }
  Status remove(ProxySetting setting) override {
    return registry_.remove(kInternetSettingsKey, proxy_setting_name(setting));
  }
  Status announce_change() override { return ok(); }

 private:
  RegistryStore& registry_;
};

}  // namespace

std::string_view proxy_setting_name(ProxySetting setting) {
  switch (setting) {
    case ProxySetting::Enable:
      return "ProxyEnable";
    case ProxySetting::Server:
      return "ProxyServer";
    case ProxySetting::Override:
      return "ProxyOverride";
  }
  return {};
}

std::unique_ptr<SystemProxy> make_registry_system_proxy(RegistryStore& registry) {
  return std::make_unique<RegistrySystemProxy>(registry);
}

}  // namespace tovra::platform
