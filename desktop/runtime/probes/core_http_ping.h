#pragma once
// HTTP pings through a core: a throw-away core that carries one server
// (sing-box alone, or the Xray or Hysteria 2 sidecar by itself), started
// through the same plan, staging and verified programs as a connection,
// and the requests through any loopback SOCKS port. The throw-away cores
// are never entered in the runtime's registry, so neither a connect nor a
// disconnect ends them; each ends with its ping.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "desktop/runtime/cores/core_readiness.h"
#include "desktop/runtime/probes/server_probe.h"
#include "desktop/state/records/engine_choice.h"

namespace tovra::runtime {

// The settings a throw-away core runs with: the defaults in proxy mode on
// `port`, without routing extras, the control API, health checks, LAN
// access, sniffing, multiplexing, fragmentation or SOCKS authentication.
// The user's own settings choose only the ping targets.
state::TovraSettings temporary_core_settings(std::uint16_t port);

// GET requests through socks5h://127.0.0.1:port (with `credentials` when
// given): the HTTPS check targets when ping_method is "core", else the ping
// targets; the latency of the first answer.
Result<std::uint64_t> http_ping_via_local_proxy(std::uint16_t port, const std::optional<SocksCredentials>& credentials,
                                                std::chrono::milliseconds limit, const state::TovraSettings& settings,
                                                const CheckEndpoints& endpoints);

// The server through a throw-away core of the engine it needs (sing-box, or
// its Xray or Hysteria 2 sidecar alone); `limit` is clamped to 1..15 s for
// the requests. sing-box gets three tries when its listener does not open.
// `parsed`: the server read once (state::parse_server); each try checks it
// for the probe's own settings (state::check_server_for_run), its tree goes
// into the first try's files, and a try after it reads the server again.
Result<std::uint64_t> core_http_ping(const state::TovraServer& server, state::ParsedServer parsed,
                                     const state::TovraSettings& settings, std::chrono::milliseconds limit,
                                     const ProbeCores& cores);

// Whether the core that core_http_ping would run for a server of that
// engine is installed (unchecked; nothing is hashed): "{file} not found: {path}" with
// the `core` folder's path otherwise, and the AmneziaWG refusal for a server
// no core carries.
Status core_http_ping_possible(state::ConnectionEngine engine, const ProbeCores& cores);

// What went wrong in an Xray run, from its log: "tls", "http-503",
// "http-status", "dns", "timeout", "connection-closed", "upstream-connect",
// "core-warning", or "no-core-warning" for an empty log.
std::string xray_runtime_category(std::string_view log);

}  // namespace tovra::runtime
