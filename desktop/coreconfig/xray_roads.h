#pragma once
// The two roads of the Xray configuration builder: the provider's own Xray
// document (kept in `raw` under "_xray_root") or one generated outbound.
// Both put the given SOCKS inbound and the fixed log around their outbounds.

#include <string_view>

#include "common/json/value.h"
#include "common/result.h"
#include "desktop/state/records/server.h"

namespace tovra::coreconfig::xray {

inline constexpr std::string_view kSocksInboundTag = "socks-in";

// {"loglevel": "warning"}
json::Value fixed_log();

// `raw` is the server's effective outbound and holds "_xray_root".
Result<json::Value> build_provider_config(const state::TovraServer& server, const json::Value& raw,
                                          json::Value socks_inbound, bool keep_provider_rules);

Result<json::Value> build_generated_config(const state::TovraServer& server, const json::Value& raw,
                                           json::Value socks_inbound);

}  // namespace tovra::coreconfig::xray
