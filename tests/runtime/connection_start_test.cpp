// The connection start's refusals and failures with the test double core:
// what is refused before the running connection is touched (which then
// keeps its records), a core that is accepted by its check but never opens
// its listener (which ends the start after the teardown, with nothing of it
// left and the system proxy never changed), a start that a quit ends after
// its lease (which gives the system proxy back), a lease file the start-up
// could not put back (tried again first), and the switch's races with a
// teardown that a snapshot handed to the pool.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "common/text/text.h"
#include "desktop/runtime/connect_flow.h"
#include "desktop/runtime/core_connection_runtime.h"
#include "desktop/runtime/cores/core_assets.h"
#include "desktop/runtime/proxy/proxy_lease.h"
#include "desktop/servers/config_import.h"
#include "desktop/servers/share_link.h"
#include "desktop/state/ports/connection_runtime.h"
#include "desktop/state/store/durable.h"
#include "desktop/state/store/operation_guard.h"
#include "desktop/state/store/runtime_records.h"
#include "platform/facility_names.h"
#include "platform/loopback_tcp.h"
#include "platform/platform.h"
#include "platform/sha256_stream.h"
#include "tests/runtime/candidate_failure_texts.h"
#include "tests/support/fake_network_interfaces.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/fake_start_probes.h"
#include "tests/support/fake_system_proxy.h"
#include "tests/support/fakecore/fakecore_path.h"
#include "tests/support/file_digest.h"
#include "tests/support/protect_env.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The system proxy in memory; once armed, a change made on any thread but
// the test's own waits until let go (once, at most 2 s), so a teardown
// that the pool runs is caught in the middle of its restore.
class HoldingProxy final : public test::FakeSystemProxy {
 public:
  void hold_other_threads() {
    std::lock_guard lk(m_);
    armed_ = true;
  }
  void let_go() {
    {
      std::lock_guard lk(m_);
      armed_ = false;
    }
    cv_.notify_all();
  }
  // Waits until a change of another thread is being held.
  bool wait_until_holding() {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, 5s, [&] { return holding_; });
  }

  Status write(Setting setting, const platform::ProxyValue& value) override {
    hold();
    return FakeSystemProxy::write(setting, value);
  }
  Status remove(Setting setting) override {
    hold();
    return FakeSystemProxy::remove(setting);
  }

 private:
  void hold() {
    if (std::this_thread::get_id() == owner_) return;
    std::unique_lock lk(m_);
    if (!armed_) return;
    holding_ = true;
    cv_.notify_all();
    cv_.wait_for(lk, 2s, [&] { return !armed_; });
    armed_ = false;  // one hold only
  }

  const std::thread::id owner_ = std::this_thread::get_id();
  std::mutex m_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool holding_ = false;
};

// The test double's own suffix (".exe" on Windows), which a program file
// needs there.
std::string suffix() { return test::fakecore_path().extension().string(); }

using test::digest_of;

const std::string kUuid = "11111111-1111-4111-8111-111111111111";

state::TovraServer link_server(const std::string& link) {
  auto server = servers::parse_share_link(link, 0);
  EXPECT_TRUE(server) << link;
  state::TovraServer s = server.value_or(state::TovraServer{});
  s.id = "srv-new";
  return s;
}

// A provider's Xray profile whose rule names a community list (geosite.dat).
Result<std::vector<state::TovraServer>> provider_profile_with_a_list() {
  return servers::import_config_text(R"({"outbounds": [{"tag": "node", "protocol": "vless",
      "settings": {"vnext": [{"address": "192.0.2.10", "port": 443, "users": [{"id": ")" + kUuid + R"("}]}]}}],
    "routing": {"rules": [{"type": "field", "domain": ["geosite:category-ads-all"], "outboundTag": "node"}]}})");
}

class ConnectionStartTest : public ::testing::Test {
 protected:
  ConnectionStartTest() {
    fs::create_directories(state.paths.core_dir);
    fs::create_directories(state.paths.config_dir);
    fs::create_directories(state.paths.logs_dir);
    // A TUN core's interface, there as soon as the core runs.
    interfaces.addresses["Tovra"] = {*net::parse_ip_address("172.19.0.1")};
  }

  // The test double as sing-box, pinned by its own digest.
  void fake_sing_box() {
    const fs::path copy = state.paths.core_dir / ("sing-box" + suffix());
    fs::copy_file(test::fakecore_path(), copy);
    fs::permissions(copy, fs::perms::owner_all);
    sing_box = CoreProgram{"sing-box" + suffix(), "sing-box", digest_of(copy)};
  }
  // The test double as Xray, whose test of its configuration refuses.
  void fake_xray() {
    const fs::path copy = state.paths.core_dir / ("xray" + suffix());
    fs::copy_file(test::fakecore_path(), copy);
    fs::permissions(copy, fs::perms::owner_all);
    refusing_xray = CoreProgram{"xray" + suffix(), "Xray", digest_of(copy)};
  }
  CoreConnectionRuntime& runtime() {
    if (!runtime_) {
      ConnectionEnvironment env;
      env.programs.of(coreconfig::Core::SingBox) = sing_box.value_or(CoreProgram{"sing-box" + suffix(), "sing-box", ""});
      env.programs.of(coreconfig::Core::Xray) = refusing_xray.value_or(CoreProgram{"xray", "Xray", ""});
      env.programs.of(coreconfig::Core::Hysteria) = CoreProgram{"hysteria", "Hysteria", ""};
      env.probes = probes;
      env.core_assets = assets;
      runtime_.emplace(proxy, interfaces, std::string("6f1e2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b"), std::move(env));
      handle.emplace(state::AppHandle{*runtime_, fake.launch_at_login, fake.events, fake.pool});
    }
    return *runtime_;
  }
  state::StartResult start(const state::TovraServer& server, const state::TovraSettings& settings) {
    CoreConnectionRuntime& r = runtime();
    state::StartResult started = r.start_connection_runtime(*handle, state, server, settings);
    test::expect_kind_matches_text(started);
    return started;
  }
  std::string app_log() const {
    const fs::path log = state.paths.logs_dir / "tovra.log";
    return fs::exists(log) ? test::read_all(log) : "";
  }
  // The line of the application log that holds `text`; empty when none does.
  std::string log_line_with(std::string_view text) const {
    const std::string log = app_log();
    const std::size_t at = log.find(text);
    if (at == std::string::npos) return {};
    const std::size_t before = log.rfind('\n', at);
    const std::size_t start = before == std::string::npos ? 0 : before + 1;
    const std::size_t end = log.find('\n', at);
    return log.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
  static state::TovraSettings proxy_settings() {
    state::TovraSettings s = state::default_settings();
    s.connection_mode = "proxy";
    s.clash_api_enabled = false;
    return s;
  }
  // The lease tests' start: the test double as sing-box, a server whose
  // listener it opens, proxy mode on a free local port.
  struct LeaseStart {
    state::TovraServer server;
    state::TovraSettings settings;
    std::string ours;  // the system proxy's value while the lease holds
  };
  LeaseStart lease_start() {
    fake_sing_box();
    runtime();
    LeaseStart out{link_server("vless://" + kUuid + "@fake-listens.example.net:443?security=none&type=tcp#n"),
                   proxy_settings(), {}};
    out.settings.proxy_port = *platform::pick_free_loopback_port();
    out.ours = "127.0.0.1:" + std::to_string(out.settings.proxy_port);
    return out;
  }
  // How often the system proxy was told of a change.
  std::ptrdiff_t announcements() const {
    const std::vector<std::string> calls = proxy.calls();
    return std::count(calls.begin(), calls.end(), "announce");
  }

  test::TempDir dir;
  state::TovraAppState state{state::AppPaths::under(dir / "data")};
  HoldingProxy proxy;
  test::FakeNetworkInterfaces interfaces;
  std::optional<CoreProgram> sing_box;
  std::optional<CoreProgram> refusing_xray;
  test::FakeApp fake;
  // Without a health answer the runtime has no tunnel health check.
  std::shared_ptr<test::FakeStartProbes> probes = std::make_shared<test::FakeStartProbes>();
  // The lists for Xray: none can be had.
  class OfflineAssets : public CoreAssetSource {
   public:
    bool provides(std::string_view) const override { return true; }
    Status fetch(std::string_view, const fs::path&, const AssetFetchBounds&) override { return fail("no network"); }
  };
  std::shared_ptr<CoreAssetSource> assets = std::make_shared<OfflineAssets>();
  std::optional<CoreConnectionRuntime> runtime_;
  std::optional<state::AppHandle> handle;
};

TEST_F(ConnectionStartTest, RefusalsBeforeTheTeardownLeaveTheRunningConnection) {
  const state::TovraServer plain = link_server("vless://" + kUuid + "@192.0.2.10:443?security=none&type=tcp#p");
  const state::TovraServer kcp = link_server("vless://" + kUuid + "@192.0.2.10:443?type=kcp&security=none#k");
  const state::TovraServer xhttp =
      link_server("vless://" + kUuid + "@192.0.2.10:443?security=tls&sni=localhost&type=xhttp&path=%2Fx#x");
  state::TovraServer awg = test::bare_server("awg", "amneziawg");
  const auto provider = provider_profile_with_a_list();
  ASSERT_TRUE(provider && provider->size() == 1u);
  state::TovraSettings provider_routing = proxy_settings();
  provider_routing.provider_route = true;
  provider_routing.routing_profile = "provider";
  state::TovraSettings tun = state::default_settings();
  tun.connection_mode = "tun";
  tun.health_check_enabled = true;

  struct Case {
    const char* name;
    bool fake_core;
    state::TovraServer server;
    bool refusing_xray = false;
    state::TovraSettings settings;
    state::StartStep step;
    std::function<bool(const std::string&)> error;
  };
  const fs::path missing = state.paths.core_dir / ("sing-box" + suffix() + ".missing-or-untrusted");
  const Case cases[] = {
      {"no sing-box", false, plain, false, proxy_settings(), state::StartStep::VerifyCores,
       [&](const std::string& e) { return e == "sing-box" + suffix() + " not found: " + missing.string(); }},
      {"sing-box refuses the configuration", true, plain, false, proxy_settings(), state::StartStep::StageAndCheck,
       [](const std::string& e) {
         return e.starts_with("sing-box check failed: FATAL[0000] decode config at ") &&
                e.ends_with("unknown outbound type: bogus");
       }},
      {"Xray needed but missing", true, kcp, false, proxy_settings(), state::StartStep::VerifyCores,
       [](const std::string& e) { return e == "Xray core is not installed"; }},
      // Xray's refusal names XHTTP only when Xray says its XHTTP transport failed.
      {"Xray refuses an XHTTP configuration", true, xhttp, true, proxy_settings(), state::StartStep::StageAndCheck,
       [](const std::string& e) { return e == "XHTTP configuration is invalid: password=[redacted] is not valid"; }},
      {"Xray refuses another configuration", true, kcp, true, proxy_settings(), state::StartStep::StageAndCheck,
       [](const std::string& e) {
         return e.starts_with("Xray configuration is invalid: Failed to start: main: failed to load config");
       }},
      // The list a provider's rule reads cannot be had: the file is named.
      {"Xray's list cannot be downloaded", true, provider->front(), true, provider_routing,
       state::StartStep::StageAndCheck,
       [&](const std::string& e) {
         return e == "Xray needs the rule list geosite.dat in " + (state.paths.core_dir / "assets").string() +
                         ", and it could not be downloaded: no network";
       }},
      // The tunnel helper is located like a core: none in the search roots.
      // Only a process that may install its service looks (root on Linux,
      // elevated on Windows; this test runs unelevated there).
      {"AmneziaWG server without the tunnel helper", true, awg, false, tun, state::StartStep::VerifyCores,
       [&](const std::string& e) {
         if (!platform::may_install_system_services()) return e == "AmneziaWG needs administrator privileges";
         return e == "AmneziaWG core is unavailable: " +
                         (state.paths.core_dir / ("tovra-awg-service" + suffix() + ".missing-or-untrusted")).string();
       }},
      {"TUN health check not in this build", true, plain, false, tun, state::StartStep::VerifyCores,
       [](const std::string& e) { return e == "tunnel health check is not available in this build"; }},
  };
  // A running connection's records and its configuration file.
  const state::ChildProcessRecord running{4242, "sing-box", 1};
  const fs::path live_config = state.paths.config_dir / "tovra-sing-box.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(state.paths.core_dir / ("sing-box" + suffix()));
    fs::remove(state.paths.core_dir / ("xray" + suffix()));
    sing_box.reset();
    refusing_xray.reset();
    runtime_.reset();
    if (c.fake_core) fake_sing_box();
    if (c.refusing_xray) fake_xray();
    state.data.with([&](state::AppStateData& d) {
      d.core_process = running;
      d.active_server_id = "srv-old";
    });
    test::write_all(live_config, "running configuration");

    const state::StartResult started = start(c.server, c.settings);
    ASSERT_FALSE(started);
    EXPECT_TRUE(c.error(started.error().error.message)) << started.error().error.message;
    EXPECT_EQ(started.error().step, c.step) << state::start_step_name(started.error().step);
    EXPECT_EQ(started.error().kind, state::StartFailureKind::Other) << "no candidate was tried";
    state.data.with([&](const state::AppStateData& d) {
      EXPECT_EQ(d.core_process, running);
      EXPECT_EQ(d.active_server_id, "srv-old");
    });
    EXPECT_EQ(test::read_all(live_config), "running configuration");
    EXPECT_FALSE(fs::exists(state.paths.config_dir / "tovra-sing-box.next.json"));
    EXPECT_FALSE(fs::exists(state.paths.config_dir / "tovra-xray.next.json"));
    EXPECT_TRUE(proxy.calls().empty());
  }
}

// With no connection running a refusal has nothing to keep running, and
// sing-box judges its configuration in the run that serves, with no check
// run of its own: a refused one fails the start with the check's words (the
// file named is the one the run read), no core and no system proxy left;
// an accepted one starts with that one run. With a connection running, the
// check comes first, and its refusal keeps that connection; a configuration
// accepted once, in a check or in a run, is not checked again.
TEST_F(ConnectionStartTest, SingBoxJudgesInTheRunThatServesOrOncePerConfiguration) {
  fake_sing_box();
  const fs::path calls_file = dir / "core-calls.log";
  const test::ScopedEnvVar noted("TOVRA_FAKECORE_CALLS", calls_file.string());
  // The core runs since the last look.
  const auto calls = [&] {
    std::vector<std::string> lines;
    if (fs::exists(calls_file)) {
      std::istringstream in(test::read_all(calls_file));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      fs::remove(calls_file);
    }
    return lines;
  };
  state::TovraSettings settings = proxy_settings();
  settings.proxy_port = *platform::pick_free_loopback_port();
  const std::string target = (state.paths.config_dir / "tovra-sing-box.json").string();
  const std::string staged = (state.paths.config_dir / "tovra-sing-box.next.json").string();
  const std::string run = "run -c " + target;
  const auto refusal = [](const std::string& file) {
    return "sing-box check failed: FATAL[0000] decode config at " + file + ": outbounds[0]: unknown outbound type: bogus";
  };
  const auto server = [](const std::string& host, int port) {
    return link_server("vless://" + kUuid + "@" + host + ":" + std::to_string(port) + "?security=none&type=tcp#n");
  };
  const auto running_server = [&] {
    return state.data.with([](const state::AppStateData& d) {
      return d.core_process ? d.active_server_id : std::nullopt;
    });
  };
  using Calls = std::vector<std::string>;

  // Nothing runs: refused in the run, nothing left.
  const state::StartResult refused = start(server("192.0.2.10", 443), settings);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.message, refusal(target));
  EXPECT_EQ(refused.error().kind, state::StartFailureKind::Other) << "no candidate's failure";
  EXPECT_EQ(calls(), Calls{run});
  EXPECT_EQ(running_server(), std::nullopt);
  EXPECT_TRUE(runtime().registry().entries().empty()) << "the refusing core is gone";
  EXPECT_TRUE(proxy.calls().empty());

  // Nothing runs: accepted in the run.
  const state::TovraServer first = server("fake-listens.example.net", 443);
  ASSERT_TRUE(start(first, settings));
  EXPECT_EQ(calls(), Calls{run});
  // A connection runs: what a run accepted is not checked again.
  ASSERT_TRUE(start(first, settings));
  EXPECT_EQ(calls(), Calls{run});

  // A connection runs: another configuration is checked first, once.
  const state::TovraServer second = server("fake-listens.example.net", 8443);
  ASSERT_TRUE(start(second, settings));
  EXPECT_EQ(calls(), (Calls{"check -c " + staged, run}));
  ASSERT_TRUE(start(second, settings));
  EXPECT_EQ(calls(), Calls{run});

  // A connection runs: the check's refusal keeps it.
  const state::StartResult kept = start(server("192.0.2.10", 443), settings);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().error.message, refusal(staged));
  EXPECT_EQ(kept.error().step, state::StartStep::StageAndCheck);
  EXPECT_EQ(calls(), Calls{"check -c " + staged});
  EXPECT_EQ(running_server(), std::optional<std::string>("srv-new"));
  state::take_runtime_for_teardown(*handle, state, false);
}

// A switch to a server carried by sing-box alone is checked through the
// probes while the old connection runs; a failed check is the candidate's
// failure and touches nothing.
// LAN sharing keeps the machine's own addresses from the network, so a start
// that cannot read them does not happen; the files it would run are not
// written.
TEST_F(ConnectionStartTest, ALanSharingStartThatCannotReadTheMachinesAddressesIsRefused) {
  const state::TovraServer plain = link_server("vless://" + kUuid + "@192.0.2.10:443?security=none&type=tcp#p");
  state::TovraSettings sharing = proxy_settings();
  sharing.allow_lan = true;
  sharing.socks_auth_required = true;
  sharing.socks_username = "lan";
  sharing.socks_password = "a long lan password";
  fake_sing_box();
  interfaces.interfaces = {{1, "eth0", "", true}};
  interfaces.addresses["eth0"] = {*net::parse_ip_address("192.168.1.5")};
  interfaces.table_failure = "netlink is closed";
  const state::StartResult started = start(plain, sharing);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().step, state::StartStep::StageAndCheck) << state::start_step_name(started.error().step);
  EXPECT_EQ(started.error().error.message,
            "LAN sharing was not started: the addresses of this computer could not be read to keep them out of reach "
            "of the local network (eth0: netlink is closed)");
  EXPECT_FALSE(fs::exists(state.paths.config_dir / "tovra-sing-box.json"));
  EXPECT_FALSE(fs::exists(state.paths.config_dir / "tovra-sing-box.next.json"));
}

// A start waits for a list it lacks no longer than its own limit, and a
// Disconnect pressed meanwhile (which waits for the start's operation) ends
// that wait at once.
TEST_F(ConnectionStartTest, ADisconnectEndsTheWaitForAListTheStartLacks) {
  const auto provider = provider_profile_with_a_list();
  ASSERT_TRUE(provider && provider->size() == 1u);
  state::TovraSettings settings = proxy_settings();
  settings.provider_route = true;
  settings.routing_profile = "provider";
  // A network that hangs: the fetch ends only when it is told to (or after
  // 20 s, which fails the test).
  class HangingAssets : public CoreAssetSource {
   public:
    bool provides(std::string_view) const override { return true; }
    Status fetch(std::string_view, const fs::path&, const AssetFetchBounds& bounds) override {
      deadline = bounds.deadline;
      entered = true;
      for (int i = 0; i < 2000 && !(bounds.cancel != nullptr && bounds.cancel->load()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      told_to_end = bounds.cancel != nullptr && bounds.cancel->load();
      return fail("interrupted");
    }
    std::atomic<bool> entered{false};
    std::atomic<bool> told_to_end{false};
    std::chrono::steady_clock::time_point deadline;
  };
  const auto hanging = std::make_shared<HangingAssets>();
  assets = hanging;
  fake_sing_box();
  fake_xray();
  runtime();
  const auto before = std::chrono::steady_clock::now();
  std::optional<state::StartResult> started;
  std::thread connect([&] {
    const Result<sync::FifoGuard> operation = state::begin_operation(state);
    ASSERT_TRUE(operation) << operation.error().message;
    started.emplace(start(provider->front(), settings));
  });
  for (int i = 0; i < 2000 && !hanging->entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(hanging->entered);
  const Result<state::AppSnapshot> disconnected = disconnect_command(*handle, state);
  connect.join();
  EXPECT_TRUE(disconnected) << disconnected.error().message;
  EXPECT_TRUE(hanging->told_to_end);
  EXPECT_FALSE(state.disconnect_pending);
  EXPECT_GT(hanging->deadline, before);
  EXPECT_LE(hanging->deadline, std::chrono::steady_clock::now() + kAssetFetchLimit);
  ASSERT_TRUE(started.has_value());
  ASSERT_FALSE(*started);
  EXPECT_EQ(started->error().error.message, "Xray needs the rule list geosite.dat in " +
                                                (state.paths.core_dir / "assets").string() +
                                                ", and it could not be downloaded: interrupted");
}

TEST_F(ConnectionStartTest, AFailedSwitchCheckIsTheCandidatesFailureAndKeepsTheOldConnection) {
  fake_sing_box();
  const state::ChildProcessRecord running{4242, "sing-box", 1};
  const fs::path live_config = state.paths.config_dir / "tovra-sing-box.json";
  state.data.with([&](state::AppStateData& d) {
    d.core_process = running;
    d.active_server_id = "srv-old";
  });
  test::write_all(live_config, "running configuration");
  probes->alone_answer = [](const state::TovraServer& server) -> Result<std::uint64_t> {
    return fail("no answer from " + server.id);
  };
  state::TovraSettings settings = proxy_settings();
  settings.proxy_port = *platform::pick_free_loopback_port();

  // Accepted by the test double's check.
  const state::StartResult started =
      start(link_server("vless://" + kUuid + "@never-listen.example.net:443?security=none&type=tcp#n"), settings);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().error.message, "candidate server failed HTTP GET before switch: no answer from srv-new");
  EXPECT_EQ(started.error().step, state::StartStep::SwitchCheck);
  EXPECT_EQ(started.error().kind, state::StartFailureKind::Candidate);
  EXPECT_EQ(probes->calls(), std::vector<std::string>{"candidate alone"});
  state.data.with([&](const state::AppStateData& d) {
    EXPECT_EQ(d.core_process, running);
    EXPECT_EQ(d.active_server_id, "srv-old");
  });
  EXPECT_EQ(test::read_all(live_config), "running configuration");
  EXPECT_FALSE(fs::exists(state.paths.config_dir / "tovra-sing-box.next.json"));
  EXPECT_TRUE(proxy.calls().empty());
}

TEST_F(ConnectionStartTest, ACoreThatNeverListensEndsTheStartWithNothingLeft) {
  fake_sing_box();
  const state::ChildProcessRecord old{4242, "sing-box", 1};
  state.data.with([&](state::AppStateData& d) {
    d.core_process = old;
    d.active_server_id = "srv-old";
  });
  state::TovraSettings settings = proxy_settings();
  settings.proxy_port = *platform::pick_free_loopback_port();
  // The test double accepts this configuration and then hangs without a
  // listener.
  const state::StartResult started =
      start(link_server("vless://" + kUuid + "@never-listen.example.net:443?security=none&type=tcp#n"), settings);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().error.message.starts_with("mixed proxy listener did not become ready on 127.0.0.1:" +
                                                        std::to_string(settings.proxy_port) + ": "))
      << started.error().error.message;
  EXPECT_EQ(started.error().step, state::StartStep::ProveAndLease);
  EXPECT_EQ(started.error().kind, state::StartFailureKind::Other) << "a core that never listens is not the server's fault";
  state.data.with([](const state::AppStateData& d) {
    EXPECT_FALSE(d.core_process) << "the old runtime was taken down and nothing new committed";
    EXPECT_EQ(d.active_server_id, std::nullopt);
  });
  EXPECT_TRUE(proxy.calls().empty()) << "the system proxy is changed only after the checks";
  EXPECT_TRUE(runtime().registry().entries().empty()) << "the hanging core was stopped";
  EXPECT_TRUE(fs::exists(state.paths.config_dir / "tovra-sing-box.json"));
}

// The log names the step a start failed at, with the text the caller gets,
// which stays as it was; so does a teardown whose step fails.
TEST_F(ConnectionStartTest, TheLogNamesTheStepThatFailed) {
  state::TovraSettings settings = proxy_settings();
  settings.proxy_port = *platform::pick_free_loopback_port();
  const struct Case {
    const char* name;
    bool fake_core;
    const char* host;
    state::StartStep step;
    const char* step_name;
  } cases[] = {
      {"no sing-box", false, "192.0.2.10", state::StartStep::VerifyCores, "verify cores"},
      // The test double accepts the configuration and never listens.
      {"a core that never listens", true, "never-listen.example.net", state::StartStep::ProveAndLease,
       "prove and lease"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(state.paths.logs_dir / "tovra.log");
    fs::remove(state.paths.core_dir / ("sing-box" + suffix()));
    sing_box.reset();
    runtime_.reset();
    if (c.fake_core) fake_sing_box();
    const state::StartResult started =
        start(link_server("vless://" + kUuid + "@" + c.host + ":443?security=none&type=tcp#n"), settings);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().step, c.step);
    const std::string named = "connection start failed at step \"" + std::string(c.step_name) + "\": ";
    const std::string line = log_line_with(named);
    EXPECT_TRUE(line.ends_with(named + started.error().error.message)) << app_log();
    EXPECT_EQ(started.error().error.message.find("failed at step"), std::string::npos) << "the caller's text is the step's own";
  }

  // The teardown: the system proxy cannot be put back from its lease.
  using Setting = platform::ProxySetting;
  fs::remove(state.paths.logs_dir / "tovra.log");
  const auto lease = set_windows_proxy_with_lease(proxy, 18080, false, state.paths.proxy_lease_file);
  ASSERT_TRUE(lease) << lease.error().message;
  proxy.fail_changes_of(Setting::Server);
  state::RuntimeParts parts;
  parts.proxy_lease = *lease;
  runtime().teardown_runtime(state, std::move(parts));
  const std::string locked = std::string(platform::proxy_setting_name(Setting::Server)) + " is locked";
  const std::string line = log_line_with("connection teardown failed at step \"restore the system proxy\": ");
  EXPECT_TRUE(line.ends_with(locked)) << app_log();
  state.data.with([&](const state::AppStateData& d) {
    ASSERT_TRUE(d.last_error);
    EXPECT_TRUE(d.last_error->starts_with("failed to restore " + std::string(platform::system_proxy_name()) + ": "))
        << *d.last_error;
    EXPECT_TRUE(d.proxy_lease) << "kept for a later teardown";
  });
  proxy.stop_failing();
}

TEST_F(ConnectionStartTest, ATunStartStandsOrFallsByTheTunnelHealthCheck) {
  fake_sing_box();
  state::TovraSettings tun = state::default_settings();
  tun.connection_mode = "tun";
  tun.health_check_enabled = true;
  // Accepted by the test double's check; its run then stands in for the
  // tunnel core.
  const state::TovraServer server =
      link_server("vless://" + kUuid + "@never-listen.example.net:443?security=none&type=tcp#n");
  std::vector<std::string> asked;
  std::optional<std::string> verdict = "HTTP response used a route outside the Tovra interface";
  probes->health_answer = [&](std::string_view alias, const state::TovraSettings& s) -> Status {
    asked.push_back(std::string(alias) + " " + s.connection_mode);
    if (verdict) return fail(*verdict);
    return ok();
  };

  const state::StartResult failed = start(server, tun);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().step, state::StartStep::ProveAndLease);
  EXPECT_EQ(failed.error().kind, state::StartFailureKind::Candidate) << "another candidate may be tried";
  EXPECT_EQ(failed.error().error.message,
            "sing-box started but internet is not reachable through the tunnel: HTTP response used a route outside "
            "the Tovra interface");
  EXPECT_TRUE(runtime().registry().entries().empty()) << "the tunnel core was stopped";
  state.data.with([](const state::AppStateData& d) { EXPECT_FALSE(d.runtime_up()); });

  verdict.reset();
  ASSERT_TRUE(start(server, tun));
  EXPECT_EQ(asked, (std::vector<std::string>{"Tovra tun", "Tovra tun"}));
  state.data.with([&](const state::AppStateData& d) {
    ASSERT_TRUE(d.core_process);
    EXPECT_EQ(d.active_server_id, "srv-new");
    EXPECT_FALSE(d.proxy_lease) << "TUN mode never touches the system proxy";
  });
  EXPECT_TRUE(proxy.calls().empty());
  EXPECT_EQ(runtime().registry().entries().size(), 1u);

  // Its teardown stops the core.
  state::take_runtime_for_teardown(*handle, state, false);
  EXPECT_TRUE(runtime().registry().entries().empty());
}

// A quit raised while the new core's local proxy is proven ends the start
// after the system proxy was pointed at that core: the start gives the
// user's values back and removes the lease file before it returns, as a
// disconnect would. A declined elevation prompt lowers the quit's flag
// again; the next connect then works, and its own disconnect gives back
// the user's values once more.
TEST_F(ConnectionStartTest, AStartEndedByAQuitAfterItsLeaseGivesTheSystemProxyBack) {
  using Setting = platform::ProxySetting;
  using Values = std::map<Setting, platform::ProxyValue>;
  const struct Case {
    const char* name;
    Values before;
  } cases[] = {
      {"no proxy set before", {}},
      {"the user's own proxy and PAC script",
       {{Setting::Enable, std::uint32_t{1}},
        {Setting::Server, std::string("proxy.corp.example:3128")},
        {Setting::Override, std::string("*.corp.example;<local>")},
        {Setting::AutoConfigUrl, std::string("http://wpad.corp.example/proxy.pac")}}},
  };
  const auto current = [&] {
    Values now;
    for (const Setting setting : {Setting::Enable, Setting::Server, Setting::Override, Setting::AutoConfigUrl}) {
      if (std::optional<platform::ProxyValue> value = proxy.value(setting)) now[setting] = *value;
    }
    return now;
  };
  const auto [server, settings, ours] = lease_start();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Setting setting : {Setting::Enable, Setting::Server, Setting::Override, Setting::AutoConfigUrl}) {
      ASSERT_TRUE(proxy.remove(setting));
    }
    for (const auto& [setting, value] : c.before) proxy.set(setting, value);
    const auto announced_before = announcements();
    probes->local_proxy_answer = [&](std::uint16_t) -> Result<std::uint64_t> {
      state.shutdown_started.store(true);
      return 1;
    };

    const state::StartResult ended = start(server, settings);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().error.message, state::kShutdownInProgress);
    EXPECT_EQ(ended.error().step, state::StartStep::Commit);
    EXPECT_EQ(announcements() - announced_before, 2) << "the lease changed the proxy, and the start gave it back";
    EXPECT_EQ(current(), c.before);
    EXPECT_FALSE(fs::exists(state.paths.proxy_lease_file));
    state.data.with([](const state::AppStateData& d) {
      EXPECT_FALSE(d.proxy_lease);
      EXPECT_FALSE(d.runtime_up());
      EXPECT_FALSE(d.last_error) << *d.last_error;
    });
    EXPECT_TRUE(runtime().registry().entries().empty()) << "the core was stopped";

    // The prompt declined: the flag goes down, and a connect works.
    state.shutdown_started.store(false);
    probes->local_proxy_answer = nullptr;
    const state::StartResult again = start(server, settings);
    ASSERT_TRUE(again) << again.error().error.message;
    EXPECT_EQ(proxy.value(Setting::Server), platform::ProxyValue(ours));
    state::take_runtime_for_teardown(*handle, state, false);
    EXPECT_EQ(current(), c.before) << "the second lease saved the user's values, not the first lease's";
    EXPECT_FALSE(fs::exists(state.paths.proxy_lease_file));
  }
}

// The lease's file is written while the new core opens its listener, and
// the system proxy pointed only once the local proxy is proven. A start
// whose local proxy fails its check leaves the system proxy as it was and
// no lease file behind, so the next start is not refused, and its own lease
// saves the user's values.
TEST_F(ConnectionStartTest, ALeaseSavedBeforeAFailedCheckLeavesNoFile) {
  using Setting = platform::ProxySetting;
  const auto [server, settings, ours] = lease_start();
  const std::string users = "proxy.corp.example:3128";
  proxy.set(Setting::Server, std::string(users));
  const auto announced_before = announcements();
  bool saved_while_proving = false;
  probes->local_proxy_answer = [&](std::uint16_t) -> Result<std::uint64_t> {
    saved_while_proving = fs::exists(state.paths.proxy_lease_file);
    return fail(std::string("no answer"));
  };

  const state::StartResult failed = start(server, settings);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().step, state::StartStep::ProveAndLease);
  EXPECT_TRUE(saved_while_proving);
  EXPECT_FALSE(fs::exists(state.paths.proxy_lease_file));
  EXPECT_EQ(announcements(), announced_before) << "the system proxy was never changed";
  EXPECT_EQ(proxy.value(Setting::Server), platform::ProxyValue(users));

  probes->local_proxy_answer = nullptr;
  const state::StartResult again = start(server, settings);
  ASSERT_TRUE(again) << again.error().error.message;
  EXPECT_EQ(proxy.value(Setting::Server), platform::ProxyValue(ours));
  state::take_runtime_for_teardown(*handle, state, false);
  EXPECT_EQ(proxy.value(Setting::Server), platform::ProxyValue(users));
  EXPECT_FALSE(fs::exists(state.paths.proxy_lease_file));
}

// The start-up could not put back the lease file an earlier run left (the
// desktop's settings took no changes yet). The next start tries it once
// more: when the values go back it goes ahead, and its own lease saves the
// user's values, not the dead port's; when they do not, it is refused with
// why, before a core runs, and the file stays.
TEST_F(ConnectionStartTest, ALeaseLeftOverFromTheStartUpIsTriedAgainBeforeTheStart) {
  using Setting = platform::ProxySetting;
  const auto [server, settings, ours] = lease_start();
  const platform::ProxyValue users(std::string("proxy.corp.example:3128"));
  const std::string locked = std::string(platform::proxy_setting_name(Setting::Server)) + " is locked";

  const struct Case {
    const char* name;
    bool accepted;
  } cases[] = {{"the values go back now", true}, {"they still do not", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy.stop_failing();
    proxy.set(Setting::Server, users);
    ASSERT_TRUE(set_windows_proxy_with_lease(proxy, 18080, false, state.paths.proxy_lease_file));
    const std::string lease_text = test::read_all(state.paths.proxy_lease_file);
    // What a start-up whose restore failed leaves behind.
    state.data.with([](state::AppStateData& d) { d.proxy_lease_left_over = true; });
    if (!c.accepted) proxy.fail_changes_of(Setting::Server);

    const state::StartResult started = start(server, settings);
    if (c.accepted) {
      ASSERT_TRUE(started) << started.error().error.message;
      EXPECT_EQ(proxy.value(Setting::Server), platform::ProxyValue(ours));
      state::take_runtime_for_teardown(*handle, state, false);
      EXPECT_EQ(proxy.value(Setting::Server), users) << "the new lease saved the user's values";
      EXPECT_FALSE(fs::exists(state.paths.proxy_lease_file));
    } else {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().step, state::StartStep::ReplaceRuntime);
      EXPECT_EQ(started.error().error.message,
                std::string(platform::system_proxy_name()) +
                    " could not be restored; connection start was cancelled; failed to recover " +
                    std::string(platform::system_proxy_name()) + ": " + locked);
      EXPECT_EQ(proxy.value(Setting::Server), platform::ProxyValue(std::string("127.0.0.1:18080")));
      EXPECT_EQ(test::read_all(state.paths.proxy_lease_file), lease_text);
      EXPECT_TRUE(runtime().registry().entries().empty()) << "no core was started";
      state.data.with([](const state::AppStateData& d) { EXPECT_FALSE(d.runtime_up()); });
    }
  }
}

// A core that ends at its start is named at once with its exit status and
// the last error line it wrote, in TUN mode too: neither taken for an
// unreachable internet (which would try the next candidate) nor, without
// the health check, committed as a running connection.
TEST_F(ConnectionStartTest, ACoreThatEndsAtItsStartIsNamedAtOnceWithItsWords) {
  fake_sing_box();
  interfaces.addresses.clear();  // the core ends before any interface comes up
  bool health_asked = false;
  probes->health_answer = [&](std::string_view, const state::TovraSettings&) -> Status {
    health_asked = true;
    return fail("no answer over the tunnel");
  };
  const std::string said =
      ": exit code: 1: FATAL[0000] start service: start inbound/tun[tun-in]: configure tun interface: open "
      "/dev/net/tun: permission denied";
  state::TovraSettings tun = state::default_settings();
  tun.connection_mode = "tun";
  state::TovraSettings proxy_mode = proxy_settings();
  proxy_mode.proxy_port = *platform::pick_free_loopback_port();
  struct Case {
    const char* name;
    state::TovraSettings settings;
    bool health_check;
    std::string message;
  };
  const Case cases[] = {
      {"TUN with the health check", tun, true, "sing-box exited before bringing up the Tovra interface" + said},
      {"TUN without it", tun, false, "sing-box exited before bringing up the Tovra interface" + said},
      {"proxy mode", proxy_mode, true,
       "sing-box exited before opening mixed proxy listener 127.0.0.1:" + std::to_string(proxy_mode.proxy_port) + said},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    c.settings.health_check_enabled = c.health_check;
    const state::StartResult started =
        start(link_server("vless://" + kUuid + "@exit-at-start.example.net:443?security=none&type=tcp#e"), c.settings);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().error.message, c.message);
    EXPECT_EQ(started.error().step, state::StartStep::ProveAndLease);
    EXPECT_EQ(started.error().kind, state::StartFailureKind::Other) << "the core's failure is no candidate's";
    EXPECT_FALSE(health_asked) << "no health check of a core that has ended";
    state.data.with([](const state::AppStateData& d) { EXPECT_FALSE(d.runtime_up()); });
    EXPECT_TRUE(runtime().registry().entries().empty());
  }
}

// The old connection's core dies during the switch's checks and a snapshot
// hands its teardown, lease included, to the pool; the pool is still
// restoring the system proxy when the start reaches its lease check. The
// start settles that teardown first instead of refusing as if the lease
// could not be restored.
TEST_F(ConnectionStartTest, ATeardownHandedOffDuringTheChecksIsSettledBeforeTheLeaseCheck) {
  fake_sing_box();
  auto lease = set_windows_proxy_with_lease(proxy, 18080, false, state.paths.proxy_lease_file);
  ASSERT_TRUE(lease) << lease.error().message;
  state.data.with([&](state::AppStateData& d) {
    d.core_process = state::ChildProcessRecord{4242, "sing-box", 1};
    d.active_server_id = "srv-old";
    d.proxy_lease = *lease;
  });
  runtime();
  probes->alone_answer = [&](const state::TovraServer&) -> Result<std::uint64_t> {
    // What a snapshot does when it finds the old core gone.
    state::RuntimeParts dead = state.data.with([](state::AppStateData& d) { return state::take_runtime_parts(d); });
    proxy.hold_other_threads();
    runtime_->hand_off_teardown(*handle, state, std::move(dead));
    EXPECT_TRUE(proxy.wait_until_holding()) << "the pool took the teardown";
    return 1;
  };
  probes->health_answer = [](std::string_view, const state::TovraSettings&) -> Status { return ok(); };
  state::TovraSettings tun = state::default_settings();
  tun.connection_mode = "tun";
  tun.health_check_enabled = true;

  const state::StartResult started =
      start(link_server("vless://" + kUuid + "@never-listen.example.net:443?security=none&type=tcp#n"), tun);
  proxy.let_go();
  fake.pool.wait_idle();
  ASSERT_TRUE(started) << started.error().error.message;
  EXPECT_FALSE(proxy.value(platform::ProxySetting::Server)) << "the old lease was restored";
  EXPECT_FALSE(fs::exists(state.paths.proxy_lease_file));
  state.data.with([](const state::AppStateData& d) {
    EXPECT_EQ(d.active_server_id, "srv-new");
    EXPECT_FALSE(d.proxy_lease);
  });
  state::take_runtime_for_teardown(*handle, state, false);
}

// A snapshot took the dead old core's record during the switch's checks,
// and its handed-off teardown ends only after the new cores were adopted:
// the port the new connection committed stays known, so the next switch on
// the same port is not refused as taken by someone else.
TEST_F(ConnectionStartTest, ATeardownOfTheOldRecordEndingAfterTheCommitKeepsTheCommittedPort) {
  fake_sing_box();
  state.data.with([&](state::AppStateData& d) {
    d.core_process = state::ChildProcessRecord{4242, "sing-box", 1};
    d.active_server_id = "srv-old";
  });
  state::RuntimeParts dead;
  probes->alone_answer = [&](const state::TovraServer&) -> Result<std::uint64_t> {
    if (dead.empty()) dead = state.data.with([](state::AppStateData& d) { return state::take_runtime_parts(d); });
    return 1;
  };
  state::TovraSettings settings = proxy_settings();
  settings.proxy_port = *platform::pick_free_loopback_port();
  const auto server = [](const std::string& name) {
    state::TovraServer s = link_server("vless://" + kUuid + "@fake-listens.example.net:443?security=none&type=tcp#" + name);
    s.id = "srv-" + name;
    return s;
  };

  const state::StartResult first = start(server("first"), settings);
  ASSERT_TRUE(first) << first.error().error.message;
  ASSERT_TRUE(dead.core_process);
  runtime_->hand_off_teardown(*handle, state, std::move(dead));
  fake.pool.wait_idle();

  const state::StartResult second = start(server("second"), settings);
  ASSERT_TRUE(second) << second.error().error.message;
  state.data.with([](const state::AppStateData& d) { EXPECT_EQ(d.active_server_id, "srv-second"); });
  state::take_runtime_for_teardown(*handle, state, false);
}

}  // namespace
}  // namespace tovra::runtime
