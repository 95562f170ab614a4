#pragma once
// The client configuration of the Xray sidecar for one server: a SOCKS
// inbound on a loopback port (which sing-box's hop points at) and the real
// proxy outbound, either generated from the server's outbound or taken from
// the provider's own Xray document through an allow-list.

#include <cstdint>

#include "common/json/value.h"
#include "common/result.h"
#include "desktop/coreconfig/loopback_socks_auth.h"
#include "desktop/state/records/server.h"

namespace tovra::coreconfig {

// The SOCKS inbound "socks-in" on 127.0.0.1 at `port`, with password
// authentication by `auth` and UDP on.
json::Value build_xray_socks_inbound(std::uint16_t port, const LoopbackSocksAuth& auth);

// `raw`: the server's `raw` as the checked server holds it (its probe flags
// are taken as given). `keep_provider_rules`: on the provider road, the
// provider's routing rules stay ahead of the SOCKS rule (the connection
// passes provider routing being active; probes pass false).
Result<json::Value> build_xray_config(const state::TovraServer& server, const json::Value& raw, std::uint16_t socks_port,
                                      const LoopbackSocksAuth& auth, bool keep_provider_rules);

}  // namespace tovra::coreconfig
