// The per-user proxy values under HKCU\...\Internet Settings, read and
// written with their registry types, and the WinINet announcement that makes
// running programs read them again.

#include <windows.h>
#include <wininet.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/messages.h"
#include "platform/registry.h"
#include "platform/system_proxy.h"
#include "platform/windows/wide.h"

namespace tovra::platform {
namespace {

constexpr REGSAM kRead = 0x20019;      // KEY_READ
constexpr REGSAM kSetValue = 0x0002;   // KEY_SET_VALUE

class Key {
 public:
  // The key that holds `setting`: Internet Settings, or its Connections
  // subkey for DefaultConnectionSettings (made when a write needs it).
  // Absent (no error) when reading a subkey that does not exist.
  static Result<std::optional<Key>> open(ProxySetting setting, bool write, bool create = false) {
    std::string path(kInternetSettingsKey);
    const bool subkey = setting == ProxySetting::ConnectionSettings;
    if (subkey) path += "\\" + std::string(kConnectionsSubkey);
    const std::wstring wide = *win::to_wide(path);
    HKEY key = nullptr;
    const REGSAM access = kRead | (write ? kSetValue : 0);
    const LSTATUS status =
        subkey && create ? ::RegCreateKeyExW(HKEY_CURRENT_USER, wide.c_str(), 0, nullptr, 0, access, nullptr, &key, nullptr)
                        : ::RegOpenKeyExW(HKEY_CURRENT_USER, wide.c_str(), 0, access, &key);
    if (status == ERROR_FILE_NOT_FOUND && subkey) return std::optional<Key>();
    if (status != ERROR_SUCCESS) {
      return fail(msg::proxy_key_failed(static_cast<long>(status)));
    }
    return std::optional<Key>(Key(key));
  }
  Key(Key&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  Key& operator=(Key&&) = delete;
  ~Key() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  HKEY get() const { return key_; }

 private:
  explicit Key(HKEY key) : key_(key) {}
  HKEY key_;
};

std::wstring wide_name(ProxySetting setting) { return *win::to_wide(proxy_setting_name(setting)); }

std::unexpected<Error> read_failed(LSTATUS status) {
  return fail(msg::proxy_read_failed(static_cast<long>(status)));
}

// REG_SZ data as text, when it is exactly what writing that text gives back
// (UTF-16 without stray units, one terminating NUL); else none.
std::optional<std::string> exact_text(const std::string& data) {
  if (data.size() < 2 || data.size() % 2 != 0) return std::nullopt;
  std::wstring units(data.size() / 2, L'\0');
  std::memcpy(units.data(), data.data(), data.size());
  if (units.back() != L'\0') return std::nullopt;
  units.pop_back();
  if (units.find(L'\0') != std::wstring::npos) return std::nullopt;
  std::string text_value = win::to_utf8(units);
  if (win::to_wide(text_value) != units) return std::nullopt;
  return text_value;
}

Status announce_through_wininet() {
  // Both are always asked: the refresh matters even when the first fails.
  const BOOL changed = ::InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
  const BOOL refreshed = ::InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
  if (!changed || !refreshed) return fail(std::string(msg::kProxyNotifyFailed));
  return ok();
}

class WindowsSystemProxy final : public SystemProxy {
 public:
  explicit WindowsSystemProxy(std::function<Status()> announce) : announce_(std::move(announce)) {}

  Result<std::optional<ProxyValue>> read(ProxySetting setting) override {
    TOVRA_ASSIGN(const std::optional<Key> opened, Key::open(setting, false));
    if (!opened) return std::nullopt;
    const Key& key = *opened;
    const std::wstring name = wide_name(setting);
    DWORD type = 0;
    DWORD size = 0;
    LSTATUS status = ::RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, nullptr, &size);
    if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) return read_failed(status);
    std::string data(size, '\0');
    status = ::RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
    if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (status != ERROR_SUCCESS) return read_failed(status);
    data.resize(size);

    if (setting == ProxySetting::Enable && type == REG_DWORD && data.size() == 4) {
      DWORD number = 0;
      std::memcpy(&number, data.data(), 4);
      return ProxyValue(static_cast<std::uint32_t>(number));
    }
    if (setting != ProxySetting::Enable && type == REG_SZ) {
      if (auto text_value = exact_text(data)) return ProxyValue(std::move(*text_value));
    }
    // Kept as stored, so that it goes back unchanged.
    return ProxyValue(RawProxyValue{static_cast<std::uint32_t>(type), std::move(data)});
  }

  Status write(ProxySetting setting, const ProxyValue& value) override {
    TOVRA_ASSIGN(const std::optional<Key> opened, Key::open(setting, true, true));
    const Key& key = *opened;
    const RawProxyValue raw = to_raw_proxy_value(value);
    const LSTATUS status = ::RegSetValueExW(key.get(), wide_name(setting).c_str(), 0, raw.type,
                                            reinterpret_cast<const BYTE*>(raw.data.data()),
                                            static_cast<DWORD>(raw.data.size()));
    if (status != ERROR_SUCCESS) {
      return fail(msg::proxy_write_failed(proxy_setting_name(setting), static_cast<long>(status)));
    }
    return ok();
  }

  Status remove(ProxySetting setting) override {
    TOVRA_ASSIGN(const std::optional<Key> opened, Key::open(setting, true));
    if (!opened) return ok();
    const Key& key = *opened;
    const LSTATUS status = ::RegDeleteValueW(key.get(), wide_name(setting).c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
      return fail(msg::proxy_delete_failed(proxy_setting_name(setting), static_cast<long>(status)));
    }
    return ok();
  }

  Status announce_change() override { return announce_(); }

 private:
  std::function<Status()> announce_;
};

}  // namespace

std::unique_ptr<SystemProxy> make_system_proxy(RegistryStore& /*registry*/) {
  return std::make_unique<WindowsSystemProxy>(announce_through_wininet);
}

std::unique_ptr<SystemProxy> make_windows_system_proxy(std::function<Status()> announce) {
  return std::make_unique<WindowsSystemProxy>(std::move(announce));
}

}  // namespace tovra::platform
