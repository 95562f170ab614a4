// A WireGuard tunnel end to end through the program's own commands: this
// process's network namespace (only loopback and a link to the peer's) is
// the user's machine, a namespace of the test's own holds a WireGuard peer
// (the userspace engine) with an HTTP server and an HTTPS check target
// behind it. The server is added as a share link; connect installs the
// tunnel through the helper (its test build, in a folder of the test's
// own), the start's readiness or health check passes, a plain request
// reaches the server behind the peer, and disconnect leaves no interface,
// route or rule behind. A split tunnel and a full tunnel.

#include <signal.h>

#include <gtest/gtest.h>

#include "platform/service_manager.h"
#include "tests/runtime/with_cores/awg_connect_fixture.h"

namespace tovra::runtime::awg_connect {
namespace {

TEST_F(ConnectAwgTest, ASplitTunnelIsCheckedByItsRoutesAndCarriesThePeersNetworkOnly) {
  connect_and_carry("10.99.0.0/24", "AmneziaWG readiness check ok: wireguard_split_routes_ready");
  EXPECT_NE(user_output({"ip", "route", "show", "dev", "TovraAWG"}).find("10.99.0.0/24"), std::string::npos);
  // Only the peer's network goes into the tunnel.
  EXPECT_EQ(test::http_get("192.0.2.80", 8080), "");
  // The health check judges the running tunnel by what the connection
  // kept: its routes, its interface and its service.
  const json::Value report = health();
  EXPECT_EQ(report.get("ok") ? *report.get("ok") : json::Value(), json::Value(true)) << json::to_compact(report) << logs();
  ASSERT_NE(report.get_string("message"), nullptr);
  EXPECT_EQ(*report.get_string("message"), "wireguard_split_routes_ready");
  disconnect_leaves_nothing();
}

TEST_F(ConnectAwgTest, AFullTunnelIsCheckedThroughItAndTakesEverything) {
  connect_and_carry("0.0.0.0/0", "post-start health check ok");
  EXPECT_EQ(test::http_get("192.0.2.80", 8080), test::kThroughTheTunnel);
  // The health check's requests went out from the tunnel's own address.
  ASSERT_FALSE(check_->requests().empty());
  EXPECT_NE(user_output({"ip", "route", "show", "table", "51820"}).find("default dev TovraAWG"), std::string::npos);
  const json::Value report = health();
  EXPECT_EQ(report.get("ok") ? *report.get("ok") : json::Value(), json::Value(true)) << json::to_compact(report) << logs();
  disconnect_leaves_nothing();
}

// A helper put in the real one's place while the tunnel runs is never
// started: the disconnect cannot stop the tunnel with it, so it keeps the
// tunnel in the state and says why instead of answering that it is down;
// with the real helper back, the next disconnect takes the tunnel down.
TEST_F(ConnectAwgTest, AHelperSwappedWhileTheTunnelRunsIsNeverStarted) {
  connect_and_carry("10.99.0.0/24", "AmneziaWG readiness check ok: wireguard_split_routes_ready");
  const fs::path core_dir = dir_ / "data" / "core";
  const fs::path mark = dir_ / "ran";
  fs::rename(core_dir / "tovra-awg-service", core_dir / "real");
  test::write_all(core_dir / "tovra-awg-service", "#!/bin/sh\ntouch '" + mark.string() + "'\nexit 0\n");
  fs::permissions(core_dir / "tovra-awg-service", fs::perms::owner_all);

  // The upkeep's status runs (the second failure hands the tunnel to the
  // teardown), then the disconnect's stop.
  for (int poll = 0; poll < 2; ++poll) {
    host_->state().data.with([](state::AppStateData& d) {
      if (d.awg_runtime) d.awg_runtime->status_checked_ms -= 5000;
    });
    state::RuntimeParts stopped = host_->runtime().core_status(host_->state());
    if (!stopped.empty()) host_->runtime().teardown_runtime(host_->state(), std::move(stopped));
  }
  (void)command("disconnect", json::Value(json::Object{}));
  EXPECT_FALSE(fs::exists(mark)) << "the swapped helper ran";
  EXPECT_NE(user_output({"ip", "-o", "link", "show"}).find("TovraAWG"), std::string::npos);
  host_->state().data.with([](const state::AppStateData& d) {
    EXPECT_TRUE(d.awg_runtime) << "a tunnel that could not be stopped is not forgotten";
    EXPECT_EQ(d.last_error, "AmneziaWG core failed the release integrity check");
  });

  fs::rename(core_dir / "real", core_dir / "tovra-awg-service");
  disconnect_leaves_nothing();
  EXPECT_FALSE(fs::exists(mark));
}

// A tunnel service killed outright (a crash) runs no teardown; the next
// start of the program has the helper remove what is left, and the
// machine's routing is as it was before the connect.
TEST_F(ConnectAwgTest, AKilledTunnelIsCleanedUpByTheNextStart) {
  connect_and_carry("0.0.0.0/0", "post-start health check ok");
  auto manager = platform::connect_service_manager(dir_ / "helper-root" / "state");
  ASSERT_TRUE(manager);
  auto service = (*manager)->open("AmneziaWGTunnel$TovraAWG");
  ASSERT_TRUE(service);
  const auto running = (*service)->query();
  ASSERT_TRUE(running && running->process_id != 0);
  host_.reset();
  ASSERT_EQ(::kill(static_cast<pid_t>(running->process_id), SIGKILL), 0);
  for (int i = 0; i < 100 && user_output({"ip", "-o", "link", "show"}).find("TovraAWG") != std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(routing(), routing_before_) << "a full tunnel's rules outlive its killed service";

  start_program();
  ASSERT_TRUE(host_);
  settle_leftover_awg_service_at_startup(host_->handle(), host_->runtime(), host_->state());
  host_->wait_idle();
  EXPECT_EQ(routing(), routing_before_) << logs();
  EXPECT_EQ(host_->state().data.with([](const state::AppStateData& d) { return d.last_error; }), std::nullopt);
}

// A text that would take the machine's own routes is refused by the
// program, with the refusal's own words and before anything is written or
// run: the routing stays as it was.
TEST_F(ConnectAwgTest, ATextThatWouldTakeTheMachinesRoutesIsRefusedWithItsReason) {
  start_program();
  ASSERT_TRUE(host_);
  const struct Case {
    const char* name;
    std::string allowed;
    std::string interface_extra;
    std::string error;
  } cases[] = {
      {"the LAN the peer is reached on", "10.231.0.0/24", "",
       "AllowedIPs 10.231.0.0/24 lies inside 10.231.0.0/24, the local network this machine reaches directly on "
       "vuser; a tunnel never takes it (a wider network that contains it is allowed)"},
      {"the main table", "0.0.0.0/0", "Table = 254\n",
       "Table = 254 names the system's main (254) table; a tunnel adds its routes to a table of its own (auto, off or "
       "a number other than 0, 253, 254 and 255)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const shell::CommandReply connected = connect_link(share_link(c.allowed, c.interface_extra));
    ASSERT_FALSE(connected) << logs();
    EXPECT_EQ(connected.error().message, c.error + "; rollback succeeded");
    EXPECT_TRUE(fs::is_empty(dir_ / "data" / "config"));
    EXPECT_FALSE(fs::exists(dir_ / "helper-root" / "config" / "TovraAWG.conf")) << "the helper installed nothing";
    EXPECT_EQ(routing(), routing_before_);
  }
}

// A tunnel whose health check fails is the candidate's failure, and its
// service is stopped and deleted again: nothing of it is left.
TEST_F(ConnectAwgTest, AFullTunnelThatFailsItsHealthCheckLeavesNoTunnel) {
  start_program();
  ASSERT_TRUE(host_);
  // Nothing listens there: every probe through the tunnel is refused.
  host_->state().data.with([](state::AppStateData& d) { d.settings.health_check_url = "https://192.0.2.80:1/ip"; });
  const shell::CommandReply connected = connect_link(share_link("0.0.0.0/0"));
  ASSERT_FALSE(connected) << logs();
  EXPECT_TRUE(connected.error().message.starts_with(
      "AmneziaWG started but internet is not reachable through the tunnel: "))
      << connected.error().message;
  EXPECT_FALSE(host_->state().data.with([](const state::AppStateData& d) { return d.awg_runtime.has_value(); }));
  EXPECT_EQ(user_output({"ip", "-o", "link", "show"}).find("TovraAWG"), std::string::npos);
  EXPECT_EQ(user_output({"ip", "rule", "show"}), rules_before_);
  EXPECT_EQ(routing(), routing_before_);
  EXPECT_FALSE(fs::exists(dir_ / "data" / "config" / "TovraAWG.conf"));
}

// A quit raised during the full tunnel's health check ends the start after
// its service was installed: the start stops the service before it
// returns, so no interface, route or rule of it stays behind the program.
// A declined elevation prompt lowers the quit's flag again, and the next
// connect brings the tunnel up.
TEST_F(ConnectAwgTest, AStartEndedByAQuitRemovesTheTunnelItInstalled) {
  start_program();
  ASSERT_TRUE(host_);
  before_health_ = [this] { host_->state().shutdown_started.store(true); };
  const shell::CommandReply ended = connect_link(share_link("0.0.0.0/0"));
  ASSERT_FALSE(ended) << logs();
  EXPECT_TRUE(ended.error().message.starts_with(state::kShutdownInProgress)) << ended.error().message;
  EXPECT_NE(logs().find("AmneziaWG connect preflight"), std::string::npos) << "the service was installed" << logs();
  EXPECT_FALSE(host_->state().data.with([](const state::AppStateData& d) { return d.awg_runtime.has_value(); }));
  EXPECT_EQ(user_output({"ip", "-o", "link", "show"}).find("TovraAWG"), std::string::npos);
  EXPECT_EQ(user_output({"ip", "rule", "show"}), rules_before_);
  EXPECT_EQ(routing(), routing_before_);

  // The prompt declined.
  before_health_ = nullptr;
  host_->state().shutdown_started.store(false);
  json::Object args;
  args.set("serverId", json::Value(server_id_));
  const shell::CommandReply connected = command("connect", json::Value(std::move(args)));
  ASSERT_TRUE(connected) << connected.error().message << logs();
  EXPECT_EQ(test::http_get("192.0.2.80", 8080), test::kThroughTheTunnel);
  disconnect_leaves_nothing();
}


// Whether a datagram begins as a WireGuard message does: its type, 1 to 4,
// as a little-endian 32-bit number.
bool looks_like_wireguard(const std::string& payload) {
  if (payload.size() < 4) return false;
  return payload[0] >= 1 && payload[0] <= 4 && payload[1] == 0 && payload[2] == 0 && payload[3] == 0;
}

// Texts with obfuscation connect through the program to a peer that
// obfuscates the same way, TCP passes both ways, and nothing on the wire
// starts as a WireGuard message, where plain WireGuard's datagrams all do.
TEST_F(ConnectAwgTest, ObfuscatedTextsConnectAndTheirDatagramsDoNotLookLikeWireGuard) {
  const Obfuscation plain{"plain WireGuard", "", ""};
  for (const Obfuscation& o : {plain, kAwg10, kAwg20}) {
    SCOPED_TRACE(o.name);
    start_peer(o.peer);
    ASSERT_TRUE(peer_);
    std::unique_ptr<test::UdpCapture> capture = test::UdpCapture::start(*peer_ns_, "vpeer", 51820);
    ASSERT_TRUE(capture);
    connect_and_carry("10.99.0.0/24", "AmneziaWG readiness check ok: wireguard_split_routes_ready", o.text);
    // A request and its answer: TCP through the tunnel both ways.
    EXPECT_EQ(test::http_get("10.99.0.1", 8080), test::kThroughTheTunnel);
    const std::vector<std::string> datagrams = capture->stop();
    EXPECT_GE(datagrams.size(), 4u) << "the handshake and the requests went by";
    const bool obfuscated = !o.text.empty();
    for (const std::string& d : datagrams) {
      EXPECT_NE(looks_like_wireguard(d), obfuscated) << "a datagram of " << d.size() << " bytes starts with "
                                                     << static_cast<int>(d.empty() ? -1 : d[0]);
    }
    disconnect_leaves_nothing();
    host_.reset();
  }
}

// The project's AmneziaWG fixture, with this test's keys and peer in place
// of its own, validates and connects with its own obfuscation values.
TEST_F(ConnectAwgTest, TheImportFixturesObfuscationConnects) {
  start_peer("jc=4\njmin=40\njmax=70\ns1=52\ns2=98\nh1=1422447311\nh2=1950621349\nh3=1154087117\nh4=1397536510\n");
  ASSERT_TRUE(peer_);
  const std::string fixture = test::read_all(fs::path(TOVRA_FIXTURE_DIR) / "import" / "amneziawg.conf");
  std::string awg;
  for (std::size_t at = 0; at < fixture.size();) {
    const std::size_t end = std::min(fixture.find('\n', at), fixture.size());
    const std::string_view t = text::trim(std::string_view(fixture).substr(at, end - at));
    if (t.starts_with("J") || t.starts_with("S") || t.starts_with("H")) awg += std::string(t) + "\n";
    at = end + 1;
  }
  ASSERT_NE(awg.find("Jc = 4\n"), std::string::npos) << fixture;
  connect_and_carry("10.99.0.0/24", "AmneziaWG readiness check ok: wireguard_split_routes_ready", awg);
  disconnect_leaves_nothing();
}

}  // namespace
}  // namespace tovra::runtime::awg_connect
