// The AmneziaWG road of the connection start over the real tunnel helper
// (its test build, pointed at a folder of the test's own): what is refused
// before the running connection is touched, the stopped-service check of a
// committed tunnel, its teardown, and a tunnel an earlier run left behind.
// The tunnel itself runs in the network-namespace test (with_cores/).

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/text/text.h"
#include "desktop/runtime/config_check.h"
#include "desktop/runtime/core_connection_runtime.h"
#include "desktop/state/connection_runtime.h"
#include "desktop/state/durable.h"
#include "platform/platform.h"
#include "platform/sha256_stream.h"
#include "tests/runtime/candidate_failure_texts.h"
#include "tests/support/fake_network_interfaces.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/fake_start_probes.h"
#include "tests/support/fake_system_proxy.h"
#include "tests/support/protect_env.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

namespace fs = std::filesystem;

// build/tests/runtime/runtime_test beside build/awg-service/.
fs::path test_helper() {
  const fs::path self = platform::current_executable_path().value_or("");
  return self.parent_path().parent_path().parent_path() / "awg-service" / "tovra-awg-service-test";
}

std::string digest_of(const fs::path& file) {
  platform::Sha256Stream hash;
  const std::string bytes = test::read_all(file);
  hash.update(std::span<const char>(bytes.data(), bytes.size()));
  return text::hex_lower(hash.finish());
}

// A tunnel configuration as an import leaves it in a server's data.
state::TovraServer awg_server(const std::string& extra_interface_lines, std::optional<int> generation) {
  state::TovraServer s = test::bare_server("srv-awg", "amneziawg");
  s.address = "192.0.2.40";
  s.port = 51820;
  const std::string conf =
      "[Interface]\nPrivateKey = AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\nAddress = 10.8.0.2/32\n" +
      extra_interface_lines +
      "\n[Peer]\nPublicKey = AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=\nAllowedIPs = 10.8.0.0/24\n"
      "Endpoint = 192.0.2.40:51820\n";
  json::Object raw;
  raw.set("type", json::Value("amneziawg"));
  raw.set("_awg_quick_config", json::Value(conf));
  if (generation) raw.set("awg_generation", json::Value(static_cast<std::uint64_t>(*generation)));
  s.raw = json::Value(std::move(raw));
  return s;
}

class AwgConnectionStartTest : public ::testing::Test {
 protected:
  AwgConnectionStartTest() {
    fs::create_directories(state.paths.core_dir);
    fs::create_directories(state.paths.config_dir);
    fs::create_directories(state.paths.logs_dir);
    // The helper is found in the core folder under its program name.
    const fs::path copy = state.paths.core_dir / "tovra-awg-service";
    fs::copy_file(test_helper(), copy);
    fs::permissions(copy, fs::perms::owner_all);
    helper = copy;
    ConnectionEnvironment env;
    env.programs.sing_box = CoreProgram{"sing-box", "sing-box", ""};
    env.programs.xray = CoreProgram{"xray", "Xray", ""};
    env.programs.hysteria = CoreProgram{"hysteria", "Hysteria", ""};
    env.programs.awg_service = CoreProgram{"tovra-awg-service", "AmneziaWG", digest_of(copy)};
    env.probes = probes;
    runtime_.emplace(proxy, interfaces, std::string("6f1e2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b"), std::move(env));
    handle.emplace(state::AppHandle{*runtime_, fake.launch_at_login, fake.events, fake.pool});
  }

  state::StartResult start(const state::TovraServer& server) {
    state::TovraSettings settings = state::default_settings();
    settings.connection_mode = "tun";
    state::StartResult started = runtime_->start_connection_runtime(*handle, state, server, settings);
    test::expect_kind_matches_text(started);
    return started;
  }
  void set_running_connection() {
    state.data.with([&](state::AppStateData& d) {
      d.core_process = running;
      d.active_server_id = "srv-old";
    });
  }
  void expect_running_connection_kept() {
    state.data.with([&](const state::AppStateData& d) {
      EXPECT_EQ(d.core_process, running);
      EXPECT_EQ(d.active_server_id, "srv-old");
      EXPECT_FALSE(d.awg_runtime);
    });
  }
  bool config_file_left(std::string_view name) const { return fs::exists(state.paths.config_dir / name); }
  std::string app_log() const {
    const fs::path log = state.paths.logs_dir / "tovra.log";
    return fs::exists(log) ? test::read_all(log) : "";
  }

  test::TempDir dir;
  test::ScopedEnvVar helper_root{"TOVRA_AWG_TEST_ROOT", (dir / "helper-root").string()};
  state::TovraAppState state{state::AppPaths::under(dir / "data")};
  test::FakeSystemProxy proxy;
  test::FakeNetworkInterfaces interfaces;
  test::FakeApp fake;
  std::shared_ptr<test::FakeStartProbes> probes = std::make_shared<test::FakeStartProbes>();
  std::optional<CoreConnectionRuntime> runtime_;
  std::optional<state::AppHandle> handle;
  fs::path helper;
  const state::ChildProcessRecord running{4242, "sing-box", 1};
};

TEST_F(AwgConnectionStartTest, RefusalsBeforeTheTeardownLeaveTheRunningConnectionAndNoConfiguration) {
  const struct Case {
    const char* name;
    bool elevated;
    state::TovraServer server;
    state::StartStep step;
    std::string error;
  } cases[] = {
      {"not elevated", false, awg_server("", 3), state::StartStep::VerifyCores,
       "AmneziaWG needs administrator privileges"},
      // This system's helper carries the plain WireGuard engine: it refuses
      // the obfuscation parameters, so the validate run exits 1.
      {"the helper refuses the configuration", true, awg_server("Jc = 4\nJmin = 40\nJmax = 70\n", 3),
       state::StartStep::StageAndCheck, "AmneziaWG validate failed"},
      {"no stored configuration", true,
       [] {
         state::TovraServer s = awg_server("", std::nullopt);
         s.raw = json::Value(json::Object{});
         return s;
       }(),
       state::StartStep::StageAndCheck, "AmneziaWG quick config is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // On Linux only root may install the tunnel's service.
    if (c.elevated && !platform::may_install_system_services()) GTEST_SKIP() << "not root";
    probes->is_elevated = c.elevated;
    set_running_connection();
    const state::StartResult started = start(c.server);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().error.message, c.error);
    EXPECT_EQ(started.error().step, c.step) << state::start_step_name(started.error().step);
    expect_running_connection_kept();
    EXPECT_FALSE(config_file_left("TovraAWGCheck.conf"));
    EXPECT_FALSE(config_file_left("TovraAWGCheck.pending"));
    EXPECT_FALSE(config_file_left("TovraAWG.conf"));
    EXPECT_EQ(app_log().find("AmneziaWG connect preflight"), std::string::npos);
  }
}

// The service is asked at most every 2 s; the second failed answer in a row
// hands the record to the teardown, which stops and deletes the service.
TEST_F(AwgConnectionStartTest, TwoFailedStatusRunsHandTheTunnelToTheTeardown) {
  const std::uint64_t now = state::now_unix_ms();
  state.data.with([&](state::AppStateData& d) {
    // No service of that name runs: every status run answers 1.
    d.awg_runtime = state::AwgRuntimeRecord{helper, state.paths.config_dir / "TovraAWG.conf", now - 60'000,
                                            now - 60'000, 0};
    d.active_server_id = "srv-awg";
    d.connected_at_ms = now - 60'000;
    d.wants_connection = true;
  });
  const auto failures = [&] {
    return state.data.with([](const state::AppStateData& d) {
      return d.awg_runtime ? static_cast<int>(d.awg_runtime->failed_status_checks) : -1;
    });
  };
  EXPECT_TRUE(runtime_->core_status(state).empty());
  EXPECT_EQ(failures(), 1) << "one failed run changes nothing visible";
  // Asked again at once: no run, so no second failure.
  EXPECT_TRUE(runtime_->core_status(state).empty());
  EXPECT_EQ(failures(), 1);

  state.data.with([&](state::AppStateData& d) { d.awg_runtime->status_checked_ms -= 2000; });
  state::RuntimeParts parts = runtime_->core_status(state);
  ASSERT_TRUE(parts.awg_runtime);
  EXPECT_EQ(parts.awg_runtime->helper_path, helper);
  state.data.with([](const state::AppStateData& d) {
    EXPECT_FALSE(d.awg_runtime);
    EXPECT_FALSE(d.active_server_id);
    EXPECT_EQ(d.last_error, "AmneziaWG service stopped");
    EXPECT_TRUE(d.wants_connection) << "a tunnel that ran a minute keeps the wish to reconnect";
  });
  // The teardown's stop: the helper finds no service, which is a success,
  // and the record stays out.
  runtime_->teardown_runtime(state, std::move(parts));
  state.data.with([](const state::AppStateData& d) { EXPECT_FALSE(d.awg_runtime); });
}

// A stop that fails while the tunnel's interface is still there puts the
// record back: the tunnel may still carry the user's traffic.
TEST_F(AwgConnectionStartTest, ALiveTunnelWhoseStopFailsIsNotForgotten) {
  const state::AwgRuntimeRecord record{dir / "gone" / "tovra-awg-service", state.paths.config_dir / "TovraAWG.conf",
                                       1, 1, 2};
  for (const bool interface_up : {false, true}) {
    SCOPED_TRACE(interface_up ? "interface still up" : "interface gone");
    interfaces.addresses.clear();
    if (interface_up) interfaces.addresses["TovraAWG"] = {net::IpAddress::v4(0x0A080002)};
    state.data.with([](state::AppStateData& d) {
      d.awg_runtime.reset();
      d.last_error.reset();
    });
    state::RuntimeParts parts;
    parts.awg_runtime = record;
    runtime_->teardown_runtime(state, std::move(parts));
    state.data.with([&](const state::AppStateData& d) {
      ASSERT_EQ(d.awg_runtime.has_value(), interface_up);
      EXPECT_EQ(d.last_error.has_value(), interface_up);
      if (interface_up) {
        EXPECT_EQ(d.awg_runtime->helper_path, record.helper_path);
        EXPECT_EQ(d.awg_runtime->failed_status_checks, 0);
      }
    });
  }
}

// A tunnel interface that the state does not hold is an earlier run's: an
// elevated start removes its service and goes on; one that may not says
// so instead of starting beside it.
TEST_F(AwgConnectionStartTest, ALeftOverTunnelIsRemovedOrReported) {
  interfaces.addresses["TovraAWG"] = {net::IpAddress::v4(0x0A080002)};
  probes->is_elevated = false;
  const state::StartResult refused = start(awg_server("", 2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, state::StartStep::CheckSettings);
  EXPECT_EQ(refused.error().error.message,
            "a left-over AmneziaWG tunnel service (TovraAWG) of an earlier run is still running and carries "
            "traffic; restart Tovra with administrator privileges to remove it");
  // At start-up the same text becomes the last error, so the first
  // snapshot does not show a plain "disconnected".
  settle_leftover_awg_service_at_startup(*runtime_, state);
  state.data.with([&](const state::AppStateData& d) { EXPECT_EQ(d.last_error, refused.error().error.message); });

  probes->is_elevated = true;
  if (!platform::may_install_system_services()) GTEST_SKIP() << "not root";
  EXPECT_TRUE(runtime_->settle_leftover_awg_service(state));
  EXPECT_NE(app_log().find("a left-over AmneziaWG tunnel service (TovraAWG) of an earlier run was found and removed"),
            std::string::npos)
      << app_log();

  // Nothing left over: nothing said.
  interfaces.addresses.clear();
  const std::string before = app_log();
  EXPECT_TRUE(runtime_->settle_leftover_awg_service(state));
  EXPECT_EQ(app_log(), before);
}

// The configuration check asks the same helper; its copy of the private key
// is gone right after.
TEST_F(AwgConnectionStartTest, TheConfigurationCheckIsTheHelpersValidate) {
  ConfigCheckContext context{state.paths.config_dir, state.paths.logs_dir, runtime_->locators(),
                             runtime_->roots(state), std::string("s")};
  const struct Case {
    const char* name;
    state::TovraServer server;
    bool ok;
    std::string message;
  } cases[] = {
      {"plain WireGuard", awg_server("", 2), true, "AmneziaWG check OK"},
      {"obfuscation this system's engine cannot carry", awg_server("Jc = 3\nJmin = 10\nJmax = 50\n", 2), false,
       "AmneziaWG configuration is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state::TovraSettings settings = state::default_settings();
    settings.connection_mode = "tun";
    const Result<ConfigCheckReport> report = check_server_config(c.server, settings, context);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->ok, c.ok);
    EXPECT_EQ(report->message, c.message);
    EXPECT_EQ(report->config_path, (state.paths.config_dir / "TovraAWGValidation.conf").string());
    EXPECT_FALSE(config_file_left("TovraAWGValidation.conf"));
  }
}

}  // namespace
}  // namespace tovra::runtime
