#pragma once
// The system proxy values a lease saved before it changed them, and the
// lease file that holds them until they are put back. (The lease itself is
// the runtime's: desktop/runtime/proxy/proxy_lease.h.)

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tovra::state {

// A proxy value that was stored with another registry type than the one
// its field holds (a text ProxyEnable, a binary ProxyServer, ...), kept as
// the system had it so the restore puts it back instead of deleting it.
struct SavedRegistryValue {
  std::string name;    // "ProxyEnable", "ProxyServer", ...
  std::uint32_t type = 0;  // the registry type number
  std::string data;    // its bytes as the registry holds them
  bool operator==(const SavedRegistryValue&) const = default;
};

struct WindowsProxyState {
  std::optional<std::uint32_t> enabled;
  std::optional<std::string> server;
  std::optional<std::string> bypass;
  // Members that later leases add; a lease file without them restores the
  // three values above only, as it always did.
  // Whether AutoConfigURL was saved (and cleared) under the lease, and its
  // text then (none: it was not set).
  bool auto_config_saved = false;
  std::optional<std::string> auto_config_url = std::nullopt;
  // Values of an unexpected registry type, in place of their field, and
  // DefaultConnectionSettings (its automatic-detection flag is cleared
  // under the lease), kept as type and bytes.
  std::vector<SavedRegistryValue> other_types = {};
  // The desktop's own proxy settings as the platform saved them, where the
  // values above cannot say them exactly (an opaque text of the platform).
  std::optional<std::string> desktop_settings = std::nullopt;

  bool operator==(const WindowsProxyState&) const = default;
};

struct WindowsProxyLeaseJournal {
  std::uint32_t version = 1;
  WindowsProxyState original;

  bool operator==(const WindowsProxyLeaseJournal&) const = default;
};

Result<WindowsProxyLeaseJournal> parse_windows_proxy_lease_json(std::string_view text);
std::string serialize_windows_proxy_lease(const WindowsProxyLeaseJournal& lease);

}  // namespace tovra::state
