#pragma once
// The client configuration of the official Hysteria 2 core as a sidecar: the
// server's own share link and a SOCKS5 listener on a loopback port.

#include <cstdint>

#include "common/json/value.h"
#include "common/result.h"
#include "desktop/coreconfig/loopback_socks_auth.h"
#include "desktop/state/records/server.h"

namespace tovra::coreconfig {

// `raw`: the server's `raw` as the checked server holds it, its stored share
// link among it. Ports below 1024 are refused; the listener requires `auth`.
Result<json::Value> build_hysteria_config(const state::TovraServer& server, const json::Value& raw,
                                          std::uint16_t socks_port, const LoopbackSocksAuth& auth);

}  // namespace tovra::coreconfig
