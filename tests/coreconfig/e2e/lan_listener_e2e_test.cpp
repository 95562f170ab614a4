// LAN sharing on the real sing-box: the program's proxy-mode file with the
// LAN listener, run in a namespace that stands for this machine (loopback
// and one LAN link), with a second namespace on that link for another host
// of the LAN. A client on that host with the sharing password reaches the
// LAN (and would reach the proxy), but no service of this machine, on
// loopback or on its own LAN address, while the machine's own applications
// keep reaching them through the local listener.

#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/json/reader.h"
#include "common/json/value.h"
#include "desktop/coreconfig/sing_box_config.h"
#include "desktop/runtime/own_addresses.h"
#include "desktop/state/records/lan_listener_port.h"
#include "desktop/state/records/settings.h"
#include "platform/network_interfaces.h"
#include "tests/coreconfig/clash_api_secret.h"
#include "tests/coreconfig/core_check.h"
#include "tests/coreconfig/e2e/child_process.h"
#include "tests/coreconfig/e2e/http_target.h"
#include "tests/coreconfig/e2e/proxy_fetch.h"
#include "tests/support/net_namespace.h"
#include "tests/support/temp_dir.h"

namespace tovra::test::e2e {
namespace {

constexpr const char* kMachineAddress = "10.57.0.1";
constexpr const char* kLanHostAddress = "10.57.0.2";
constexpr const char* kLanUser = "neighbour";
constexpr const char* kLanPassword = "a-long-sharing-password";

// A server nothing is sent to: every request here stays on the LAN or this
// machine, which the LAN bypass sends direct.
state::TovraServer unused_server() {
  state::TovraServer s;
  s.id = "srv-1";
  s.name = "Edge";
  s.protocol = "trojan";
  s.address = "203.0.113.5";
  s.port = 443;
  s.raw = *json::parse(R"({"type":"trojan","server":"203.0.113.5","server_port":443,"password":"pw",
                           "tls":{"enabled":true,"server_name":"edge.example"}})");
  return s;
}

bool seen(const HttpTarget& target, const std::string& path) {
  for (const SeenRequest& r : target.requests()) {
    if (r.path == path) return true;
  }
  return false;
}

TEST(LanListenerE2eTest, TheLanReachesTheLanButNeverThisMachine) {
  TOVRA_SKIP_WITHOUT_SING_BOX();
  std::string why;
  const auto machine = NetNamespace::create(why);
  if (!machine) GTEST_SKIP() << why;
  const auto lan_host = NetNamespace::create(why);
  ASSERT_TRUE(lan_host) << why;
  const std::string tag = std::to_string(::getpid() % 100000);
  ASSERT_TRUE(link_veth(*machine, *lan_host,
                        {"lm" + tag, std::string(kMachineAddress) + "/24", "lh" + tag, std::string(kLanHostAddress) + "/24"}));

  // A service of this machine on every address it has (loopback and its LAN
  // address), and one of the other host.
  const std::unique_ptr<HttpTarget> machine_service =
      machine->inside([&] { return std::make_unique<HttpTarget>("0.0.0.0", "machine"); });
  const std::unique_ptr<HttpTarget> lan_service =
      lan_host->inside([&] { return std::make_unique<HttpTarget>(kLanHostAddress, "lan host"); });
  ASSERT_TRUE(machine_service->listening() && lan_service->listening());

  // As a start reads them, on this machine.
  std::vector<net::IpAddress> own;
  std::string unread;
  machine->inside([&] {
    Result<std::vector<net::IpAddress>> read = runtime::read_own_addresses(*platform::make_network_interfaces());
    if (read) {
      own = std::move(*read);
    } else {
      unread = read.error().message;
    }
  });
  ASSERT_TRUE(unread.empty()) << unread;

  state::TovraSettings s = state::default_settings();
  s.connection_mode = "proxy";
  s.proxy_port = machine->inside([] { return free_ports("127.0.0.1", 1, false)[0]; });
  s.clash_api_enabled = false;
  s.bypass_lan = true;
  s.allow_lan = true;
  s.socks_auth_required = true;
  s.socks_username = kLanUser;
  s.socks_password = kLanPassword;
  for (std::string* dns : {&s.remote_dns, &s.local_dns, &s.dns_primary, &s.dns_secondary}) *dns = "127.0.0.1";
  const Result<std::uint16_t> lan_port = state::pick_lan_listener_port(s);
  ASSERT_TRUE(lan_port) << lan_port.error().message;

  TempDir dir;
  const state::TovraServer server = unused_server();
  const Result<json::Value> config = coreconfig::build_sing_box_config(
      server, server.raw.parse(), s, dir.path(), server.address, std::nullopt, kClashApiSecret, std::nullopt, own);
  ASSERT_TRUE(config) << config.error().message;
  write_all(dir / "tovra-sing-box.json", json::to_indented(*config));
  const std::vector<std::string> argv =
      machine->command({kSingBoxPath, "run", "-c", (dir / "tovra-sing-box.json").string()});
  ChildProcess core(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), dir / "sing-box.log");
  ASSERT_TRUE(machine->inside([&] { return wait_for_listener(core, "127.0.0.1", s.proxy_port); }));
  ASSERT_TRUE(machine->inside([&] { return wait_for_listener(core, kMachineAddress, *lan_port); }));

  const std::string lan_proxy = std::string("socks5h://") + kLanUser + ":" + kLanPassword + "@" + kMachineAddress +
                                ":" + std::to_string(*lan_port);
  const auto from_lan = [&](const std::string& url) {
    return lan_host->inside([&] { return fetch_with_retries(lan_proxy, url, 2); });
  };

  const std::string local_proxy = "socks5h://127.0.0.1:" + std::to_string(s.proxy_port);
  const auto from_machine = [&](const std::string& url) {
    return machine->inside([&] { return fetch_with_retries(local_proxy, url, 2); });
  };

  // A LAN host reaches the LAN through the shared listener.
  const FetchOutcome lan = from_lan(lan_service->url("/lan"));
  ASSERT_TRUE(lan.transferred) << lan.error << core.log_text();
  EXPECT_EQ(lan.body, "lan host");

  // Each address of this machine: the machine's own applications reach the
  // service there through the local listener, a LAN host through the shared
  // one does not.
  const std::string port = std::to_string(machine_service->port());
  const struct Case {
    const char* label;
    std::string host;
  } cases[] = {
      {"loopback", "127.0.0.1"},
      {"another loopback address", "127.0.0.9"},
      {"IPv4-mapped loopback", "[::ffff:127.0.0.1]"},
      {"the machine's LAN address", kMachineAddress},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string local_path = "/local-" + std::to_string(n);
    const std::string shared_path = "/shared-" + std::to_string(n++);
    const FetchOutcome local = from_machine("http://" + c.host + ":" + port + local_path);
    EXPECT_TRUE(local.transferred) << local.error << core.log_text();
    EXPECT_EQ(local.body, "machine");
    const FetchOutcome shared = from_lan("http://" + c.host + ":" + port + shared_path);
    EXPECT_FALSE(shared.transferred) << shared.body;
    EXPECT_FALSE(seen(*machine_service, shared_path)) << core.log_text();
  }
}

}  // namespace
}  // namespace tovra::test::e2e
