// A TUN connection end to end through the program's own connect and
// disconnect commands: the testbed's client side is this process's network
// namespace (only loopback and the link to the server side), its server
// side holds a Shadowsocks test server and the target. With the connection
// up, a plain request with no proxy settings reaches the target through the
// tunnel and the server; the tunnel health check passes against the
// testbed's HTTPS check target; the desktop's proxy settings stay the
// user's; after the disconnect the interface, its routes and rules are gone.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "common/json/reader.h"
#include "common/sync/stop_signal.h"
#include "desktop/app/app_host.h"
#include "desktop/runtime/probes/tunnel_probe.h"
#include "desktop/servers/share_link.h"
#include "desktop/state/store/connection_history.h"
#include "tests/coreconfig/e2e/tun_testbed.h"
#include "tests/runtime/loopback_namespace.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/gsettings_sandbox.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

namespace fs = std::filesystem;
using test::e2e::Route;
using test::e2e::TunTestbed;

const std::string kSingBox = TOVRA_SING_BOX_PATH;

TEST(ConnectTunTest, ConnectCarriesAPlainRequestThroughTheTunnelAndDisconnectLeavesNoRouteBehind) {
  if (!test::in_loopback_namespace()) GTEST_SKIP() << "no network namespace of its own could be made";
  if (kSingBox.empty()) GTEST_SKIP() << "sing-box is not installed";
  std::string why_not;
  const auto bed = TunTestbed::create(kSingBox, why_not);
  if (!bed) {
    if (testing::Test::HasFailure()) return;
    GTEST_SKIP() << why_not;
  }
  const test::e2e::ClientRouting before = bed->client_routing();

  test::GSettingsSandbox& sandbox = test::GSettingsSandbox::instance();
  sandbox.reset_all();
  sandbox.set("mode", "'manual'");
  sandbox.set("http.host", "'corporate.example.test'");
  sandbox.set("http.port", "3128");
  const auto user_values = sandbox.user_values();

  test::TempDir dir;
  const fs::path core_dir = dir / "data" / "core";
  fs::create_directories(core_dir);
  fs::create_symlink(kSingBox, core_dir / "sing-box");

  sync::StopSignal probes_stop;
  app::AppHostOptions options{dir / "data", {shell::running_program_path}, {}};
  options.connection.programs = {CoreProgram{"sing-box", "sing-box", TOVRA_SING_BOX_SHA256},
                                 CoreProgram{"xray", "Xray", ""}, CoreProgram{"hysteria", "Hysteria", ""}};
  options.connection.check_endpoints.public_targets = {bed->check_url()};
  options.connection.check_endpoints.extra_ca_pem = bed->check_ca_pem();
  // The real probes on the testbed's targets; the test runs as root.
  options.connection.probes = std::make_shared<SystemStartProbes>(
      options.connection.check_endpoints, &probes_stop, ProbeTargets{bed->check_url(), {}, bed->check_ca_pem()});
  test::RecordingSnapshotSink events;
  auto started = app::AppHost::start(std::move(options), events);
  ASSERT_TRUE(started) << started.error().message;
  std::unique_ptr<app::AppHost> host = std::move(*started);

  auto server = servers::parse_share_link(bed->server_link(), 0);
  ASSERT_TRUE(server) << bed->server_link();
  server->id = "srv-1";
  host->state().data.with([&](state::AppStateData& d) {
    d.servers = {*server};
    d.settings.connection_mode = "tun";
    d.settings.health_check_enabled = true;
    d.settings.health_check_url = bed->check_url();
    d.settings.ping_test_url = bed->check_url();
    d.settings.clash_api_enabled = false;
    d.settings.fastest_enabled = false;
    TunTestbed::use_server_dns(d.settings);
  });
  const auto command = [&](std::string_view name, std::string_view args) {
    std::promise<shell::CommandReply> reply;
    host->dispatcher().dispatch_command(name, *json::parse(args),
                                        [&reply](shell::CommandReply r) { reply.set_value(std::move(r)); });
    host->wait_idle();
    return reply.get_future().get();
  };
  const auto logs = [&] {
    std::string text;
    for (const char* log : {"tovra.log", "core-err.log"}) {
      const fs::path file = dir / "data" / "logs" / log;
      if (fs::exists(file)) text += std::string("\n--- ") + log + ":\n" + test::read_all(file);
    }
    return text + bed->server_log();
  };

  const shell::CommandReply connected = command("connect", R"({"serverId":"srv-1"})");
  ASSERT_TRUE(connected) << connected.error().message << logs();
  const auto snapshot = json::parse(*connected);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(*snapshot->get_string("active_server_id"), "srv-1");
  const auto core = host->state().data.with([](const state::AppStateData& d) { return d.core_process; });
  ASSERT_TRUE(core);
  EXPECT_TRUE(bed->wait_for_tunnel([&] { return ::kill(static_cast<pid_t>(core->pid), 0) == 0; })) << logs();
  EXPECT_TRUE(bed->request_target("/tun-connect", Route::tunnel)) << logs();
  // A TUN connection leaves the desktop's proxy settings as they are.
  EXPECT_EQ(sandbox.user_values(), user_values);
  EXPECT_FALSE(fs::exists(host->state().paths.proxy_lease_file));

  const shell::CommandReply disconnected = command("disconnect", "{}");
  ASSERT_TRUE(disconnected) << disconnected.error().message;
  EXPECT_TRUE(bed->tunnel_gone(before)) << logs();
  EXPECT_EQ(sandbox.user_values(), user_values);
  const auto history = state::load_connection_history(host->state().paths.history_file);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[0].event, "connected");
  EXPECT_EQ((*history)[1].event, "disconnected");
  host.reset();
}

}  // namespace
}  // namespace tovra::runtime
