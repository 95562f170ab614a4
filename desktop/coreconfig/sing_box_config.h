#pragma once
// The complete sing-box configuration for one server and the settings: log,
// DNS, inbounds (TUN or local proxy listeners), outbounds and endpoints,
// route, cache file and the local control API. Pure: the control API secret
// is the caller's.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "common/net/ip_address.h"
#include "common/result.h"
#include "desktop/coreconfig/rule_sets.h"
#include "desktop/state/records/server.h"
#include "desktop/state/records/settings.h"

namespace tovra::coreconfig {

inline constexpr std::string_view kProxyTag = "proxy";
inline constexpr std::string_view kDirectTag = "direct";
inline constexpr std::string_view kTunInboundTag = "tun-in";
inline constexpr std::string_view kMixedInboundTag = "mixed-in";
inline constexpr std::string_view kMixedLanInboundTag = "mixed-lan-in";
inline constexpr std::string_view kTunInterfaceName = "Tovra";
inline constexpr std::string_view kCacheFileName = "sing-box-cache.db";

// `raw` is the server's `raw` as the checked server holds it
// (state::CheckedServer: its probe flags and the engine's settings checks
// are taken as given), taken apart into the document (a provider's
// thousands of outbounds are moved, not copied);
// `config_dir` receives sing-box's cache file; `excluded_address` is kept out
// of the TUN interface when it is an IP literal; `rule_set_folder` is the
// shell's folder of local rule-set copies (unset when there is none), passed
// on to the route block; `clash_api_secret` is the process's control API
// secret (make_clash_api_secret), or why it could not be made, which fails
// the build when the settings enable the control API; `clash_api_port` is
// the control API's port for this connection (none: the settings'
// clash_api_port, at least 1024); `own_addresses` are the machine's own
// addresses, which connections through the LAN listener never reach (nor
// loopback, whatever the list holds).
Result<json::Value> build_sing_box_config(const state::TovraServer& server, json::Value raw,
                                          const state::TovraSettings& settings,
                                          const std::filesystem::path& config_dir,
                                          std::string_view excluded_address,
                                          const RuleSetFolder& rule_set_folder,
                                          const Result<std::string>& clash_api_secret,
                                          std::optional<std::uint16_t> clash_api_port = std::nullopt,
                                          std::span<const net::IpAddress> own_addresses = {});

// ["172.19.0.1/30"] for exactly "ipv4_only", else also "fdfe:dcba:9876::1/126".
std::vector<std::string> tun_inbound_addresses(std::string_view ip_family);

// One "<ip>/32" or "<ip>/128" element for an IP literal, else empty.
std::vector<std::string> route_exclude_for_address(std::string_view address);

// A control API secret: a UUID version 4 text from 16 bytes of `fill` (the
// system random source in the program); its failure is the result, never a
// predictable text. The program makes one per process and keeps it.
Result<std::string> make_clash_api_secret(const std::function<Status(std::span<std::uint8_t>)>& fill);

}  // namespace tovra::coreconfig
