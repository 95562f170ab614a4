#pragma once
// The client configuration of the Xray sidecar for one server: its loopback
// listeners and the real proxy outbound, either generated from the server's
// outbound or taken from the provider's own Xray document through an
// allow-list.
//
// Two listeners on 127.0.0.1: SOCKS5 with password authentication, which
// the program's own probes ask (the readiness wait, the pings, the check
// before a switch), and VLESS, which sing-box's chain uses. Xray's SOCKS5
// inbound ties a UDP association to the address the client declares, and
// sing-box declares [::1]:0 and then sends from 127.0.0.1, so no datagram
// would pass; VLESS carries UDP inside its stream (XUDP).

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
// provider's routing rules stay ahead of the listeners' rule (the connection
// passes provider routing being active; probes pass false). `hop_port`: the
// VLESS listener "hop-in" for `auth.vless_id`, routed as the SOCKS one is;
// 0 for none.
Result<json::Value> build_xray_config(const state::TovraServer& server, const json::Value& raw, std::uint16_t socks_port,
                                      const LoopbackSocksAuth& auth, bool keep_provider_rules,
                                      std::uint16_t hop_port = 0);

}  // namespace tovra::coreconfig
