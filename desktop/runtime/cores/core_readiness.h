#pragma once
// Readiness waits on the cores' loopback listeners and the two port helpers
// of a start. Every wait is bounded by its limit and asks the process
// between tries, so a core that dies is reported at once.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "desktop/state/records/settings.h"
#include "platform/network_interfaces.h"
#include "platform/process.h"

namespace tovra::runtime {

struct SocksCredentials {
  std::string username;
  std::string password;
};

// The credentials a local check sends to the mixed listener: those of the
// settings when they require SOCKS authentication, else none.
std::optional<SocksCredentials> local_socks_credentials(const state::TovraSettings& settings);

// Waits until sing-box's mixed listener on 127.0.0.1:port answers a SOCKS5
// greeting, trying every 80 ms with a 180 ms connect limit and 250 ms for
// the answer. With credentials the greeting offers user/password besides
// no authentication and, when the listener picks user/password, sends them
// (a refusal fails at once). A listener that closes the connection during
// the greeting (sing-box closes its connections once shortly after start)
// is simply tried again. Fails when the process exits first, or with the
// last error once `limit` has passed.
Status wait_for_mixed_listener(platform::ChildProcess& child, std::uint16_t port, std::chrono::milliseconds limit,
                               const std::optional<SocksCredentials>& credentials);

// Waits until 127.0.0.1:port accepts a TCP connection, trying at once and
// then every 80 ms with a 180 ms connect limit. With `child`, a process that
// exits first ends the wait at once with its exit status, and a listener
// that is not `child`'s own is refused (listener_not_the_core).
Status wait_for_ping_proxy(std::uint16_t port, std::chrono::milliseconds limit, platform::ChildProcess* child = nullptr);

// Waits until sing-box in TUN mode has brought up its interface `alias`
// (the interface has an address), asking the process between tries every
// 50 ms. Fails at once when the process exits first
// ("sing-box exited before bringing up the {alias} interface: {status}").
// Past `limit` it ends without a verdict: the tunnel's health check, where
// it runs, judges a slow interface.
Status wait_for_tun_interface(platform::ChildProcess& child, platform::NetworkInterfaces& interfaces,
                              std::string_view alias, std::chrono::milliseconds limit);

// Whether the local proxy port can still be bound on 127.0.0.1.
Status check_local_port_free(std::uint16_t port);

}  // namespace tovra::runtime
