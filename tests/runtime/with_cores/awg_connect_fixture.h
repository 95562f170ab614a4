#pragma once
// The AmneziaWG connect tests' fixture: this process's network namespace
// is the user's machine, a namespace of the test's own holds the peer (the
// real engine) with an HTTP server and an HTTPS check target behind it.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/json/reader.h"
#include "common/sync/stop_signal.h"
#include "common/text/text.h"
#include "common/text/text.h"
#include "desktop/app/app_host.h"
#include "desktop/runtime/core_connection_runtime.h"
#include "desktop/state/store/connection_history.h"
#include "desktop/state/store/operation_guard.h"
#include "platform/service_manager.h"
#include "platform/sha256_stream.h"
#include "tests/runtime/loopback_namespace.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/file_digest.h"
#include "tests/support/https_server.h"
#include "tests/support/net_namespace.h"
#include "tests/support/protect_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wireguard_peer.h"

namespace tovra::runtime::awg_connect {

namespace fs = std::filesystem;
using test::NetNamespace;

using test::digest_of;

// The system's probes, with a step of the test's own before each tunnel
// health check (whose answer stays the real one).
class ProbesWithHealthHook final : public StartProbes {
 public:
  ProbesWithHealthHook(std::shared_ptr<StartProbes> real, std::function<void()> before_health)
      : real_(std::move(real)), before_health_(std::move(before_health)) {}
  Result<std::uint64_t> candidate_through_sidecar(const state::TovraSettings& settings, std::uint16_t port,
                                                  const SocksCredentials& hop,
                                                  std::chrono::milliseconds limit) override {
    return real_->candidate_through_sidecar(settings, port, hop, limit);
  }
  Result<std::uint64_t> candidate_alone(const state::TovraServer& server, const state::TovraSettings& settings,
                                        std::chrono::milliseconds limit, const ProbeCores& cores) override {
    return real_->candidate_alone(server, settings, limit, cores);
  }
  Result<std::uint64_t> through_local_proxy(const state::TovraSettings& settings, std::uint16_t port,
                                            std::chrono::milliseconds limit) override {
    return real_->through_local_proxy(settings, port, limit);
  }
  bool has_health_check() const override { return real_->has_health_check(); }
  Status tunnel_health(std::string_view alias, const state::TovraSettings& settings,
                       std::optional<net::IpAddress> bind) override {
    before_health_();
    return real_->tunnel_health(alias, settings, bind);
  }
  bool elevated() override { return real_->elevated(); }

 private:
  std::shared_ptr<StartProbes> real_;
  std::function<void()> before_health_;
};

class ConnectAwgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::in_loopback_namespace()) GTEST_SKIP() << "no network namespace of its own could be made";
    std::string why;
    user_ = NetNamespace::current(why);
    ASSERT_TRUE(user_) << why;
    peer_ns_ = NetNamespace::create(why);
    ASSERT_TRUE(peer_ns_) << why;
    ASSERT_TRUE(test::link_veth(*peer_ns_, *user_, {"vpeer", "10.231.0.1/24", "vuser", "10.231.0.2/24"}));
    // The peer is a server elsewhere, behind a gateway of the user's LAN: a
    // host of the LAN itself is no endpoint.
    ASSERT_TRUE(peer_ns_->run({"ip", "address", "add", "198.51.100.1/32", "dev", "lo"}));
    ASSERT_TRUE(user_->run({"ip", "route", "add", "198.51.100.1/32", "via", "10.231.0.1"}));
    start_peer("");
    ASSERT_TRUE(peer_);
    // The health check's HTTPS target, behind the peer as well.
    const test::TestCertificates certs = test::make_test_certificates({"192.0.2.80"});
    check_ca_ = certs.ca_pem;
    check_ = peer_ns_->inside([&] {
      return std::make_unique<test::HttpsServer>(
          certs,
          [](const test::SeenRequest&) {
            test::ScriptedResponse answer;
            answer.body = R"({"ip":"10.99.0.2"})";
            return answer;
          },
          "192.0.2.80");
    });
    check_url_ = "https://192.0.2.80:" + std::to_string(check_->port()) + "/ip";
    rules_before_ = user_output({"ip", "rule", "show"});
    routing_before_ = routing();
  }

  // The peer (the same engine as the program's, as the server), with the
  // engine's AmneziaWG lines `obfuscation`; one started before goes first.
  void start_peer(const std::string& obfuscation) {
    peer_.reset();
    test::WireGuardPeer::Options options;
    options.engine = TOVRA_WIREGUARD_GO;
    options.interface = "wgpeer";
    options.keys = server_keys_;
    options.client_public_hex = client_keys_.public_hex;
    options.client_allowed = "10.99.0.2/32";
    options.address = "10.99.0.1/24";
    options.obfuscation = obfuscation;
    peer_ = test::WireGuardPeer::start(*peer_ns_, options);
  }

  void TearDown() override {
    // A tunnel a failed test left up would outlive it (its engine's socket
    // is the machine's, whatever the namespace).
    if (host_ && host_->state().data.with([](const state::AppStateData& d) { return d.awg_runtime.has_value(); })) {
      (void)command("disconnect", json::Value(json::Object{}));
    }
    host_.reset();
    check_.reset();
    peer_.reset();
    // The pair goes now: the kernel takes a namespace's links down some time
    // after its end, and the next test makes the same pair.
    if (user_) {
      std::string out;
      (void)user_->run({"ip", "link", "del", "vuser"}, out);
    }
  }

  std::string user_output(const std::vector<std::string>& argv) {
    std::string out;
    EXPECT_TRUE(user_->run(argv, out));
    return out;
  }
  // Every route of every table and every rule, both families, once the
  // link's own IPv6 address has settled (it comes a moment after the link is
  // up, and with it a route).
  std::string routing() {
    for (int i = 0; i < 100; ++i) {
      const std::string addresses = user_output({"ip", "-6", "address", "show", "scope", "link"});
      if (addresses.find("fe80") != std::string::npos && addresses.find("tentative") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string all;
    for (const char* family : {"-4", "-6"}) {
      all += user_output({"ip", family, "route", "show", "table", "all"});
      all += user_output({"ip", family, "rule", "show"});
    }
    return all;
  }
  // The health command's report on the running connection.
  json::Value health() {
    const shell::CommandReply reply = command("connection_health", json::Value(json::Object{}));
    EXPECT_TRUE(reply) << reply.error().message;
    const auto report = json::parse(reply ? *reply : std::string("{}"));
    EXPECT_TRUE(report);
    return report ? *report : json::Value();
  }

  // The program with the helper in its core folder, pinned by its digest.
  void start_program() {
    const fs::path core_dir = dir_ / "data" / "core";
    fs::create_directories(core_dir);
    fs::copy_file(TOVRA_AWG_HELPER, core_dir / "tovra-awg-service", fs::copy_options::overwrite_existing);
    fs::copy_file(TOVRA_WIREGUARD_GO, core_dir / "amneziawg-go", fs::copy_options::overwrite_existing);
    app::AppHostOptions options{dir_ / "data", {shell::running_program_path}, {}};
    options.connection.programs = {CoreProgram{"sing-box", "sing-box", ""}, CoreProgram{"xray", "Xray", ""},
                                   CoreProgram{"hysteria", "Hysteria", ""},
                                   CoreProgram{"tovra-awg-service", "AmneziaWG", digest_of(core_dir / "tovra-awg-service")}};
    options.connection.check_endpoints.public_targets = {check_url_};
    options.connection.check_endpoints.extra_ca_pem = check_ca_;
    options.connection.health_targets = ProbeTargets{check_url_, {}, check_ca_};
    options.connection.probes = std::make_shared<ProbesWithHealthHook>(
        std::make_shared<SystemStartProbes>(options.connection.check_endpoints, &stop_,
                                            options.connection.health_targets),
        [this] {
          if (before_health_) before_health_();
        });
    auto started = app::AppHost::start(std::move(options), events_);
    ASSERT_TRUE(started) << started.error().message;
    host_ = std::move(*started);
    host_->state().data.with([&](state::AppStateData& d) {
      d.settings.connection_mode = "tun";
      d.settings.health_check_enabled = true;
      d.settings.health_check_url = check_url_;
      d.settings.clash_api_enabled = false;
      d.settings.fastest_enabled = false;
    });
  }

  shell::CommandReply command(std::string_view name, const json::Value& args) {
    std::promise<shell::CommandReply> reply;
    host_->dispatcher().dispatch_command(name, args, [&reply](shell::CommandReply r) { reply.set_value(std::move(r)); });
    host_->wait_idle();
    return reply.get_future().get();
  }

  // The user's server as a share link: the tunnel's configuration text.
  std::string share_link(const std::string& allowed, const std::string& interface_extra = "") const {
    const std::string conf = "[Interface]\nPrivateKey = " + client_keys_.private_b64 +
                             "\nAddress = 10.99.0.2/32\n" + interface_extra + "\n[Peer]\nPublicKey = " +
                             server_keys_.public_b64 +
                             "\nAllowedIPs = " + allowed + "\nEndpoint = 198.51.100.1:51820\n" +
                             (keepalive_ ? "PersistentKeepalive = 25\n" : "");
    return "awg://" + text::base64_encode(conf) + "#Peer";
  }

  std::string logs() const {
    std::string out;
    for (const fs::path& log : {dir_ / "data" / "logs" / "tovra.log", dir_ / "helper-root" / "log" / "TovraAWG.log",
                                dir_ / "helper-root" / "log" / "tovra-awg-service.log"}) {
      if (fs::exists(log)) out += "\n--- " + log.filename().string() + ":\n" + test::read_all(log);
    }
    return out;
  }

  // Makes the share link the list's one server (server_id_) and connects it.
  shell::CommandReply connect_link(const std::string& link) {
    host_->state().data.with([](state::AppStateData& d) { d.servers = state::ServerList(); });
    json::Object added;
    added.set("link", json::Value(link));
    const shell::CommandReply reply = command("add_link", json::Value(std::move(added)));
    EXPECT_TRUE(reply) << reply.error().message;
    server_id_ = host_->state().data.with([](const state::AppStateData& d) {
      return d.servers.size() == 1 ? d.servers.front().id : std::string();
    });
    EXPECT_FALSE(server_id_.empty());
    json::Object args;
    args.set("serverId", json::Value(server_id_));
    return command("connect", json::Value(std::move(args)));
  }

  void connect_and_carry(const std::string& allowed, std::string_view proven, const std::string& interface_extra = "") {
    start_program();
    ASSERT_TRUE(host_);
    const shell::CommandReply connected = connect_link(share_link(allowed, interface_extra));
    ASSERT_TRUE(connected) << connected.error().message << logs();
    const auto snapshot = json::parse(*connected);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(*snapshot->get_string("active_server_id"), server_id_);
    EXPECT_TRUE(host_->state().data.with([](const state::AppStateData& d) { return d.awg_runtime.has_value(); }));
    EXPECT_NE(logs().find(proven), std::string::npos) << logs();

    EXPECT_NE(user_output({"ip", "address", "show", "dev", "TovraAWG"}).find("inet 10.99.0.2/32"), std::string::npos);
    // A plain request, with no proxy anywhere, reaches the server behind
    // the peer.
    EXPECT_EQ(test::http_get("10.99.0.1", 8080), test::kThroughTheTunnel);
    // The program's copy of the private key is gone once the tunnel runs.
    const fs::path config_dir = dir_ / "data" / "config";
    EXPECT_FALSE(fs::exists(config_dir / "TovraAWG.conf"));
    EXPECT_FALSE(fs::exists(config_dir / "TovraAWGCheck.conf"));
    const auto history = state::load_connection_history(host_->state().paths.history_file);
    ASSERT_TRUE(history && !history->empty());
    EXPECT_EQ(history->back().event, "connected");
    EXPECT_EQ(history->back().mode, "tun");
    EXPECT_EQ(history->back().message, "AmneziaWG service started");

    // The status asked again later finds the service running.
    host_->state().data.with([](state::AppStateData& d) { d.awg_runtime->status_checked_ms -= 5000; });
    EXPECT_TRUE(host_->runtime().core_status(host_->state()).empty());
    EXPECT_EQ(host_->state().data.with([](const state::AppStateData& d) { return d.awg_runtime->failed_status_checks; }),
              0);
  }

  void disconnect_leaves_nothing() {
    const shell::CommandReply disconnected = command("disconnect", json::Value(json::Object{}));
    ASSERT_TRUE(disconnected) << disconnected.error().message;
    EXPECT_FALSE(host_->state().data.with([](const state::AppStateData& d) { return d.awg_runtime.has_value(); }));
    EXPECT_EQ(user_output({"ip", "-o", "link", "show"}).find("TovraAWG"), std::string::npos);
    const std::string routes = user_output({"ip", "route", "show", "table", "all"});
    EXPECT_EQ(routes.find("TovraAWG"), std::string::npos) << routes;
    EXPECT_EQ(routes.find("table 51820"), std::string::npos) << routes;
    EXPECT_EQ(user_output({"ip", "rule", "show"}), rules_before_);
    EXPECT_EQ(routing(), routing_before_);
    EXPECT_EQ(test::http_get("10.99.0.1", 8080), "");
  }

  test::TempDir dir_;
  test::ScopedEnvVar helper_root_{"TOVRA_AWG_TEST_ROOT", (dir_ / "helper-root").string()};
  std::unique_ptr<NetNamespace> user_;
  std::unique_ptr<NetNamespace> peer_ns_;
  test::WgKeyPair server_keys_ = test::wg_key_pair(2);
  test::WgKeyPair client_keys_ = test::wg_key_pair(1);
  std::unique_ptr<test::WireGuardPeer> peer_;
  std::unique_ptr<test::HttpsServer> check_;
  std::string check_url_;
  std::string check_ca_;
  std::string rules_before_;
  std::string routing_before_;
  sync::StopSignal stop_;
  // Run before each tunnel health check of a start.
  std::function<void()> before_health_;
  test::RecordingSnapshotSink events_;
  std::unique_ptr<app::AppHost> host_;
  std::string server_id_;
  // Whether the texts ask the engine for a persistent keepalive.
  bool keepalive_ = true;
};

// The obfuscation of a text as the program gets it, and the same settings in
// the engine's own lines for the peer (the server's side is written by
// hand, not by the program).
struct Obfuscation {
  const char* name;
  std::string text;
  std::string peer;
};

inline const Obfuscation kAwg10{"AmneziaWG 1.0",
                         "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 15\nS2 = 18\nH1 = 1853641271\nH2 = 2024914452\n"
                         "H3 = 906731213\nH4 = 1571325092\n",
                         "jc=4\njmin=40\njmax=70\ns1=15\ns2=18\nh1=1853641271\nh2=2024914452\nh3=906731213\n"
                         "h4=1571325092\n"};
inline const Obfuscation kAwg20{"AmneziaWG 2.0",
                         "Jc = 3\nJmin = 30\nJmax = 60\nS1 = 20\nS2 = 25\nS3 = 12\nS4 = 8\nH1 = 100000-200000\n"
                         "H2 = 300000-400000\nH3 = 500000 - 600000\nH4 = 700000-800000\n"
                         "I1 = <b 0xc2000000010800><r 16><t>\n",
                         "jc=3\njmin=30\njmax=60\ns1=20\ns2=25\ns3=12\ns4=8\nh1=100000-200000\nh2=300000-400000\n"
                         "h3=500000-600000\nh4=700000-800000\n"};

}  // namespace tovra::runtime::awg_connect
