#pragma once
// The complete sing-box configuration for one server and the settings: log,
// DNS, inbounds (TUN or local proxy listeners), outbounds and endpoints,
// route, cache file and the local control API. Pure apart from the
// process-wide control API secret.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "common/result.h"
#include "desktop/coreconfig/rule_sets.h"
#include "desktop/state/server.h"
#include "desktop/state/settings.h"

namespace tovra::coreconfig {

inline constexpr std::string_view kProxyTag = "proxy";
inline constexpr std::string_view kDirectTag = "direct";
inline constexpr std::string_view kTunInboundTag = "tun-in";
inline constexpr std::string_view kMixedInboundTag = "mixed-in";
inline constexpr std::string_view kMixedLanInboundTag = "mixed-lan-in";
inline constexpr std::string_view kTunInterfaceName = "Tovra";
inline constexpr std::string_view kCacheFileName = "sing-box-cache.db";

// `config_dir` receives sing-box's cache file; `excluded_address` is kept out
// of the TUN interface when it is an IP literal; `rule_set_folder` is the
// shell's folder of local rule-set copies (unset when there is none), passed
// on to the route block.
Result<json::Value> build_sing_box_config(const state::TovraServer& server,
                                          const state::TovraSettings& settings,
                                          const std::filesystem::path& config_dir,
                                          std::string_view excluded_address,
                                          const RuleSetFolder& rule_set_folder);

// ["172.19.0.1/30"] for exactly "ipv4_only", else also "fdfe:dcba:9876::1/126".
std::vector<std::string> tun_inbound_addresses(std::string_view ip_family);

// One "<ip>/32" or "<ip>/128" element for an IP literal, else empty.
std::vector<std::string> route_exclude_for_address(std::string_view address);

// The process's control API secret (a random UUID version 4), created once
// from the system random source. Fails when that source fails; the failure
// is remembered, never replaced by a predictable text.
Result<std::string> init_clash_api_secret();
// A UUID version 4 text from 16 bytes of `fill`; its failure is the result.
Result<std::string> make_clash_api_secret(const std::function<Status(std::span<std::uint8_t>)>& fill);

}  // namespace tovra::coreconfig
