#pragma once
// The per-user system proxy as the named values WinINet keeps (ProxyEnable,
// ProxyServer, ProxyOverride, AutoConfigURL) and the announcement that tells
// running programs to read them again; on Linux the same values over the
// desktop's proxy settings.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"
#include "platform/registry.h"

namespace tovra::platform {

// ConnectionSettings is WinINet's "DefaultConnectionSettings", a binary
// value under the Connections subkey whose flags hold "automatically detect
// settings" (a WPAD lookup on the local network). Where the system has no
// such value (the desktop's settings on Linux, the registry stand-in) it
// reads as not set and writing or removing it does nothing.
enum class ProxySetting { Enable, Server, Override, AutoConfigUrl, ConnectionSettings };

// "ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL" or
// "DefaultConnectionSettings".
std::string_view proxy_setting_name(ProxySetting setting);

// The subkey of kInternetSettingsKey that holds ConnectionSettings.
inline constexpr std::string_view kConnectionsSubkey = "Connections";

// DefaultConnectionSettings: a version, a change counter and the flags,
// each 4 bytes little-endian, then the rest. The flag that asks for
// automatic detection.
inline constexpr std::uint32_t kAutoDetectFlag = 0x08;
// The value with automatic detection off and its counter moved on (so
// WinINet reads it again), or none when the value is too short to hold the
// flags or detection is off already.
std::optional<std::string> without_auto_detect(std::string_view connection_settings);

// A value stored with another type than its setting's (a text ProxyEnable,
// a binary ProxyServer): the registry type number and the bytes as stored.
struct RawProxyValue {
  std::uint32_t type = 0;
  std::string data;
  bool operator==(const RawProxyValue&) const = default;
};
// ProxyEnable reads as a number, the others as text, when stored so;
// anything else reads as RawProxyValue and writes back unchanged.
using ProxyValue = std::variant<std::uint32_t, std::string, RawProxyValue>;

// A value in the registry's own form: a number as a 4-byte REG_DWORD, a text
// as REG_SZ (UTF-16LE with its terminating NUL), a raw value as it is.
RawProxyValue to_raw_proxy_value(const ProxyValue& value);

class SystemProxy {
 public:
  virtual ~SystemProxy() = default;

  // The value, or absent when it is not set.
  virtual Result<std::optional<ProxyValue>> read(ProxySetting setting) = 0;
  virtual Status write(ProxySetting setting, const ProxyValue& value) = 0;
  // Removing a value that is not set is not an error.
  virtual Status remove(ProxySetting setting) = 0;
  // Tells the programs that read the values that they changed.
  virtual Status announce_change() = 0;

  // Where the system keeps more than the values say (the desktop's own
  // settings), that state as one opaque text, so a restore can put it back
  // exactly; none where the values are the whole story.
  virtual Result<std::optional<std::string>> save_desktop_settings() { return std::nullopt; }
  virtual Status restore_desktop_settings(std::string_view /*saved*/) { return ok(); }
};

// The current user's system proxy: on Windows the Internet Settings values
// themselves, of any registry type, announced through WinINet; on Linux the
// desktop's own proxy settings through GSettings (see
// posix/gsettings_system_proxy.h), failing every call with a clear error
// where those settings are not installed. `registry` is not used by either.
std::unique_ptr<SystemProxy> make_system_proxy(RegistryStore& registry);

// Windows only: the Internet Settings values themselves, as
// make_system_proxy gives them, with `announce` in place of WinINet's
// announcement (a stand-in for tests, where Wine's fails).
std::unique_ptr<SystemProxy> make_windows_system_proxy(std::function<Status()> announce);

// The values under kInternetSettingsKey of `registry`; nothing to announce.
// For tests of the lease over registry values on any OS. `registry` must
// outlive the result.
std::unique_ptr<SystemProxy> make_registry_system_proxy(RegistryStore& registry);

}  // namespace tovra::platform
