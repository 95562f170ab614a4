#pragma once
// The sing-box configuration in front of an Xray or Hysteria 2 sidecar: the
// ordinary sing-box configuration for a hop to the sidecar on 127.0.0.1
// (VLESS to Xray, SOCKS5 to Hysteria), plus rules that let the sidecar's own
// traffic leave directly and, in TUN mode, a DNS rule that resolves the real
// server's host names through the bootstrap server instead of the tunnel.

#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "common/net/ip_address.h"
#include "common/result.h"
#include "desktop/coreconfig/engine_table.h"
#include "desktop/coreconfig/loopback_socks_auth.h"
#include "desktop/coreconfig/rule_sets.h"
#include "desktop/state/records/server.h"
#include "desktop/state/records/settings.h"

namespace tovra::coreconfig {

// Sorted, without duplicates.
using SidecarHostSet = std::set<std::string>;

// The hop to the sidecar and how its own traffic is known.
struct SidecarHop {
  HopProtocol protocol = HopProtocol::socks5;
  std::uint16_t port = 0;  // on 127.0.0.1
  // The credentials the sidecar's listener was configured with; the hop
  // sends them.
  LoopbackSocksAuth auth;
  // The sidecar's executable file name ("xray.exe", "hysteria.exe").
  std::string process_name;
  // The program path the system shows for the running sidecar when that is
  // not a file of that name (Linux runs it from its sealed copy,
  // "/memfd:tovra-xray (deleted)"); empty when unknown or the file itself.
  std::string process_path = {};
  // The addresses the names of sidecar_server_hosts had when they were
  // looked up before the start; in TUN mode they are kept out of the
  // tunnel's routes.
  std::vector<net::IpAddress> server_addresses = {};
};

// `raw`: the server's `raw` as the checked server holds it (the engine's
// settings checks are taken as given). `config_dir`, `rule_set_folder`,
// `clash_api_secret` and `clash_api_port` go to the sing-box builder
// unchanged.
Result<json::Value> build_chained_sing_box_config(const state::TovraServer& server, const json::Value& raw,
                                                  const state::TovraSettings& settings,
                                                  const std::filesystem::path& config_dir, const SidecarHop& hop,
                                                  const RuleSetFolder& rule_set_folder,
                                                  const Result<std::string>& clash_api_secret,
                                                  std::optional<std::uint16_t> clash_api_port = std::nullopt,
                                                  std::span<const net::IpAddress> own_addresses = {});

// The host names the sidecar itself resolves to reach the real server: the
// server's address, an XHTTP download host, a provider Xray document's
// outbound servers.
SidecarHostSet sidecar_server_hosts(const state::TovraServer& server, const json::Value& raw);

// Adds `text` trimmed, without trailing dots and ASCII-lower-cased, unless it
// is an IP address or not a valid host name.
void collect_sidecar_host(SidecarHostSet& hosts, std::string_view text);

}  // namespace tovra::coreconfig
