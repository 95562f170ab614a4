// A TUN-mode connection's sing-box started by the runtime itself (from the
// verified file, through the process runner's own thread) in the TUN
// testbed: the tunnel comes up in this process's namespace, the program's
// post-start health check passes over it, a plain request reaches the target
// through the test server, and the interface goes with the stop.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "desktop/coreconfig/connection_files.h"
#include "desktop/coreconfig/sing_box_config.h"
#include "desktop/runtime/cores/core_process.h"
#include "desktop/runtime/cores/core_programs.h"
#include "desktop/runtime/cores/staged_config.h"
#include "desktop/runtime/probes/tunnel_probe.h"
#include "desktop/servers/share_link.h"
#include "tests/coreconfig/checked_files.h"
#include "tests/coreconfig/e2e/tun_testbed.h"
#include "tests/runtime/loopback_namespace.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

namespace fs = std::filesystem;
using test::e2e::Route;
using test::e2e::TunTestbed;

TEST(TunStartTest, TheRuntimesSingBoxPassesTheHealthCheckCarriesAPlainRequestAndLeavesNoRulesBehind) {
  if (!test::in_loopback_namespace()) GTEST_SKIP() << "no network namespace of its own could be made";
  if (std::string(TOVRA_SING_BOX_PATH).empty()) GTEST_SKIP() << "sing-box is not installed";
  std::string why_not;
  const auto bed = TunTestbed::create(TOVRA_SING_BOX_PATH, why_not);
  if (!bed) {
    if (testing::Test::HasFailure()) return;
    GTEST_SKIP() << why_not;
  }

  test::TempDir dir;
  const fs::path config_dir = dir / "config";
  const fs::path logs_dir = dir / "logs";
  fs::create_directories(config_dir);
  auto server = servers::parse_share_link(bed->server_link(), 0);
  ASSERT_TRUE(server.has_value());
  state::TovraSettings settings = state::default_settings();  // TUN mode, health check on
  settings.health_check_url = "";
  const coreconfig::ConnectionInputs inputs{config_dir, 0, {}, std::string("secret"), "", {}};
  auto files = test::checked_connection_files(*server, settings, inputs);
  ASSERT_TRUE(files) << files.error().message;
  ASSERT_EQ(files->files.size(), 1u);
  const fs::path config = config_dir / files->files[0].name;
  auto staged = write_staged_text(config, files->files[0].content);
  ASSERT_TRUE(staged && commit_staged_config(*staged));

  auto verified = verify_core_release({"sing-box", "sing-box", TOVRA_SING_BOX_SHA256}, TOVRA_SING_BOX_PATH);
  ASSERT_TRUE(verified) << verified.error().message;
  const test::e2e::ClientRouting before = bed->client_routing();
  CoreRegistry registry;
  auto core = start_sing_box_core(logs_dir, *verified, config, &registry, true);
  ASSERT_TRUE(core) << core.error().message;
  const auto logs = [&] {
    return "\n--- core-err.log:\n" + test::read_all(logs_dir / "core-err.log") + bed->server_log();
  };
  ASSERT_TRUE(bed->wait_for_tunnel([&] {
    const auto ended = core->child().try_wait();
    return ended && !ended->has_value();
  })) << logs();
  sync::StopSignal shutdown;
  const TunnelHealthCheck health_check(shutdown, ProbeTargets{bed->check_url(), {}, bed->check_ca_pem()});
  const Status healthy = health_check(coreconfig::kTunInterfaceName, settings, std::nullopt);
  EXPECT_TRUE(healthy) << healthy.error().message << logs();
  EXPECT_TRUE(bed->request_target("/runtime-core", Route::tunnel)) << logs();
  // The runtime's stop asks the core to end first, so it takes its
  // interface, routes and policy rules with it; a killed one would leave
  // the rules, and they break the next TUN start.
  stop_core_process(std::move(*core));
  EXPECT_TRUE(bed->tunnel_gone(before)) << logs();
}

}  // namespace
}  // namespace tovra::runtime
