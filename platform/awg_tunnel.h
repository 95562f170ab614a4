#pragma once
// The tunnel body of the helper's service: the packet engine brought up for
// one tunnel configuration, kept up until the service is asked to stop, and
// taken down again. Both systems run the userspace AmneziaWG engine
// (amneziawg-go, with the text's obfuscation parameters) and set
// the interface's addresses, routes and DNS servers themselves; routes are
// added beside the machine's own and never replace one (the plan of
// common/wgconf/tunnel_routes.h).
// Linux: the engine is a program ("amneziawg-go" beside the helper)
// configured through its control socket; addresses, routes and (for a full
// tunnel) the policy rules through netlink; DNS servers go to
// systemd-resolved for the interface.
// Windows: the engine is a library ("awg-engine.dll" beside the helper,
// loaded from the helper's folder only) that creates the Wintun adapter
// named after the tunnel; addresses, routes and DNS servers through IP
// Helper.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/ip_address.h"
#include "common/net/ip_prefix.h"
#include "common/result.h"
#include "common/wgconf/route_rules.h"
#include "common/wgconf/tunnel_config.h"
#include "platform/executable_file.h"
#include "platform/service_manager.h"

namespace tovra::platform {

// The engine's file name in the helper's folder.
std::string_view tunnel_engine_file_name();
// The routing tables a tunnel's text may name here (Linux: numbered ones;
// Windows: none, it has one).
wgconf::RoutingTables tunnel_routing_tables();
// An outside library the engine loads from the helper's folder (Windows:
// Wintun's "wintun.dll"), copied beside the engine when the user put it
// beside the helper; empty where there is none.
std::string_view tunnel_adapter_library_name();

struct TunnelRun {
  std::string name;  // the interface's name
  wgconf::TunnelConfig config;
  std::filesystem::path engine;  // where the engine file is
  // The engine, held open on the bytes that were checked: what starts (the
  // engine program on Linux) or loads (the library on Windows, which nobody
  // can change while it is held). A run without it is refused.
  const ExecutableFile* engine_file = nullptr;
  // The engine version the helper was built for; the Windows library must
  // report exactly this one.
  std::string engine_version;
  // Where the run lists what it added that would outlive its engine (Linux:
  // the policy rules), for clean_up_tunnel after a run that was killed.
  std::filesystem::path record;
  // Told what the body did that the service's log should show (the DNS
  // servers applied or why not); none: nothing is told.
  std::function<void(std::string_view)> note;
};

// Brings the tunnel up, reports running, waits for the stop request (or for
// the engine's end) and takes everything down. Error: what failed; the
// tunnel is down again and nothing it added is left when it returns.
Status run_tunnel(const TunnelRun& run, ServiceSession& session);

// Removes what a run that ended without its teardown left behind, as its
// record lists it, and the record. Nothing to do without a record.
Status clean_up_tunnel(const std::filesystem::path& record);

// The engine's configuration (its control protocol's "set" lines) for a
// tunnel: keys, the listening port, the mark, the AmneziaWG parameters, and
// the peers with their endpoints resolved to addresses. The address handed
// to the engine is checked against the machine's own ranges and its LAN as
// read now (wgconf::check_endpoint_address; `tunnel` is the interface's
// name): a name may resolve otherwise than when the text was checked.
Result<std::string> engine_configuration(const wgconf::TunnelConfig& config, std::uint32_t mark,
                                         std::string_view tunnel);

// Every address the system's resolver gives for an endpoint's host (the
// host itself when it is an address literal).
Result<std::vector<net::IpAddress>> resolve_endpoint_addresses(const wgconf::PeerEndpoint& endpoint);

// The latest handshake of any of a running tunnel's peers, as its engine
// reports it (last_handshake_time_sec, Unix seconds; 0: none yet). Nothing
// where the engine cannot be asked from another process (Windows: it lives
// inside the service). Error: the engine did not answer.
Result<std::optional<std::uint64_t>> tunnel_latest_handshake(std::string_view name);

// Whether a tunnel's DNS servers can be given to the system here. Error: why
// not (Linux: systemd-resolved is not on the system bus). Windows sets them
// on the adapter itself.
Status tunnel_dns_settable();

// The start's failure when one of the tunnel's routes is there already.
std::string route_exists_text(const net::IpPrefix& network, std::uint32_t table);

}  // namespace tovra::platform
