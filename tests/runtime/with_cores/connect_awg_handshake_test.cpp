// What an AmneziaWG connect proves before it counts as connected, with the
// real engine as the peer: that the server answered a handshake, whatever
// the tunnel's kind, and that a full tunnel's DNS servers can be set.

#include <gtest/gtest.h>

#include "tests/runtime/with_cores/awg_connect_fixture.h"

namespace tovra::runtime::awg_connect {
namespace {

// The test text's peer with another H1: its engine answers no handshake.
std::string peer_with_another_header() {
  std::string other = kAwg10.peer;
  other.replace(other.find("h1=1853641271"), 13, "h1=1853641272");
  return other;
}

// A peer with another H1 answers no handshake: the full tunnel's health
// check fails with its own text, and the routing is as before.
TEST_F(ConnectAwgTest, APeerWithAnotherHeaderGivesNoHandshakeAndTheHealthCheckSaysSo) {
  start_peer(peer_with_another_header());
  ASSERT_TRUE(peer_);
  start_program();
  ASSERT_TRUE(host_);
  const shell::CommandReply connected = connect_link(share_link("0.0.0.0/0", kAwg10.text));
  ASSERT_FALSE(connected) << logs();
  EXPECT_TRUE(connected.error().message.starts_with(
      "AmneziaWG started but internet is not reachable through the tunnel: "))
      << connected.error().message;
  EXPECT_EQ(test::http_get("10.99.0.1", 8080), "");
  EXPECT_FALSE(host_->state().data.with([](const state::AppStateData& d) { return d.awg_runtime.has_value(); }));
  EXPECT_EQ(user_output({"ip", "-o", "link", "show"}).find("TovraAWG"), std::string::npos);
  EXPECT_EQ(user_output({"ip", "rule", "show"}), rules_before_);
  EXPECT_EQ(routing(), routing_before_);
}

// A split tunnel to a peer with another H1: the interface and its routes
// are ready at once, but the server answers no handshake, so nothing would
// pass. The start waits for the engine's handshake, fails with that reason
// and leaves no tunnel; the peer's own H1 connects.
TEST_F(ConnectAwgTest, ASplitTunnelIsConnectedOnlyOnceTheServerAnsweredItsHandshake) {
  start_peer(peer_with_another_header());
  ASSERT_TRUE(peer_);
  start_program();
  ASSERT_TRUE(host_);
  const shell::CommandReply connected = connect_link(share_link("10.99.0.0/24", kAwg10.text));
  ASSERT_FALSE(connected) << logs();
  EXPECT_EQ(connected.error().message,
            "the AmneziaWG server answered no handshake, so nothing passes through the tunnel; check the server's "
            "address, its keys and its obfuscation settings (Jc, S1-S4, H1-H4); rollback succeeded");
  EXPECT_FALSE(host_->state().data.with([](const state::AppStateData& d) { return d.awg_runtime.has_value(); }));
  EXPECT_EQ(user_output({"ip", "-o", "link", "show"}).find("TovraAWG"), std::string::npos);
  EXPECT_EQ(routing(), routing_before_);
  host_.reset();

  start_peer(kAwg10.peer);
  ASSERT_TRUE(peer_);
  connect_and_carry("10.99.0.0/24", "AmneziaWG readiness check ok: wireguard_split_routes_ready", kAwg10.text);
  disconnect_leaves_nothing();
  host_.reset();

  // Without a persistent keepalive the engine starts a handshake only for a
  // packet to send: the start sends one into the tunnel and then finds it.
  keepalive_ = false;
  connect_and_carry("10.99.0.0/24", "AmneziaWG readiness check ok: wireguard_split_routes_ready", kAwg10.text);
  disconnect_leaves_nothing();
}

// Without systemd-resolved a full tunnel's DNS servers cannot be set, so
// its lookups would go to the LAN's resolver outside it: the connect is
// refused with that reason before anything is installed. A split tunnel's
// names are the machine's own, and it connects.
TEST_F(ConnectAwgTest, AFullTunnelWhoseDnsCannotBeSetIsRefusedAndASplitOneConnects) {
  test::ScopedEnvVar bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string());
  start_program();
  ASSERT_TRUE(host_);
  const shell::CommandReply refused = connect_link(share_link("0.0.0.0/0", "DNS = 10.99.0.1\n"));
  ASSERT_FALSE(refused) << logs();
  EXPECT_TRUE(refused.error().message.starts_with(
      "this AmneziaWG server takes all traffic and names its DNS servers, but they cannot be set on this system "
      "(the system bus cannot be reached: "))
      << refused.error().message;
  EXPECT_NE(refused.error().message.find("so every name lookup would go to the local network's resolver outside the "
                                         "tunnel; the tunnel is not started. Enable systemd-resolved"),
            std::string::npos)
      << refused.error().message;
  EXPECT_EQ(logs().find("AmneziaWG connect preflight"), std::string::npos) << "nothing was installed" << logs();
  EXPECT_FALSE(host_->state().data.with([](const state::AppStateData& d) { return d.awg_runtime.has_value(); }));
  EXPECT_EQ(routing(), routing_before_);
  host_.reset();

  connect_and_carry("10.99.0.0/24", "AmneziaWG readiness check ok: wireguard_split_routes_ready", "DNS = 10.99.0.1\n");
  EXPECT_NE(logs().find("DNS servers 10.99.0.1 of TovraAWG were not applied"), std::string::npos) << logs();
  disconnect_leaves_nothing();
}

}  // namespace
}  // namespace tovra::runtime::awg_connect
