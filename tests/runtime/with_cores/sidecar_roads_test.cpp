// The servers a sidecar carries, connected through the program's own
// connect command with the real cores, as a provider gives them: by host
// name, the address off the local network and reached through the default
// route. Three namespaces: this process's own is the user's machine, a
// router stands between it and the "internet", which holds the test server
// (the official Hysteria 2 core, or Xray serving VLESS over XHTTP), the DNS
// server that knows the server's name, an HTTP target, a UDP echo and the
// HTTPS check target. In TUN mode the sidecar's own connections must leave
// beside the tunnel while the applications' traffic goes through it; in
// both modes a TCP request and a UDP datagram must reach the far end through
// the test server and come back.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/json/reader.h"
#include "common/json/value.h"
#include "common/sync/stop_signal.h"
#include "desktop/app/app_host.h"
#include "desktop/coreconfig/engine_table.h"
#include "desktop/runtime/probes/start_probes.h"
#include "tests/coreconfig/e2e/child_process.h"
#include "tests/coreconfig/e2e/dns_query.h"
#include "tests/coreconfig/e2e/http_target.h"
#include "tests/coreconfig/e2e/key_material.h"
#include "tests/coreconfig/e2e/proxy_fetch.h"
#include "tests/coreconfig/e2e/test_servers.h"
#include "tests/coreconfig/e2e/udp_echo.h"
#include "tests/runtime/loopback_namespace.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/gsettings_sandbox.h"
#include "tests/support/https_server.h"
#include "tests/support/loopback_host.h"
#include "tests/support/net_namespace.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

namespace fs = std::filesystem;
namespace e2e = test::e2e;
using json::Array;
using json::Object;
using test::NetNamespace;

const std::string kSingBox = TOVRA_SING_BOX_PATH;
const std::string kXray = TOVRA_XRAY_PATH;
const std::string kHysteria = TOVRA_HYSTERIA_PATH;

constexpr const char* kMachineLink = "srmachine0";
constexpr const char* kMachineAddress = "10.232.0.1";
constexpr const char* kRouterAddress = "10.232.0.2";  // also the LAN's DNS server
constexpr const char* kUplinkAddress = "10.233.0.1";
constexpr const char* kServerAddress = "10.233.0.2";  // off the machine's network
constexpr const char* kFarAddress = "198.51.100.10";  // the target, the echo and the check target
constexpr const char* kHysteriaName = "hy.tovra.test";
constexpr const char* kXhttpName = "xhttp.tovra.test";
constexpr const char* kPassword = "roads-password";
// The provider's resolver on the internet, the remote DNS of the settings,
// which alone knows the target's name.
constexpr const char* kRemoteDnsAddress = "198.51.100.53";
constexpr const char* kTargetName = "target.tovra.test";

std::string port_text(std::uint16_t port) { return std::to_string(port); }

// The machine's resolver, as /etc/resolv.conf names it to the cores: this
// process has a mount namespace of its own (its main made one), so the file
// laid over the machine's is seen by nothing else.
class ResolverFile {
 public:
  ResolverFile(const fs::path& dir, const std::string& server) {
    const fs::path file = dir / "resolv.conf";
    test::write_all(file, "nameserver " + server + "\n");
    mounted_ = ::mount(file.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  }
  ~ResolverFile() {
    if (mounted_) ::umount2("/etc/resolv.conf", MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  bool mounted_ = false;
};

// The machine, the router and the internet behind it.
struct RoutedNetwork {
  std::unique_ptr<NetNamespace> machine;
  std::unique_ptr<NetNamespace> router;
  std::unique_ptr<NetNamespace> internet;

  testing::AssertionResult build() {
    std::string why_not;
    machine = NetNamespace::current(why_not);
    router = NetNamespace::create(why_not);
    internet = NetNamespace::create(why_not);
    if (!machine || !router || !internet) return testing::AssertionFailure() << why_not;
    const test::VethPair lan{kMachineLink, std::string(kMachineAddress) + "/24", "srrouter0",
                             std::string(kRouterAddress) + "/24"};
    const test::VethPair uplink{"srrouter1", std::string(kUplinkAddress) + "/24", "srinternet0",
                                std::string(kServerAddress) + "/24"};
    for (auto step : {test::link_veth(*machine, *router, lan), test::link_veth(*router, *internet, uplink),
                      router->run({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}),
                      machine->run({"ip", "route", "add", "default", "via", kRouterAddress}),
                      internet->run({"ip", "route", "add", "default", "via", kUplinkAddress}),
                      internet->run({"ip", "address", "add", std::string(kFarAddress) + "/32", "dev", "lo"}),
                      internet->run({"ip", "address", "add", std::string(kRemoteDnsAddress) + "/32", "dev", "lo"})}) {
      if (!step) return step;
    }
    return testing::AssertionSuccess();
  }
  ~RoutedNetwork() {
    if (machine) (void)machine->run({"ip", "link", "del", kMachineLink});
  }
};

struct Road {
  const char* name;
  bool xray;  // else Hysteria 2
  const char* mode;
  bool by_name = true;  // else by its IP address
};
std::string label(const Road& road) {
  return std::string(road.name) + "_" + road.mode + (road.by_name ? "_by_name" : "_by_address");
}
void PrintTo(const Road& road, std::ostream* os) { *os << label(road); }

class SidecarRoadsTest : public testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    if (!test::in_loopback_namespace()) GTEST_SKIP() << "no network namespace of its own could be made";
    if (kSingBox.empty() || kXray.empty() || kHysteria.empty()) GTEST_SKIP() << "the cores are not installed";
    keys = &e2e::key_material(kSingBox);
    ASSERT_EQ(keys->error, "");
    ASSERT_TRUE(network.build());
    // Proxy mode points the desktop's proxy settings (a keyfile store) at the port.
    test::GSettingsSandbox::instance().reset_all();
    resolver = std::make_unique<ResolverFile>(dir.path(), kRouterAddress);
    ASSERT_TRUE(resolver->mounted()) << "cannot lay a resolver file over /etc/resolv.conf";
    start_dns();
    network.internet->inside([&] {
      target = std::make_unique<e2e::HttpTarget>(kFarAddress, std::string(48 * 1024, 'r'));
      echo = std::make_unique<e2e::UdpEcho>(kFarAddress);
      check = std::make_unique<test::HttpsServer>(
          certificates, [](const test::SeenRequest&) {
            test::ScriptedResponse no_content;
            no_content.status = 204;
            return no_content;
          }, kFarAddress);
    });
    ASSERT_TRUE(target->listening() && echo->bound());
  }
  void TearDown() override {
    if (host) {
      (void)e2e::command(*host, "disconnect");
      host.reset();
    }
  }

  // A sing-box DNS server on the router that knows the servers' names, and
  // the remote one on the internet that knows the target's.
  void start_dns() {
    const auto serve_dns = [&](const NetNamespace& ns, const char* listen, Object names, const std::string& name) {
      Object dns_in{{"type", "direct"}, {"tag", "dns-in"}, {"listen", listen}, {"listen_port", 53u},
                    {"network", "udp"}};
      Object hosts{{"type", "hosts"}, {"tag", "hosts"}, {"predefined", std::move(names)}};
      Object config{{"log", Object{{"level", "info"}}},
                    {"inbounds", Array{std::move(dns_in)}},
                    {"dns", Object{{"servers", Array{std::move(hosts)}}}},
                    {"route", Object{{"rules", Array{Object{{"inbound", Array{"dns-in"}}, {"action", "hijack-dns"}}}}}}};
      servers.push_back(in(ns, kSingBox, {"run", "-c"}, json::Value(std::move(config)), name));
      // Answering before the connect, which looks the servers' names up.
      EXPECT_TRUE(e2e::wait_for_output(*servers.back(), "sing-box started"));
    };
    serve_dns(*network.router, kRouterAddress, Object{{kHysteriaName, kServerAddress}, {kXhttpName, kServerAddress}},
              "lan-dns");
    serve_dns(*network.internet, kRemoteDnsAddress, Object{{kTargetName, kFarAddress}}, "remote-dns");
  }

  // `program` with `args` and the configuration file, in namespace `ns`.
  std::unique_ptr<e2e::ChildProcess> in(const NetNamespace& ns, const std::string& program,
                                        std::vector<std::string> args, const json::Value& config,
                                        const std::string& name) {
    const fs::path file = dir / (name + ".json");
    test::write_all(file, json::to_indented(config));
    args.insert(args.begin(), program);
    args.push_back(file.string());
    std::vector<std::string> line = ns.command(args);
    const std::string launcher = line.front();
    line.erase(line.begin());
    return std::make_unique<e2e::ChildProcess>(launcher, line, dir / (name + ".log"));
  }

  // The test server of the road on the internet; the link the provider gives.
  std::string serve(const Road& road) {
    if (road.xray) {
      Object settings{{"clients", Array{Object{{"id", keys->uuid}}}}, {"decryption", "none"}};
      Object stream{{"network", "xhttp"},
                    {"security", "tls"},
                    {"tlsSettings", e2e::xray_server_tls(*keys)},
                    {"xhttpSettings", Object{{"path", "/xhttp"}}}};
      Object inbound{{"port", 8443u}, {"protocol", "vless"}, {"settings", std::move(settings)},
                     {"streamSettings", std::move(stream)}};
      servers.push_back(in(*network.internet, kXray, {"run", "-c"},
                           e2e::xray_server(std::move(inbound), kServerAddress, "198.51.100.0/24"),
                           "xray-server"));
      EXPECT_TRUE(network.internet->inside([&] { return e2e::wait_for_listener(*servers.back(), kServerAddress, 8443); }));
      return "vless://" + keys->uuid + "@" + server_host(road, kXhttpName) + ":8443?type=xhttp&security=tls&sni=" + e2e::kTlsServerName +
             "&path=%2Fxhttp&mode=auto&pcs=" + keys->certificate_sha256 + "#xhttp-by-name";
    }
    servers.push_back(in(*network.internet, kHysteria, {"server", "--disable-update-check", "-c"},
                         e2e::hysteria_server(*keys, 8443, kPassword, kServerAddress), "hysteria-server"));
    EXPECT_TRUE(e2e::wait_for_output(*servers.back(), e2e::kHysteriaServerUp));
    return e2e::hysteria_link(*keys, 8443, kPassword, "hysteria-by-name", server_host(road, kHysteriaName));
  }
  static std::string server_host(const Road& road, const char* name) { return road.by_name ? name : kServerAddress; }

  void start_host(const Road& road, const std::string& link) {
    e2e::link_cores(dir / "data" / "core", kSingBox, kXray);
    fs::create_symlink(kHysteria, dir / "data" / "core" / "hysteria");
    const std::string check_url = std::string("https://") + kFarAddress + ":" + port_text(check->port()) + "/generate_204";
    app::AppHostOptions options{dir / "data", {shell::running_program_path}, {}};
    options.connection.programs = {CoreProgram{"sing-box", "sing-box", TOVRA_SING_BOX_SHA256},
                                   CoreProgram{"xray", "Xray", TOVRA_XRAY_SHA256},
                                   CoreProgram{"hysteria", "Hysteria", TOVRA_HYSTERIA_SHA256}};
    options.connection.check_endpoints.public_targets = {check_url};
    options.connection.check_endpoints.extra_ca_pem = certificates.ca_pem;
    options.connection.probes = std::make_shared<SystemStartProbes>(
        options.connection.check_endpoints, &probes_stop, ProbeTargets{check_url, {}, certificates.ca_pem});
    auto started = app::AppHost::start(std::move(options), events);
    ASSERT_TRUE(started) << started.error().message;
    host = std::move(*started);
    auto server = e2e::server_record(link, "srv-1");
    ASSERT_TRUE(server) << link;
    ASSERT_EQ(server->address, server_host(road, road.xray ? kXhttpName : kHysteriaName));
    proxy_port = e2e::free_ports(e2e::kClientAddress, 1, false)[0];
    host->state().data.with([&](state::AppStateData& d) {
      d.servers = {*server};
      d.settings.connection_mode = road.mode;
      d.settings.proxy_port = proxy_port;
      d.settings.health_check_enabled = true;
      d.settings.health_check_url = check_url;
      d.settings.ping_test_url = check_url;
      d.settings.clash_api_enabled = false;
      d.settings.fastest_enabled = false;
      d.settings.remote_dns = kRemoteDnsAddress;
      d.settings.dns_primary = kRemoteDnsAddress;
      d.settings.local_dns = kRouterAddress;
      d.settings.dns_secondary = kRouterAddress;
    });
  }

  std::string logs() {
    std::string text = e2e::log_texts(dir / "data" / "logs", {"tovra.log", "core-err.log", "xray-out.log",
                                                              "xray-err.log", "hysteria-out.log", "hysteria-err.log"});
    for (const auto& server : servers) text += "\n--- " + server->command() + ":\n" + server->log_text();
    return text;
  }

  // The TUN inbound's route_exclude_address in the configuration sing-box runs.
  Array tun_route_exclusions() {
    const Result<json::Value> config =
        json::parse(test::read_all(dir / "data" / "config" / std::string(coreconfig::kSingBoxConfigFile)));
    if (!config) return {};
    for (const json::Value& in : config->get("inbounds")->as_array()) {
      const json::Value* list = in.get("route_exclude_address");
      if (list != nullptr && list->is_array()) return list->as_array();
    }
    return {};
  }

  test::TempDir dir;
  const e2e::KeyMaterial* keys = nullptr;
  RoutedNetwork network;
  std::unique_ptr<ResolverFile> resolver;
  const test::TestCertificates certificates = test::make_test_certificates({"check.tovra.test", kFarAddress});
  std::vector<std::unique_ptr<e2e::ChildProcess>> servers;
  std::unique_ptr<e2e::HttpTarget> target;
  std::unique_ptr<e2e::UdpEcho> echo;
  std::unique_ptr<test::HttpsServer> check;
  sync::StopSignal probes_stop;
  test::RecordingSnapshotSink events;
  std::unique_ptr<app::AppHost> host;
  std::uint16_t proxy_port = 0;
};

TEST_P(SidecarRoadsTest, AServerCarriesTcpAndUdpBothWaysThroughTheServer) {
  const Road& road = GetParam();
  const std::string link = serve(road);
  start_host(road, link);
  ASSERT_TRUE(host);
  const bool tun = std::string(road.mode) == "tun";

  const shell::CommandReply connected = e2e::command(*host, "connect", R"({"serverId":"srv-1"})");
  ASSERT_TRUE(connected) << connected.error().message << logs();
  // In TUN mode the server's address, by name resolved before the start,
  // stays out of the tunnel's routes, so the sidecar's packets to it never
  // depend on sing-box finding their process.
  if (tun) {
    EXPECT_EQ(tun_route_exclusions(), Array{json::Value(std::string(kServerAddress) + "/32")}) << logs();
  }

  // TCP: the request goes up, the 48 KiB body comes down, and the target
  // saw it arrive from the test server's exit.
  const std::string path = std::string("/") + road.name + "/" + road.mode;
  const std::string proxy = tun ? std::string() : "socks5://127.0.0.1:" + port_text(proxy_port);
  const e2e::FetchOutcome got = e2e::fetch_with_retries(proxy, target->url(path));
  ASSERT_TRUE(got.transferred) << got.error << logs();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, target->body());
  bool seen = false;
  for (const e2e::SeenRequest& r : target->requests()) {
    if (r.path != path) continue;
    seen = true;
    EXPECT_EQ(r.peer, e2e::kExitAddress) << "a request that did not leave through the test server";
  }
  EXPECT_TRUE(seen) << logs();

  // UDP: one datagram there and its answer back, through the server's exit.
  const std::string payload = std::string("datagram over ") + road.name;
  std::string error;
  const std::optional<std::string> answer =
      tun ? e2e::udp_exchange(kFarAddress, echo->port(), payload)
          : e2e::socks5_udp_exchange(proxy_port, kFarAddress, echo->port(), payload, error);
  ASSERT_TRUE(answer) << error << logs();
  EXPECT_EQ(*answer, e2e::UdpEcho::answer(payload, e2e::kExitAddress));

  // An application's DNS question in TUN mode is answered by the remote
  // DNS server, over UDP through the server.
  if (tun) {
    const e2e::DnsAnswer resolved = e2e::query_a_records(kRemoteDnsAddress, 53, kTargetName);
    ASSERT_TRUE(resolved.answered) << resolved.error << logs();
    EXPECT_EQ(resolved.addresses, std::vector<std::string>{kFarAddress}) << logs();
  }

  // sing-box logs every connection the tunnel brings it: none went to the
  // server, not even one the sidecar's process rule would have sent out.
  if (tun) {
    const std::string core_log = e2e::log_texts(dir / "data" / "logs", {"core-out.log", "core-err.log"});
    EXPECT_EQ(core_log.find(std::string(kServerAddress) + ":8443"), std::string::npos)
        << "the sidecar's own traffic entered the tunnel\n" << logs();
  }

  ASSERT_TRUE(e2e::command(*host, "disconnect"));
  host.reset();
}

INSTANTIATE_TEST_SUITE_P(Roads, SidecarRoadsTest,
                         testing::Values(Road{"hysteria", false, "tun"}, Road{"xhttp", true, "tun"},
                                         Road{"hysteria", false, "proxy"}, Road{"xhttp", true, "proxy"},
                                         // By address: the road the excluded address keeps out of the tunnel.
                                         Road{"xhttp", true, "tun", false}),
                         [](const testing::TestParamInfo<Road>& p) { return label(p.param); });

}  // namespace
}  // namespace tovra::runtime
