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

// How long a WireGuard session's keys last (the engine's REJECT_AFTER_TIME):
// a latest handshake older than this means the tunnel carries nothing until
// a new one comes. A peer that sends renews its handshake after 120 s
// (REKEY_AFTER_TIME), so a working tunnel's is younger.
inline constexpr std::chrono::seconds kAwgHandshakeMaxAge{180};
// How long a check waits for a handshake once the interface is ready: one
// lost initiation and the engine's retry after REKEY_TIMEOUT (5 s, with up
// to a third of a second of jitter).
inline constexpr std::chrono::milliseconds kAwgHandshakeWindow{6000};

struct AwgReadiness {
  // The helper's "status" answer for the tunnel, asked once and then again
  // while a handshake is awaited.
  std::function<AwgServiceReport()> service_status;
  // The wall clock, Unix seconds (the engine's handshake time is one).
  std::function<std::uint64_t()> now_unix_sec;
  // Sends something into the tunnel, so that an engine without a
  // persistent keepalive starts a handshake; none: nothing is sent.
  std::function<void()> nudge;
  std::chrono::milliseconds handshake_window = kAwgHandshakeWindow;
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
// has passed; the last try's failure text then. When the status reports the
// engine's handshakes, a passed try must also see a handshake younger than
// kAwgHandshakeMaxAge: the tunnel is nudged once and the status asked again
// until one comes or the handshake window has passed (the texts of
// msg::awg_no_handshake and msg::awg_handshake_stale). Logs nothing, changes
// nothing.
Result<std::string> awg_ready_check(const coreconfig::WireGuardRoutes& routes, const AwgReadiness& readiness);

// The check for the program's tunnel: the helper's status run for
// `config_path` and the system's interface "TovraAWG".
Result<std::string> wait_awg_ready(const coreconfig::WireGuardRoutes& routes, const AwgHelper& helper,
                                   const std::filesystem::path& config_path, platform::NetworkInterfaces& interfaces);

}  // namespace tovra::runtime
