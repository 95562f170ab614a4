/*
 * Decides whether an AmneziaWG tunnel is ready by polling the system and the tunnel's service.
 * wait_awg_ready fills an AwgReadiness with the real status call, clock and nudge, and
 * awg_ready_check works only through that record. It asks for the status once, repeats one_try
 * until addresses and routes are in place, and then waits in await_handshake if the status
 * reported a handshake time. Waiting is measured on the steady clock, while the age of a handshake
 * needs the wall clock.
 */
#include "desktop/runtime/probes/awg_readiness.h"

#include <algorithm>
#include <thread>

#include "desktop/coreconfig/engine_table.h"
#include "desktop/runtime/cores/awg_helper_runs.h"
#include "desktop/runtime/messages.h"
#include "platform/messages.h"
#include "platform/probe_net.h"

namespace tovra::runtime {

namespace {

bool same_family(const net::IpAddress& a, const net::IpAddress& b) { return a.family == b.family; }

// The network's last address: every host bit set.
net::IpAddress last_address(const net::IpPrefix& prefix) {
  net::IpAddress out = net::masked(prefix).address;
  for (int bit = prefix.prefix_length; bit < out.bit_count(); ++bit) {
    out.bytes[static_cast<std::size_t>(bit / 8)] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
  }
  return out;
}

// Compares byte by byte from the most significant end, which is numeric order for addresses of one
// family. route_covers rules out mixed families before it calls this.
bool not_above(const net::IpAddress& a, const net::IpAddress& b) {
  return std::lexicographical_compare(a.bytes.begin(), a.bytes.begin() + static_cast<std::ptrdiff_t>(a.byte_count()),
                                      b.bytes.begin(), b.bytes.begin() + static_cast<std::ptrdiff_t>(b.byte_count())) ||
         a == b;
}

// One try: the word, or why it did not pass.
Result<std::string> one_try(const coreconfig::WireGuardRoutes& routes, const AwgReadiness& r) {
  const Result<std::vector<net::IpAddress>> addresses = r.interfaces->interface_addresses(r.alias);
  if (!addresses) {
    // A missing interface gets its own text, apart from one that exists but whose addresses cannot
    // be read.
    if (addresses.error().message == platform::msg::kInterfaceMissing) {
      return fail(std::string(msg::kAwgInterfaceUnavailable));
    }
    return fail(std::string(msg::kAwgAddressesUnreported));
  }
  if (addresses->empty()) return fail(std::string(msg::kAwgAddressesNotReady));
  // Each configured address must be present; further addresses on the interface do not matter.
  for (const net::IpAddress& wanted : routes.interface_addresses) {
    if (std::find(addresses->begin(), addresses->end(), wanted) == addresses->end()) {
      return fail(std::string(msg::kAwgAddressesNotReady));
    }
  }
  // With no routes to install there is nothing more to wait for, and the success word says that
  // only the interface was checked.
  if (!routes.routes_enabled || routes.allowed_ips.empty()) return std::string(kAwgInterfaceReady);
  const Result<std::vector<net::IpPrefix>> installed = r.interfaces->interface_routes(r.alias);
  if (!installed) {
    if (installed.error().message == platform::msg::kInterfaceMissing) {
      return fail(std::string(msg::kAwgInterfaceUnavailable));
    }
    return fail(std::string(msg::kAwgRoutesUnreported));
  }
  for (const net::IpPrefix& network : routes.allowed_ips) {
    const bool covered = std::any_of(installed->begin(), installed->end(),
                                     [&](const net::IpPrefix& route) { return route_covers(route, network); });
    if (!covered) return fail(std::string(msg::kAwgRoutesNotReady));
  }
  return std::string(kAwgSplitRoutesReady);
}

void pause(const AwgReadiness& r) {
  if (r.sleep) {
    r.sleep(r.pause);
  } else {
    std::this_thread::sleep_for(r.pause);
  }
}

// A time of 0 means no handshake yet and gives no age. A handshake ahead of the clock counts as
// age 0, since the unsigned subtraction would otherwise wrap to a huge age.
std::optional<std::uint64_t> handshake_age(const AwgReadiness& r, std::uint64_t latest) {
  if (latest == 0) return std::nullopt;
  const std::uint64_t now = r.now_unix_sec ? r.now_unix_sec() : 0;
  return now > latest ? now - latest : 0;
}

// The limit is inclusive: an age of 180 s is still fresh, 181 s is not, and no handshake at all is
// not fresh either.
bool fresh(const AwgReadiness& r, std::uint64_t latest) {
  const std::optional<std::uint64_t> age = handshake_age(r, latest);
  return age && *age <= static_cast<std::uint64_t>(kAwgHandshakeMaxAge.count());
}

// A passed try's last step: a handshake young enough that the keys still
// carry packets, awaited within the handshake window.
Status await_handshake(const AwgReadiness& r, std::uint64_t latest) {
  if (fresh(r, latest)) return ok();
  // An engine without a persistent keepalive starts a handshake only for a
  // packet to send.
  if (r.nudge) r.nudge();
  // The window starts after the nudge, so the time spent sending does not shorten the wait.
  const auto deadline = std::chrono::steady_clock::now() + r.handshake_window;
  while (std::chrono::steady_clock::now() < deadline) {
    pause(r);
    const AwgServiceReport again = r.service_status();
    if (!again.running) return fail(std::string(msg::kAwgServiceUnavailable));
    if (again.last_handshake_sec && fresh(r, *again.last_handshake_sec)) return ok();
    // Keeps the newest time seen, so that the failure text gives the age of the last handshake and
    // not of the one first reported.
    if (again.last_handshake_sec) latest = *again.last_handshake_sec;
  }
  if (const std::optional<std::uint64_t> age = handshake_age(r, latest)) {
    return fail(msg::awg_handshake_stale(*age, static_cast<std::uint64_t>(kAwgHandshakeMaxAge.count())));
  }
  return fail(std::string(msg::kAwgNoHandshake));
}

// One datagram to the discard port of the first host of the first IPv4
// network the tunnel carries, from the tunnel's own address: the engine
// starts a handshake to carry it. Whatever becomes of it is not asked.
void nudge_tunnel(const coreconfig::WireGuardRoutes& routes) {
  const auto local = std::find_if(routes.interface_addresses.begin(), routes.interface_addresses.end(),
                                  [](const net::IpAddress& a) { return a.is_v4(); });
  const auto network = std::find_if(routes.allowed_ips.begin(), routes.allowed_ips.end(),
                                    [](const net::IpPrefix& p) { return p.address.is_v4() && p.prefix_length > 0; });
  if (local == routes.interface_addresses.end() || network == routes.allowed_ips.end()) return;
  net::IpAddress host = net::masked(*network).address;
  if (network->prefix_length < 31) host.bytes[3] = static_cast<std::uint8_t>(host.bytes[3] | 1);
  Result<platform::UdpSocket> socket = platform::UdpSocket::bind(*local);
  // A failure here is not reported; if no handshake follows, await_handshake runs out its window
  // and tells why.
  if (!socket || !socket->connect(host, 9)) return;
  (void)socket->send("tovra");
}

}  // namespace

bool route_covers(const net::IpPrefix& route, const net::IpPrefix& network) {
  if (!same_family(route.address, network.address)) return false;
  return not_above(net::masked(route).address, net::masked(network).address) &&
         not_above(last_address(network), last_address(route));
}

Result<std::string> awg_ready_check(const coreconfig::WireGuardRoutes& routes, const AwgReadiness& readiness) {
  const AwgServiceReport status = readiness.service_status();
  if (!status.running) return fail(std::string(msg::kAwgServiceUnavailable));
  const auto deadline = std::chrono::steady_clock::now() + readiness.window;
  while (true) {
    Result<std::string> tried = one_try(routes, readiness);
    // A failed handshake wait ends the whole check at once, even with time left in the window. A
    // status without a handshake time skips this step, and the try alone decides.
    if (tried && status.last_handshake_sec) TOVRA_TRY(await_handshake(readiness, *status.last_handshake_sec));
    // The deadline is looked at after the try, so at least one try is made even with a window of
    // zero.
    if (tried || std::chrono::steady_clock::now() >= deadline) return tried;
    pause(readiness);
  }
}

Result<std::string> wait_awg_ready(const coreconfig::WireGuardRoutes& routes, const AwgHelper& helper,
                                   const std::filesystem::path& config_path, platform::NetworkInterfaces& interfaces) {
  AwgReadiness readiness;
  readiness.service_status = [&] { return awg_service_report(helper, config_path); };
  readiness.now_unix_sec = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  // This and the status call hold references to the arguments, so `readiness` must not outlive
  // this call.
  readiness.nudge = [&routes] { nudge_tunnel(routes); };
  readiness.interfaces = &interfaces;
  readiness.alias = coreconfig::kAwgHelper.interface_alias;
  return awg_ready_check(routes, readiness);
}

}  // namespace tovra::runtime
