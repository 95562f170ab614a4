/*
 * Picks the LAN listener's port from the settings alone, walking upward from the proxy port.
 */
#include "desktop/state/records/lan_listener_port.h"

#include <algorithm>
#include <string>

#include "desktop/state/records/messages.h"

namespace tovra::state {

namespace {
constexpr std::uint32_t kLowestPort = 1024;
constexpr std::uint32_t kHighestPort = 65535;
}  // namespace

Result<std::uint16_t> pick_lan_listener_port(const TovraSettings& settings) {
  const std::uint32_t start = std::max<std::uint32_t>(settings.proxy_port, kLowestPort);
  const std::uint32_t api = std::max<std::uint32_t>(settings.clash_api_port, kLowestPort);
  // Every port of the range except the start itself.
  const std::uint32_t candidates = kHighestPort - kLowestPort;
  std::uint32_t port = start;
  // Only the API port can be skipped, so the walk ends by its second step: proxy 8080 with the API
  // on 8081 gives 8082, and proxy 65535 wraps to 1024.
  for (std::uint32_t i = 0; i < candidates; ++i) {
    port = port == kHighestPort ? kLowestPort : port + 1;
    if (settings.clash_api_enabled && port == api) continue;
    return static_cast<std::uint16_t>(port);
  }
  return fail(std::string(msg::kNoLanListenerPort));
}

}  // namespace tovra::state
