// The AmneziaWG road of the connection start over the real tunnel helper
// (its test build, pointed at a folder of the test's own): what is refused
// before the running connection is touched, the stopped-service check of a
// committed tunnel, its teardown, and a tunnel an earlier run left behind.
// The tunnel itself runs in the network-namespace test (with_cores/).

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/json/reader.h"

#include <filesystem>
#include <optional>
#include <string>

#include "common/text/text.h"
#include "desktop/runtime/config_check.h"
#include "desktop/runtime/core_connection_runtime.h"
#include "desktop/state/ports/connection_runtime.h"
#include "desktop/state/store/durable.h"
#include "platform/platform.h"
#include "platform/sha256_stream.h"
#include "tests/runtime/candidate_failure_texts.h"
#include "tests/support/fake_network_interfaces.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/fake_start_probes.h"
#include "tests/support/fake_system_proxy.h"
#include "tests/support/file_digest.h"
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

using test::digest_of;

// A tunnel configuration as an import leaves it in a server's data.
state::TovraServer awg_server(const std::string& extra_interface_lines, std::optional<int> generation,
                              const std::string& allowed_ips = "10.8.0.0/24",
                              const std::string& endpoint = "203.0.113.40:51820") {
  state::TovraServer s = test::bare_server("srv-awg", "amneziawg");
  s.address = "203.0.113.40";
  s.port = 51820;
  const std::string conf =
      "[Interface]\nPrivateKey = AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\nAddress = 10.8.0.2/32\n" +
      extra_interface_lines +
      "\n[Peer]\nPublicKey = AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=\nAllowedIPs = " + allowed_ips +
      "\nEndpoint = " + endpoint + "\n";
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
    env.programs.of(coreconfig::Core::SingBox) = CoreProgram{"sing-box", "sing-box", ""};
    env.programs.of(coreconfig::Core::Xray) = CoreProgram{"xray", "Xray", ""};
    env.programs.of(coreconfig::Core::Hysteria) = CoreProgram{"hysteria", "Hysteria", ""};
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
      // What the helper would refuse is refused with its own text, before
      // any file is written: the helper's exit code could not say why.
      {"a padding the engine cannot read", true, awg_server("Jc = 4\nS1 = 70000\n", 3),
       state::StartStep::StageAndCheck, "line 5: [Interface] S1: invalid value: \"70000\""},
      {"the main table", true, awg_server("Table = 254\n", 3, "0.0.0.0/0"), state::StartStep::StageAndCheck,
       "Table = 254 names the system's main (254) table; a tunnel adds its routes to a table of its own (auto, off or "
       "a number other than 0, 253, 254 and 255)"},
      {"the machine's LAN", true, awg_server("", 3, "10.8.0.0/24, 192.168.7.64/26"), state::StartStep::StageAndCheck,
       "AllowedIPs 192.168.7.64/26 lies inside 192.168.7.0/24, the local network this machine reaches directly on "
       "eth0; a tunnel never takes it (a wider network that contains it is allowed)"},
      {"an endpoint in the machine's LAN", true, awg_server("", 2, "10.8.0.0/24", "192.168.7.9:161"),
       state::StartStep::StageAndCheck,
       "Endpoint 192.168.7.9:161 lies inside 192.168.7.0/24, the local network this machine reaches directly on eth0; "
       "a tunnel's endpoint is a server elsewhere, never this machine or its local network"},
      {"an endpoint on this machine", true, awg_server("", 2, "10.8.0.0/24", "127.0.0.53:53"),
       state::StartStep::StageAndCheck,
       "Endpoint 127.0.0.53:53 lies inside the loopback range 127.0.0.0/8, which stays on this machine; a tunnel's "
       "endpoint is a server elsewhere, never this machine or its local network"},
      {"a name of this machine", true, awg_server("", 2, "10.8.0.0/24", "localhost:51820"),
       state::StartStep::StageAndCheck, ""},
      {"no stored configuration", true,
       [] {
         state::TovraServer s = awg_server("", std::nullopt);
         s.raw = json::Value(json::Object{});
         return s;
       }(),
       state::StartStep::StageAndCheck, "AmneziaWG quick config is missing"},
  };
  interfaces.on_link = {{*net::parse_ip_prefix("192.168.7.1/24"), "eth0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // On Linux only root may install the tunnel's service.
    if (c.elevated && !platform::may_install_system_services()) GTEST_SKIP() << "not root";
    probes->is_elevated = c.elevated;
    set_running_connection();
    const state::StartResult started = start(c.server);
    ASSERT_FALSE(started);
    if (c.error.empty()) {
      // The resolver's order of 127.0.0.1 and ::1 is its own.
      EXPECT_TRUE(started.error().error.message.starts_with("Endpoint localhost:51820 (")) << started.error().error.message;
      EXPECT_NE(started.error().error.message.find("lies inside the loopback range"), std::string::npos);
    } else {
      EXPECT_EQ(started.error().error.message, c.error);
    }
    EXPECT_EQ(started.error().step, c.step) << state::start_step_name(started.error().step);
    expect_running_connection_kept();
    EXPECT_FALSE(config_file_left("TovraAWGCheck.conf"));
    EXPECT_FALSE(config_file_left("TovraAWGCheck.pending"));
    EXPECT_FALSE(config_file_left("TovraAWG.conf"));
    EXPECT_EQ(app_log().find("AmneziaWG connect preflight"), std::string::npos);
  }
}

// Linux offers no elevation: without root, an AmneziaWG server is refused
// for the rights first, not for a setting the user would change only to be
// told of the rights after; with root the setting's own text stands.
TEST_F(AwgConnectionStartTest, WithoutRightsThatCannotBeAskedForTheRightsAreNamedFirst) {
  state::TovraSettings proxy_mode = state::default_settings();
  proxy_mode.connection_mode = "proxy";
  struct Case {
    const char* name;
    bool elevated;
    std::string error;
  };
  const Case cases[] = {
      {"not root", false, "AmneziaWG needs administrator privileges"},
      {"root", true,
       "AmneziaWG native engine does not implement Proxy mode; use TUN mode; switch that setting back to the global "
       "TUN baseline before connecting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.elevated && !platform::may_install_system_services()) GTEST_SKIP() << "not root";
    probes->is_elevated = c.elevated;
    const state::StartResult started = runtime_->start_connection_runtime(*handle, state, awg_server("", 2), proxy_mode);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().error.message, c.error);
    EXPECT_EQ(started.error().step, state::StartStep::CheckSettings);
  }
}

// The service is asked at most every 2 s; the second failed answer in a row
// hands the record to the teardown, which stops and deletes the service.
TEST_F(AwgConnectionStartTest, TwoFailedStatusRunsHandTheTunnelToTheTeardown) {
  const std::uint64_t now = state::now_unix_ms();
  state.data.with([&](state::AppStateData& d) {
    // No service of that name runs: every status run answers 1.
    d.awg_runtime = state::AwgRuntimeRecord{helper, state.paths.config_dir / "TovraAWG.conf", now - 60'000,
                                            now - 60'000, 0, digest_of(helper)};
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
                                       1, 1, 2, digest_of(helper)};
  for (const bool interface_up : {false, true}) {
    SCOPED_TRACE(interface_up ? "interface still up" : "interface gone");
    interfaces.addresses.clear();
    if (interface_up) interfaces.addresses["TovraAWG"] = {net::IpAddress::v4(0x0A080002)};
    state.data.with([](state::AppStateData& d) {
      d.awg_runtime.reset();
      d.last_error.reset();
    });
    fs::remove(state.paths.logs_dir / "tovra.log");
    state::RuntimeParts parts;
    parts.awg_runtime = record;
    runtime_->teardown_runtime(state, std::move(parts));
    // Logged with its step either way; only a live tunnel's failure is the user's to read.
    EXPECT_NE(app_log().find("connection teardown failed at step \"stop the tunnel\": "), std::string::npos)
        << app_log();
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

// A plain WireGuard peer (the sing-box road) is held to the same rule as
// the helper's endpoints: one in the machine's LAN is refused before
// anything of the running connection is touched.
TEST_F(AwgConnectionStartTest, APlainWireGuardPeerInTheLanIsRefusedAtTheChecks) {
  interfaces.on_link = {{*net::parse_ip_prefix("192.168.7.1/24"), "eth0"}};
  state::TovraServer s = test::bare_server("srv-wg", "wireguard");
  s.address = "192.168.7.9";
  s.port = 51820;
  s.raw = *json::parse(
      R"({"type":"wireguard","address":["10.0.0.2/32"],"private_key":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",)"
      R"("peers":[{"address":"192.168.7.9","port":51820,"public_key":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=",)"
      R"("allowed_ips":["0.0.0.0/0"]}]})");
  set_running_connection();
  const state::StartResult refused = start(s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, state::StartStep::CheckSettings);
  EXPECT_EQ(refused.error().error.message,
            "Endpoint 192.168.7.9:51820 lies inside 192.168.7.0/24, the local network this machine reaches directly on "
            "eth0; a tunnel's endpoint is a server elsewhere, never this machine or its local network");
  expect_running_connection_kept();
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
  settle_leftover_awg_service_at_startup(*handle, *runtime_, state);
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

// The stop of a left-over tunnel may wait for its service (up to 20 s): at
// start-up it is an operation of its own after the start-up's work, which
// the first commands wait for, instead of part of that work.
TEST_F(AwgConnectionStartTest, TheStartUpsLeftOverTunnelIsRemovedAfterTheStartUpsWork) {
  if (!platform::may_install_system_services()) GTEST_SKIP() << "not root";
  interfaces.addresses["TovraAWG"] = {net::IpAddress::v4(0x0A080002)};
  const std::string removed = "a left-over AmneziaWG tunnel service (TovraAWG) of an earlier run was found and removed";
  state.startup_work.close();
  settle_leftover_awg_service_at_startup(*handle, *runtime_, state);
  EXPECT_EQ(app_log().find(removed), std::string::npos) << "removed inside the start-up's work";
  state.startup_work.open();
  fake.pool.wait_idle();
  EXPECT_NE(app_log().find(removed), std::string::npos) << app_log();
  state.data.with([](const state::AppStateData& d) { EXPECT_FALSE(d.last_error); });
}

// As root the helper runs with every right and writes the tunnel's files:
// a helper others could swap on the way to it, or a data folder of another
// user (who could plant links in it), ends the road before anything is
// written, with a text that says why.
TEST_F(AwgConnectionStartTest, TheRoadRefusesPlacesOthersCanChange) {
  if (!platform::may_install_system_services()) GTEST_SKIP() << "not root";
  probes->is_elevated = true;
  const fs::path data = dir / "data";
  const struct Case {
    const char* name;
    void (*spoil)(const fs::path& data);
    std::string error;
  } cases[] = {
      {"a folder above the helper's that others can write", [](const fs::path& folder) {
         fs::permissions(folder / "core", fs::perms::all);
       },
       "the AmneziaWG helper " + (data / "core" / "tovra-awg-service").string() +
           " is in a folder that other users can change, so it is not run with administrator rights; put Tovra in "
           "a folder that only administrators can change (such as Program Files on Windows, or /usr/local on "
           "Linux)"},
      {"a data folder of another user", [](const fs::path& folder) {
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
       },
       "No connection is started with administrator rights on a data folder of another user: " + data.string() +
           " belongs to someone else; run Tovra as that user, or with a data folder of its own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil(data);
    set_running_connection();
    const state::StartResult started = start(awg_server("", 2));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().error.message, c.error);
    EXPECT_EQ(started.error().step, state::StartStep::VerifyCores);
    expect_running_connection_kept();
    EXPECT_TRUE(fs::is_empty(state.paths.config_dir));
    for (const fs::path& folder : {data, data / "core"}) {
      fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    ASSERT_EQ(::chown(data.c_str(), 0, 0), 0);
  }
}

// A helper file swapped after the tunnel was committed is checked again by
// each of the runtime's runs (the status poll, the teardown's stop, the
// start-up's left-over check, the configuration check) and never started.
TEST_F(AwgConnectionStartTest, ASwappedHelperIsNeverRunByTheRuntime) {
  const std::uint64_t now = state::now_unix_ms();
  const state::AwgRuntimeRecord record{helper, state.paths.config_dir / "TovraAWG.conf", now - 60'000,
                                       now - 60'000, 0, digest_of(helper)};
  state.data.with([&](state::AppStateData& d) {
    d.awg_runtime = record;
    d.connected_at_ms = now - 60'000;
  });
  interfaces.addresses["TovraAWG"] = {net::IpAddress::v4(0x0A080002)};
  const fs::path mark = dir / "ran";
  test::write_all(helper.parent_path() / "swap", "#!/bin/sh\ntouch '" + mark.string() + "'\nexit 0\n");
  fs::permissions(helper.parent_path() / "swap", fs::perms::owner_all);
  fs::rename(helper.parent_path() / "swap", helper);

  for (int poll = 0; poll < 2; ++poll) {
    state.data.with([](state::AppStateData& d) { d.awg_runtime->status_checked_ms -= 2000; });
    state::RuntimeParts parts = runtime_->core_status(state);
    if (!parts.empty()) runtime_->teardown_runtime(state, std::move(parts));
  }
  // The stop could not run, and the tunnel's interface is still up: the
  // record stays, and says why.
  state.data.with([](const state::AppStateData& d) {
    EXPECT_TRUE(d.awg_runtime);
    EXPECT_EQ(d.last_error, "AmneziaWG core failed the release integrity check");
  });
  probes->is_elevated = true;
  state.data.with([](state::AppStateData& d) { d.awg_runtime.reset(); });
  EXPECT_FALSE(runtime_->settle_leftover_awg_service(state));
  ConfigCheckContext context{state.paths.config_dir, state.paths.logs_dir, runtime_->locators(),
                             runtime_->roots(state), std::string("s"), nullptr, &interfaces};
  state::TovraSettings settings = state::default_settings();
  settings.connection_mode = "tun";
  EXPECT_FALSE(check_server_config(awg_server("", 2), settings, context));
  EXPECT_FALSE(fs::exists(mark)) << "the swapped file ran";
}

// At start-up an elevated program has the helper stop the tunnel also when
// nothing of it shows: a service killed outright may have left what its
// teardown removes (its record of the rules it added, here). The stop is
// an operation after the start-up's work, which the first commands wait
// for, never part of it.
TEST_F(AwgConnectionStartTest, TheStartUpsStopOfAKilledTunnelRunsAfterTheStartUpsWork) {
  if (!platform::may_install_system_services()) GTEST_SKIP() << "not root";
  probes->is_elevated = true;
  const fs::path record = dir / "helper-root" / "state" / "TovraAWG.added";
  fs::create_directories(record.parent_path());
  test::write_all(record, "boot of an earlier run\n");
  state.startup_work.close();
  settle_leftover_awg_service_at_startup(*handle, *runtime_, state);
  EXPECT_TRUE(fs::exists(record)) << "stopped inside the start-up's work";
  state.startup_work.open();
  fake.pool.wait_idle();
  EXPECT_FALSE(fs::exists(record)) << app_log();
  state.data.with([](const state::AppStateData& d) { EXPECT_FALSE(d.last_error); });
  EXPECT_EQ(app_log().find("left-over"), std::string::npos) << "nothing showed, so nothing is said";
}

// The configuration check refuses what the helper would refuse with the
// refusal's own text, before any file is written; the helper's validate
// stays the last word (here: a LAN that only the helper sees, since the
// program's view is the fake's). Its copy of the private key is gone right
// after.
TEST_F(AwgConnectionStartTest, TheConfigurationCheckIsTheProgramsOwnThenTheHelpersValidate) {
  ConfigCheckContext context{state.paths.config_dir, state.paths.logs_dir, runtime_->locators(),
                             runtime_->roots(state), std::string("s"), nullptr, &interfaces};
  const auto real_lan = platform::make_network_interfaces()->on_link_networks();
  ASSERT_TRUE(real_lan) << real_lan.error().message;
  const std::string copy = (state.paths.config_dir / "TovraAWGValidation.conf").string();
  struct Case {
    const char* name;
    state::TovraServer server;
    std::optional<ConfigCheckReport> report;  // none: refused with `error`
    std::string error;
  };
  std::vector<Case> cases = {
      {"plain WireGuard", awg_server("", 2), ConfigCheckReport{true, "AmneziaWG check OK", copy}, ""},
      {"obfuscation", awg_server("Jc = 3\nJmin = 10\nJmax = 50\nS1 = 20\nH1 = 100-200\n", 2),
       ConfigCheckReport{true, "AmneziaWG check OK", copy}, ""},
      {"junk sizes the engine would read backwards", awg_server("Jc = 3\nJmin = 65000\nJmax = 10\n", 2), std::nullopt,
       "line 5: [Interface] Jmin: Jmin = 65000 is above Jmax = 10; each junk packet's size lies from Jmin to Jmax"},
      {"a tag the engine does not know", awg_server("I1 = <x 12>\n", 2), std::nullopt,
       "line 4: [Interface] I1: unknown tag <x>; the engine reads <b 0x…>, <r N>, <rc N>, <rd N> and <t>"},
      {"loopback", awg_server("", 2, "127.0.0.0/8"), std::nullopt,
       "AllowedIPs 127.0.0.0/8 lies inside the loopback range 127.0.0.0/8, which stays on this machine; a tunnel "
       "never routes it"},
  };
  for (const net::OnLinkNetwork& lan : *real_lan) {
    if (!lan.network.address.is_v4()) continue;
    cases.push_back({"a LAN only the helper sees", awg_server("", 2, net::prefix_text(net::masked(lan.network))),
                     ConfigCheckReport{false, "AmneziaWG configuration is invalid", copy}, ""});
    break;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state::TovraSettings settings = state::default_settings();
    settings.connection_mode = "tun";
    const Result<ConfigCheckReport> report = check_server_config(c.server, settings, context);
    if (c.report) {
      ASSERT_TRUE(report) << report.error().message;
      EXPECT_EQ(*report, *c.report);
    } else {
      ASSERT_FALSE(report);
      EXPECT_EQ(report.error().message, c.error);
    }
    EXPECT_FALSE(config_file_left("TovraAWGValidation.conf"));
    EXPECT_FALSE(config_file_left("TovraAWGValidation.pending"));
  }
}

}  // namespace
}  // namespace tovra::runtime
