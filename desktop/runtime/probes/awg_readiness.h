#pragma once
// Whether an installed AmneziaWG tunnel is up: its service runs, and the
// system shows the configured addresses on the tunnel's interface and, when
// the tunnel installs routes, routes through it that cover every allowed
// network. A split tunnel cannot be judged by fetching public targets (most
// traffic does not go through it), so this is what its start waits for.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/net/ip_prefix.h"
#include "common/result.h"
#include "desktop/coreconfig/awg_quick_config.h"
#include "desktop/runtime/cores/awg_helper_runs.h"
#include "platform/network_interfaces.h"

namespace tovra::runtime {

// The success words.
inline constexpr std::string_view kAwgSplitRoutesReady = "wireguard_split_routes_ready";
inline constexpr std::string_view kAwgInterfaceReady = "wireguard_interface_ready";

// Whether `route` covers `network`: the same family, the route's first
// address not above the network's and the network's last not above the
// route's (each masked by its own prefix length).
bool route_covers(const net::IpPrefix& route, const net::IpPrefix& network);

struct AwgReadiness {
  // The helper's "status" answer for the tunnel.
  std::function<bool()> service_running;
  platform::NetworkInterfaces* interfaces = nullptr;
  std::string_view alias;
  // How long the tries go on after the status answer, and the pause
  // between two.
  std::chrono::milliseconds window{5000};
  std::chrono::milliseconds pause{200};
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Asks the status once (a stopped service fails at once with "AmneziaWG
// service is unavailable"), then tries until one try passes or the window
// has passed; the last try's failure text then. Logs nothing, changes
// nothing.
Result<std::string> awg_ready_check(const coreconfig::WireGuardRoutes& routes, const AwgReadiness& readiness);

// The check for the program's tunnel: the helper's status run for
// `config_path` and the system's interface "TovraAWG".
Result<std::string> wait_awg_ready(const coreconfig::WireGuardRoutes& routes, const AwgHelper& helper,
                                   const std::filesystem::path& config_path, platform::NetworkInterfaces& interfaces);

}  // namespace tovra::runtime
