// The program's TUN-mode configuration carries traffic: the server the user
// imports from a share link, the connection's sing-box file as the program
// builds it, checked and run by the real sing-box on the client side of the
// TUN testbed. Plain requests (no proxy settings), by address and by a name
// that only the server side's DNS knows, must reach the target through the
// tunnel and the test server, and a stop must leave the client side's
// interfaces, rules and routes as they were.

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "desktop/coreconfig/connection_files.h"
#include "desktop/servers/share_link.h"
#include "desktop/state/records/settings.h"
#include "tests/coreconfig/checked_files.h"
#include "tests/coreconfig/clash_api_secret.h"
#include "tests/coreconfig/core_check.h"
#include "tests/coreconfig/e2e/child_process.h"
#include "tests/coreconfig/e2e/tun_testbed.h"
#include "tests/support/temp_dir.h"

namespace tovra::test::e2e {
namespace {

using namespace std::chrono_literals;

// Settings that change what the TUN inbound asks of the system.
struct TunCase {
  const char* name;
  void (*adjust)(state::TovraSettings&);
};
void PrintTo(const TunCase& c, std::ostream* os) { *os << c.name; }

const TunCase kCases[] = {
    {"defaults", [](state::TovraSettings&) {}},
    {"strict_route_off", [](state::TovraSettings& s) { s.strict_route = false; }},
    {"ipv4_only", [](state::TovraSettings& s) { s.ip_family = "ipv4_only"; }},
    {"fake_dns", [](state::TovraSettings& s) { s.fake_dns = true; }},
};

// Whether `address` is one of the fake addresses the configuration hands out.
bool is_fake_address(const std::string& address) {
  return address.starts_with("198.18.") || address.starts_with("198.19.");
}

class TunModeE2eTest : public testing::TestWithParam<TunCase> {};

TEST_P(TunModeE2eTest, PlainRequestsTakeTheTunnelAndAStopLeavesNothing) {
  TOVRA_SKIP_WITHOUT_SING_BOX();
  std::string why_not;
  const auto bed = TunTestbed::create(kSingBoxPath, why_not);
  if (!bed) {
    if (HasFailure()) return;
    GTEST_SKIP() << why_not;
  }
  // Without a tunnel the target answers directly and says so: a request
  // that bypassed the tunnel would be seen.
  ASSERT_TRUE(bed->request_target("/before", Route::direct)) << bed->server_log();
  const ClientRouting before = bed->client_routing();

  auto server = servers::parse_share_link(bed->server_link(), 0);
  ASSERT_TRUE(server.has_value()) << bed->server_link();
  state::TovraSettings settings = state::default_settings();
  ASSERT_EQ(settings.connection_mode, "tun");
  TunTestbed::use_server_dns(settings);
  GetParam().adjust(settings);
  TempDir dir;
  const coreconfig::ConnectionInputs inputs{.config_dir = dir.path(),
                                            .sidecar_port = 0,
                                            .socks_auth = {},
                                            .clash_api_secret = kClashApiSecret,
                                            .program_suffix = {},
                                            .rule_set_folder = {}};
  auto files = test::checked_connection_files(*server, settings, inputs);
  ASSERT_TRUE(files.has_value()) << files.error().message;
  ASSERT_EQ(files->engine, state::ConnectionEngine::SingBox);
  ASSERT_EQ(files->files.size(), 1u);
  ASSERT_EQ(files->files[0].name, coreconfig::kSingBoxConfigFile);
  const auto config = dir / files->files[0].name;
  write_all(config, files->files[0].content);

  const CommandOutcome checked = run_command(kSingBoxPath, {"check", "-c", config.string()}, dir.path());
  ASSERT_TRUE(checked.succeeded) << checked.output << "\n" << files->files[0].content;

  ChildProcess core(kSingBoxPath, {"run", "-c", config.string()}, dir / "sing-box.log");
  // A test that ends early still asks the core to end: killed, it would
  // leave its rules behind for the next test of this process.
  const struct StopAtEnd {
    ChildProcess& core;
    ~StopAtEnd() { core.stop(5s); }
  } stop_at_end{core};
  const auto logs = [&] {
    return "\n--- sing-box:\n" + core.log_text() + "--- " + config.filename().string() + ":\n" +
           files->files[0].content + "\n" + bed->server_log();
  };
  ASSERT_TRUE(bed->wait_for_tunnel([&] { return core.running(); })) << logs();
  EXPECT_NE(bed->client_routing(), before) << "the tunnel is up, but the client side's routing did not change";
  EXPECT_TRUE(bed->request_target("/through-tunnel", Route::tunnel)) << logs();

  // By name: the application's DNS question is captured by the tunnel and
  // answered through it (the real address from the server side's DNS, or a
  // fake one that the core maps back to the name).
  const DnsAnswer answer = bed->resolve_in_client(kTunTargetName);
  ASSERT_TRUE(answer.answered) << answer.error << logs();
  EXPECT_EQ(answer.rcode, 0);
  ASSERT_EQ(answer.addresses.size(), 1u) << logs();
  if (settings.fake_dns) {
    EXPECT_TRUE(is_fake_address(answer.addresses[0])) << answer.addresses[0];
  } else {
    EXPECT_EQ(answer.addresses[0], kTunTargetAddress);
  }
  EXPECT_TRUE(bed->request_target_by_name("/by-name", answer.addresses[0], Route::tunnel)) << logs();

  EXPECT_TRUE(core.stop(5s)) << "sing-box did not end cleanly on SIGTERM" << logs();
  EXPECT_TRUE(bed->tunnel_gone(before)) << logs();
}

INSTANTIATE_TEST_SUITE_P(Settings, TunModeE2eTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<TunCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tovra::test::e2e
