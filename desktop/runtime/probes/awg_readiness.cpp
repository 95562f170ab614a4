#include "desktop/runtime/probes/awg_readiness.h"

#include <algorithm>
#include <thread>

#include "desktop/coreconfig/engine_table.h"
#include "desktop/runtime/cores/awg_helper_runs.h"
#include "desktop/runtime/messages.h"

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

bool not_above(const net::IpAddress& a, const net::IpAddress& b) {
  return std::lexicographical_compare(a.bytes.begin(), a.bytes.begin() + static_cast<std::ptrdiff_t>(a.byte_count()),
                                      b.bytes.begin(), b.bytes.begin() + static_cast<std::ptrdiff_t>(b.byte_count())) ||
         a == b;
}

// One try: the word, or why it did not pass.
Result<std::string> one_try(const coreconfig::WireGuardRoutes& routes, const AwgReadiness& r) {
  const Result<std::vector<net::IpAddress>> addresses = r.interfaces->interface_addresses(r.alias);
  if (!addresses) {
    if (addresses.error().message == platform::kInterfaceMissing) return fail(std::string(msg::kAwgInterfaceUnavailable));
    return fail(msg::awg_addresses_unreported());
  }
  if (addresses->empty()) return fail(std::string(msg::kAwgAddressesNotReady));
  for (const net::IpAddress& wanted : routes.interface_addresses) {
    if (std::find(addresses->begin(), addresses->end(), wanted) == addresses->end()) {
      return fail(std::string(msg::kAwgAddressesNotReady));
    }
  }
  if (!routes.routes_enabled || routes.allowed_ips.empty()) return std::string(kAwgInterfaceReady);
  const Result<std::vector<net::IpPrefix>> installed = r.interfaces->interface_routes(r.alias);
  if (!installed) {
    if (installed.error().message == platform::kInterfaceMissing) return fail(std::string(msg::kAwgInterfaceUnavailable));
    return fail(msg::awg_routes_unreported());
  }
  for (const net::IpPrefix& network : routes.allowed_ips) {
    const bool covered = std::any_of(installed->begin(), installed->end(),
                                     [&](const net::IpPrefix& route) { return route_covers(route, network); });
    if (!covered) return fail(std::string(msg::kAwgRoutesNotReady));
  }
  return std::string(kAwgSplitRoutesReady);
}

}  // namespace

bool route_covers(const net::IpPrefix& route, const net::IpPrefix& network) {
  if (!same_family(route.address, network.address)) return false;
  return not_above(net::masked(route).address, net::masked(network).address) &&
         not_above(last_address(network), last_address(route));
}

Result<std::string> awg_ready_check(const coreconfig::WireGuardRoutes& routes, const AwgReadiness& readiness) {
  if (!readiness.service_running()) return fail(std::string(msg::kAwgServiceUnavailable));
  const auto deadline = std::chrono::steady_clock::now() + readiness.window;
  while (true) {
    Result<std::string> tried = one_try(routes, readiness);
    if (tried || std::chrono::steady_clock::now() >= deadline) return tried;
    if (readiness.sleep) {
      readiness.sleep(readiness.pause);
    } else {
      std::this_thread::sleep_for(readiness.pause);
    }
  }
}

Result<std::string> wait_awg_ready(const coreconfig::WireGuardRoutes& routes, const AwgHelper& helper,
                                   const std::filesystem::path& config_path, platform::NetworkInterfaces& interfaces) {
  AwgReadiness readiness;
  readiness.service_running = [&] { return awg_service_status(helper, config_path); };
  readiness.interfaces = &interfaces;
  readiness.alias = coreconfig::kAwgHelper.interface_alias;
  return awg_ready_check(routes, readiness);
}

}  // namespace tovra::runtime
