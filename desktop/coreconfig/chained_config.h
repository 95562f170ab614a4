#pragma once
// The sing-box configuration in front of an Xray or Hysteria 2 sidecar: the
// ordinary sing-box configuration for a SOCKS5 hop to the sidecar on
// 127.0.0.1, plus a rule that lets the sidecar's own traffic leave directly
// and, in TUN mode, a DNS rule that resolves the real server's host names
// through the bootstrap server instead of the tunnel.

#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "common/net/ip_address.h"
#include "common/result.h"
#include "desktop/coreconfig/loopback_socks_auth.h"
#include "desktop/coreconfig/rule_sets.h"
#include "desktop/state/records/server.h"
#include "desktop/state/records/settings.h"

namespace tovra::coreconfig {

// Sorted, without duplicates.
using SidecarHostSet = std::set<std::string>;

// `raw`: the server's `raw` as the checked server holds it (the engine's
// settings checks are taken as given). `sidecar_process_name`: the
// sidecar's executable file name ("xray.exe", "hysteria.exe"). `auth`: the
// credentials the sidecar's SOCKS listener was configured with; the hop
// sends them. `config_dir`, `rule_set_folder` and `clash_api_secret` and
// `clash_api_port` go to the sing-box builder unchanged.
Result<json::Value> build_chained_sing_box_config(const state::TovraServer& server, const json::Value& raw,
                                                  const state::TovraSettings& settings,
                                                  const std::filesystem::path& config_dir,
                                                  std::uint16_t sidecar_port, std::string_view sidecar_process_name,
                                                  const LoopbackSocksAuth& auth,
                                                  const RuleSetFolder& rule_set_folder,
                                                  const Result<std::string>& clash_api_secret,
                                                  std::optional<std::uint16_t> clash_api_port = std::nullopt,
                                                  std::span<const net::IpAddress> own_addresses = {});

// Adds `text` trimmed, without trailing dots and ASCII-lower-cased, unless it
// is an IP address or not a valid host name.
void collect_sidecar_host(SidecarHostSet& hosts, std::string_view text);

}  // namespace tovra::coreconfig
