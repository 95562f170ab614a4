// A plain WireGuard server's peers on the sing-box road, in a network
// namespace of the test's own with a LAN (10.231.0.0/24) and names read from
// a hosts file the test writes: a peer on this machine or its LAN is
// refused, named; a remote one is written in as the address checked.

#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "common/json/reader.h"
#include "desktop/runtime/wireguard_endpoints.h"
#include "platform/network_interfaces.h"
#include "tests/support/net_namespace.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

// One key fills both the private and the public key fields of every form, because the test only
// has endpoints checked and never starts a tunnel with it.
const std::string kKey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";

// The form that keeps its peers in an array, each with its own address and port. The host is
// pasted into the JSON unescaped, so it must hold no quote or backslash.
json::Value list_form(const std::string& host, std::uint64_t port) {
  return *json::parse(R"({"type":"wireguard","address":["10.0.0.2/32"],"private_key":")" + kKey +
                      R"(","peers":[{"address":")" + host + R"(","port":)" + std::to_string(port) +
                      R"(,"public_key":")" + kKey + R"(","allowed_ips":["0.0.0.0/0"]}]})");
}

// Here the peer's fields sit at the top level and the port is fixed, which is why this case's
// refusal ends its endpoint in :51820.
json::Value one_peer_form(const std::string& host) {
  return *json::parse(R"({"type":"wireguard","address":["10.0.0.2/32"],"private_key":")" + kKey +
                      R"(","server":")" + host + R"(","server_port":51820,"peer_public_key":")" + kKey + "\"}");
}

TEST(WireGuardEndpoints, APeerOnThisMachineOrItsLanIsRefusedAndARemoteOneIsPinned) {
  std::string why;
  // Failing to make the first namespace skips the test, as the machine may not allow one; once
  // that has worked, a failure of the second is a real failure.
  const auto lan_side = test::NetNamespace::create(why);
  if (!lan_side) GTEST_SKIP() << why;
  const auto user = test::NetNamespace::create(why);
  ASSERT_TRUE(user) << why;
  ASSERT_TRUE(test::link_veth(*lan_side, *user, {"wgl0", "10.231.0.1/24", "wgu0", "10.231.0.2/24"}));
  const test::TempDir dir;
  const std::filesystem::path hosts = dir.path() / "hosts";
  test::write_all(hosts, "127.0.0.1 localhost\n10.231.0.5 lan.provider.test\n203.0.113.8 vpn.provider.test\n");

  const std::string lan = "lies inside 10.231.0.0/24, the local network this machine reaches directly on wgu0; a "
                          "tunnel's endpoint is a server elsewhere, never this machine or its local network";
  const std::string loopback = "lies inside the loopback range 127.0.0.0/8, which stays on this machine; a tunnel's "
                               "endpoint is a server elsewhere, never this machine or its local network";
  const struct Case {
    const char* label;
    json::Value raw;
    std::string refusal;  // empty: accepted
    std::string pinned;   // the peer's address afterwards
  } cases[] = {
      {"a remote address", list_form("203.0.113.7", 51820), "", "203.0.113.7"},
      {"a remote name", list_form("vpn.provider.test", 51820), "", "203.0.113.8"},
      {"a LAN literal", list_form("10.231.0.1", 51820), "Endpoint 10.231.0.1:51820 " + lan, ""},
      {"a name of the LAN", list_form("lan.provider.test", 161), "Endpoint lan.provider.test:161 (10.231.0.5) " + lan,
       ""},
      {"loopback", list_form("127.0.0.1", 51820), "Endpoint 127.0.0.1:51820 " + loopback, ""},
      {"the local resolver", list_form("127.0.0.53", 53), "Endpoint 127.0.0.53:53 " + loopback, ""},
      {"a LAN literal in the one-peer form", one_peer_form("10.231.0.9"), "Endpoint 10.231.0.9:51820 " + lan, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A copy, because pinning rewrites the configuration in place and the case itself is const.
    json::Value raw = c.raw;
    // The order matters: the thread first gets a mount table of its own, then cuts it off from
    // propagation, and only then binds the file, so the machine's /etc/hosts stays untouched. The
    // chain stops at the first failing call, so errno belongs to that one.
    const Status pinned = user->inside([&]() -> Status {
      // The hosts file over /etc/hosts for this thread alone.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        return fail(std::string("cannot lay the hosts file over /etc/hosts: ") + std::strerror(errno));
      }
      // The interfaces are listed inside the namespace, so that wgu0 and its range are what the
      // endpoint is compared with.
      return pin_wireguard_endpoints(raw, *platform::make_network_interfaces());
    });
    if (c.refusal.empty()) {
      ASSERT_TRUE(pinned) << pinned.error().message;
      EXPECT_EQ(*raw.as_object().find("peers")->as_array()[0].get_string("address"), c.pinned);
    } else {
      ASSERT_FALSE(pinned);
      // The whole message is compared: a name is followed by its resolved address in parentheses,
      // a literal is not.
      EXPECT_EQ(pinned.error().message, c.refusal);
    }
  }
  // Any other outbound is left as it is.
  json::Value other = *json::parse(R"({"type":"vless","server":"127.0.0.1","server_port":443})");
  const json::Value before = other;
  EXPECT_TRUE(user->inside([&] { return pin_wireguard_endpoints(other, *platform::make_network_interfaces()); }));
  EXPECT_EQ(other, before);
}

}  // namespace
}  // namespace tovra::runtime
