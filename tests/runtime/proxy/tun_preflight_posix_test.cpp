// The TUN preflight over the system's own routes, inside a namespace the
// test makes: a foreign tun device with a default route in a table of its
// own refuses the start; the program's own adapter does not.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "desktop/runtime/proxy/tun_preflight.h"
#include "tests/support/net_namespace.h"

namespace tovra::runtime {
namespace {

TEST(TunPreflightOnTheSystem, ReadsTheRoutesOfTheNamespaceItRunsIn) {
  std::string why_not;
  const auto space = test::NetNamespace::create(why_not);
  if (!space) GTEST_SKIP() << why_not;
  const auto preflight = [&] {
    return space->inside([] { return inspect_routes_before_tun(*platform::make_network_interfaces(), "tun", false); });
  };

  ASSERT_TRUE(space->run({"ip", "link", "add", "tvlan0", "type", "veth", "peer", "name", "tvlan1"}));
  ASSERT_TRUE(space->run({"ip", "link", "set", "tvlan0", "up"}));
  ASSERT_TRUE(space->run({"ip", "route", "add", "default", "dev", "tvlan0"}));
  EXPECT_TRUE(preflight());

  // Each in a table of its own, as sing-box and wg-quick keep theirs.
  for (const auto& [tun, table] : {std::pair{"Tovra", "2022"}, std::pair{"tvvpn0", "51820"}}) {
    ASSERT_TRUE(space->run({"ip", "tuntap", "add", tun, "mode", "tun"}));
    ASSERT_TRUE(space->run({"ip", "link", "set", tun, "up"}));
    ASSERT_TRUE(space->run({"ip", "-6", "route", "add", "default", "dev", tun, "table", table}));
    if (std::string(tun) == "Tovra") {
      EXPECT_TRUE(preflight());
    }
  }
  const Status refused = preflight();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "another VPN/TUN adapter is active (tvvpn0); disconnect it before starting Tovra TUN to avoid routing "
            "blackholes");
}

}  // namespace
}  // namespace tovra::runtime
