// The TUN preflight's decisions over the interfaces that hold a default
// route, and the elevation check of a TUN start.

#include "desktop/runtime/proxy/tun_preflight.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/runtime/messages.h"
#include "platform/process_mode.h"
#include "tests/support/fake_network_interfaces.h"

namespace tovra::runtime {
namespace {

using Routes = std::vector<platform::DefaultRouteInterfaceSnapshot>;

std::string refused(const std::string& adapter) {
  return "another VPN/TUN adapter is active (" + adapter +
         "); disconnect it before starting Tovra TUN to avoid routing blackholes";
}

TEST(TunPreflight, RefusesAForeignVpnOrTunAdapterAndNothingElse) {
  const struct Case {
    const char* name;
    Routes routes;
    bool own_tun_running;
    std::string error;  // empty: the start goes ahead
    bool own_awg_running = false;
  } cases[] = {
      {"no default route at all", {}, false, ""},
      {"Wi-Fi and Ethernet", {{"Wi-Fi", "Intel(R) Wi-Fi 6 AX201 160MHz"}, {"eth0", ""}}, false, ""},
      {"the program's own TUN adapter", {{"Tovra", "WireGuard Tunnel"}}, false, ""},
      // The AmneziaWG tunnel holds the default route as any VPN does: only
      // the one the state holds, which the start replaces, is passed over.
      {"an AmneziaWG tunnel the state does not hold", {{"Tovra", ""}, {"TovraAWG", "AmneziaWG Tunnel"}}, false,
       refused("TovraAWG")},
      {"the same on Linux, in any case", {{"tovraawg", "wireguard"}}, true, refused("tovraawg")},
      {"the running AmneziaWG connection's tunnel", {{"TovraAWG", "wireguard"}}, false, "", true},
      {"only TovraAWG is the running tunnel's", {{"TovraAWG", ""}, {"wg0", "wireguard"}}, false, refused("wg0"), true},
      {"harmless tunnels", {{"Teredo Tunneling Pseudo-Interface", ""}, {"isatap.{1234}", "Microsoft ISATAP Adapter"},
                            {"Loopback Pseudo-Interface 1", "Software Loopback Interface 1"}}, false, ""},
      {"tap-windows in any case, named by its alias", {{"Ethernet 3", "TAP-Windows Adapter V9"}}, false,
       refused("Ethernet 3")},
      {"a WireGuard link on Linux", {{"eth0", ""}, {"wg0", "wireguard"}}, false, refused("wg0")},
      {"a tun device on Linux", {{"tun0", "tun"}}, false, refused("tun0")},
      {"an alias that merely begins with Tunnel", {{"Tunnel Office", "Realtek PCIe GbE"}}, false,
       refused("Tunnel Office")},
      {"the first refused entry is named", {{"Wi-Fi", ""}, {"tailscale0", ""}, {"ZeroTier One", ""}}, false,
       refused("tailscale0")},
      {"a blank alias names the description, trimmed", {{"  ", "  OpenVPN Data Channel Offload "}}, false,
       refused("OpenVPN Data Channel Offload")},
      {"the alias is trimmed in the message", {{" ProtonVPN ", ""}}, false, refused("ProtonVPN")},
      {"sing-tun on a first connect", {{"sing-tun", "sing-tun Tunnel"}}, false, refused("sing-tun")},
      {"sing-tun of the running TUN connection", {{" SING-TUN ", "sing-tun Tunnel"}}, true, ""},
      {"only sing-tun is the running connection's", {{"sing-tun", ""}, {"wintun-other", ""}}, true,
       refused("wintun-other")},
      {"an own word wins over a refused one", {{"TovraVPN", "wintun"}}, false, ""},
      {"a harmless word wins over a refused one", {{"Teredo Tunneling", ""}}, false, ""},
      // Both routes of one adapter are listed; the first refuses.
      {"an adapter with IPv4 and IPv6 default routes", {{"Happ", ""}, {"Happ", ""}}, false, refused("Happ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeNetworkInterfaces interfaces;
    interfaces.routes = c.routes;
    const Status done = inspect_routes_before_tun(interfaces, "tun", c.own_tun_running, c.own_awg_running);
    if (c.error.empty()) {
      EXPECT_TRUE(done) << done.error().message;
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message, c.error);
    }
    EXPECT_EQ(interfaces.reads, 1);
  }
}

TEST(TunPreflight, OnlyTunModeReadsTheRoutes) {
  for (const char* mode : {"proxy", "TUN", "tun ", ""}) {
    SCOPED_TRACE(mode);
    test::FakeNetworkInterfaces interfaces;
    interfaces.routes = {{"wg0", "wireguard"}};
    interfaces.failure = "unreadable";
    EXPECT_TRUE(inspect_routes_before_tun(interfaces, mode, false));
    EXPECT_EQ(interfaces.reads, 0);
  }
}

TEST(TunPreflight, RoutesThatCannotBeReadStopTheStart) {
  test::FakeNetworkInterfaces interfaces;
  interfaces.failure = "netlink: Permission denied";
  const Status done = inspect_routes_before_tun(interfaces, "tun", false);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message,
            "Tovra could not inspect active Windows routes before TUN startup; connection was kept unchanged");
}

TEST(TunPreflight, ATunStartNeedsElevation) {
  // The text names this OS's own way to allow a tunnel.
  const std::string needed(msg::kTunNeedsElevation);
  EXPECT_TRUE(require_elevation_for_tun("tun", true));
  EXPECT_TRUE(require_elevation_for_tun("proxy", false));
  const Status refused_start = require_elevation_for_tun("tun", false);
  ASSERT_FALSE(refused_start);
  EXPECT_EQ(refused_start.error().message, needed);
}

}  // namespace
}  // namespace tovra::runtime
