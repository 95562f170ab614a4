#include "platform/system_proxy.h"

#include "common/text/utf16.h"
#include "platform/messages.h"

namespace tovra::platform {

namespace {

constexpr std::uint32_t kRegSz = 1;
constexpr std::uint32_t kRegDword = 4;

RawProxyValue raw_dword(std::uint32_t n) {
  std::string data(4, '\0');
  for (int i = 0; i < 4; ++i) data[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return {kRegDword, std::move(data)};
}

// UTF-16LE with its terminating NUL, as REG_SZ data is.
RawProxyValue raw_sz(std::string_view text_value) {
  std::string data;
  for (const char16_t unit : text::utf8_to_utf16(text_value).value_or(u"")) {
    data += static_cast<char>(unit & 0xff);
    data += static_cast<char>(unit >> 8);
  }
  data.append(2, '\0');
  return {kRegSz, std::move(data)};
}

// This store holds numbers and texts only.
Result<RegistryValue> from_raw(const RawProxyValue& raw) {
  if (raw.type == kRegDword && raw.data.size() == 4) {
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= std::uint32_t{static_cast<unsigned char>(raw.data[i])} << (8 * i);
    return RegistryValue(n);
  }
  if (raw.type == kRegSz && raw.data.size() % 2 == 0) {
    std::u16string units;
    for (std::size_t i = 0; i + 1 < raw.data.size(); i += 2) {
      const auto unit = static_cast<char16_t>(static_cast<unsigned char>(raw.data[i]) |
                                              (static_cast<unsigned char>(raw.data[i + 1]) << 8));
      if (unit == 0) break;
      units += unit;
    }
    return RegistryValue(text::utf16_to_utf8(units));
  }
  return fail(msg::registry_type_not_stored(raw.type));
}

class RegistrySystemProxy final : public SystemProxy {
 public:
  explicit RegistrySystemProxy(RegistryStore& registry) : registry_(registry) {}

  // This store holds no binary values: ConnectionSettings is never set here.
  Result<std::optional<ProxyValue>> read(ProxySetting setting) override {
    if (setting == ProxySetting::ConnectionSettings) return std::nullopt;
    TOVRA_ASSIGN(auto value, registry_.read(kInternetSettingsKey, proxy_setting_name(setting)));
    if (!value) return std::nullopt;
    const bool number = std::holds_alternative<std::uint32_t>(*value);
    if (number == (setting == ProxySetting::Enable)) {
      if (number) return ProxyValue(std::get<std::uint32_t>(*value));
      return ProxyValue(std::move(std::get<std::string>(*value)));
    }
    // The other type, in the registry's own form.
    if (number) return ProxyValue(to_raw_proxy_value(std::get<std::uint32_t>(*value)));
    return ProxyValue(to_raw_proxy_value(std::get<std::string>(*value)));
  }
  Status write(ProxySetting setting, const ProxyValue& value) override {
    if (setting == ProxySetting::ConnectionSettings) return ok();
    RegistryValue stored;
    if (const auto* raw = std::get_if<RawProxyValue>(&value)) {
      TOVRA_ASSIGN(stored, from_raw(*raw));
    } else if (const auto* number = std::get_if<std::uint32_t>(&value)) {
      stored = *number;
    } else {
      stored = std::get<std::string>(value);
    }
    return registry_.write(kInternetSettingsKey, proxy_setting_name(setting), stored);
  }
  Status remove(ProxySetting setting) override {
    if (setting == ProxySetting::ConnectionSettings) return ok();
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
    case ProxySetting::AutoConfigUrl:
      return "AutoConfigURL";
    case ProxySetting::ConnectionSettings:
      return "DefaultConnectionSettings";
  }
  return {};
}

std::optional<std::string> without_auto_detect(std::string_view connection_settings) {
  if (connection_settings.size() < 12) return std::nullopt;
  const auto word_at = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<unsigned char>(connection_settings[at + i])} << (8 * i);
    return v;
  };
  const std::uint32_t flags = word_at(8);
  if ((flags & kAutoDetectFlag) == 0) return std::nullopt;
  std::string out(connection_settings);
  const auto put_word = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put_word(4, word_at(4) + 1);
  put_word(8, flags & ~kAutoDetectFlag);
  return out;
}

RawProxyValue to_raw_proxy_value(const ProxyValue& value) {
  if (const auto* number = std::get_if<std::uint32_t>(&value)) return raw_dword(*number);
  if (const auto* text_value = std::get_if<std::string>(&value)) return raw_sz(*text_value);
  return std::get<RawProxyValue>(value);
}

std::unique_ptr<SystemProxy> make_registry_system_proxy(RegistryStore& registry) {
  return std::make_unique<RegistrySystemProxy>(registry);
}

}  // namespace tovra::platform
