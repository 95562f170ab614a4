// A sidecar (Hysteria 2 or Xray, played by the test double core) that ends
// before its port opens, as one whose server refuses it does: the start
// fails as that candidate's, saying what the sidecar said (through the
// log's redaction), whether it was started for a switch's check or after
// the teardown; and an automatic connect goes on to the next candidate.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/text/text.h"
#include "desktop/runtime/connect_flow.h"
#include "desktop/runtime/core_connection_runtime.h"
#include "desktop/servers/share_link.h"
#include "desktop/state/ports/connection_runtime.h"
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

const std::string kUuid = "11111111-1111-4111-8111-111111111111";

state::TovraServer link_server(const std::string& link, const std::string& id) {
  auto server = servers::parse_share_link(link, 0);
  EXPECT_TRUE(server) << link;
  state::TovraServer s = server.value_or(state::TovraServer{});
  s.id = id;
  s.name = id;
  return s;
}

// Its sidecar ends at once with a JSON fatal line, as Hysteria does when the
// server refuses its password.
state::TovraServer refused_hysteria() {
  return link_server("hysteria2://pw@sidecar-exits.example.net:443?sni=a.example#h", "srv-hy");
}
// An XHTTP server, so Xray carries it; its sidecar ends at once, saying why
// on its standard output as Xray does.
state::TovraServer refused_xhttp() {
  return link_server("vless://" + kUuid + "@sidecar-exits.example.net:443?security=tls&sni=a.example&type=xhttp&path=%2F#x",
                     "srv-xhttp");
}
// A sing-box server whose core runs and listens nowhere: TUN mode needs no
// listener, and the health check decides.
state::TovraServer working_vless() {
  return link_server("vless://" + kUuid + "@never-listen.example.net:443?security=none&type=tcp#v", "srv-vless");
}

using test::digest_of;

class SidecarStartTest : public ::testing::Test {
 protected:
  SidecarStartTest() {
    fs::create_directories(state.paths.core_dir);
    fs::create_directories(state.paths.config_dir);
    fs::create_directories(state.paths.logs_dir);
    interfaces.addresses["Tovra"] = {*net::parse_ip_address("172.19.0.1")};
    probes->health_answer = [](std::string_view, const state::TovraSettings&) -> Status { return ok(); };
    ConnectionEnvironment env;
    env.programs.of(coreconfig::Core::SingBox) = fake_core("sing-box", "sing-box");
    env.programs.of(coreconfig::Core::Hysteria) = fake_core("hysteria", "Hysteria");
    env.programs.of(coreconfig::Core::Xray) = fake_core("xray", "Xray");
    env.probes = probes;
    runtime.emplace(proxy, interfaces, std::string("6f1e2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b"), std::move(env));
    handle.emplace(state::AppHandle{*runtime, fake.launch_at_login, fake.events, fake.pool});
  }
  ~SidecarStartTest() override { fake.pool.wait_idle(); }

  // The test double under a core's name, pinned by its own digest.
  CoreProgram fake_core(const std::string& program, const std::string& display) {
    const std::string suffix = test::fakecore_path().extension().string();
    const fs::path copy = state.paths.core_dir / (program + suffix);
    fs::copy_file(test::fakecore_path(), copy);
    fs::permissions(copy, fs::perms::owner_all);
    return CoreProgram{program + suffix, display, digest_of(copy)};
  }
  static state::TovraSettings tun_settings() {
    state::TovraSettings s = state::default_settings();
    s.connection_mode = "tun";
    s.health_check_enabled = true;
    return s;
  }
  std::string app_log() const { return test::read_all(state.paths.logs_dir / "tovra.log"); }

  test::TempDir dir;
  test::ScopedConfigHome home{dir / "config-home"};
  state::TovraAppState state{state::AppPaths::under(dir / "data")};
  test::FakeSystemProxy proxy;
  test::FakeNetworkInterfaces interfaces;
  test::FakeApp fake;
  std::shared_ptr<test::FakeStartProbes> probes = std::make_shared<test::FakeStartProbes>();
  std::optional<CoreConnectionRuntime> runtime;
  std::optional<state::AppHandle> handle;
};

TEST_F(SidecarStartTest, ASidecarThatEndsAtItsStartIsTheCandidatesFailureWithItsWords) {
  const state::ChildProcessRecord old{4242, "sing-box", 1};
  struct Case {
    const char* name;
    state::TovraServer server;
    bool switching;  // a connection runs: the sidecar starts for the switch's check
    state::StartStep step;
    std::string said;
  };
  const std::string hysteria_said =
      ": the process exited (exit code: 1): failed to initialize client: authentication error, HTTP status code: "
      "404 password=[redacted]";
  const std::string xray_said =
      ": the process exited (exit code: 23): Failed to start: app/proxyman/outbound: failed to build "
      "password=[redacted] > transport/internet: unknown transport";
  const Case cases[] = {
      {"Hysteria, first connect", refused_hysteria(), false, state::StartStep::ReplaceRuntime, hysteria_said},
      {"Hysteria, switch", refused_hysteria(), true, state::StartStep::SwitchCheck, hysteria_said},
      {"Xray, first connect", refused_xhttp(), false, state::StartStep::ReplaceRuntime, xray_said},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state.data.with([&](state::AppStateData& d) {
      d.core_process = c.switching ? std::optional(old) : std::nullopt;
      d.active_server_id = c.switching ? std::optional<std::string>("srv-old") : std::nullopt;
    });
    const state::StartResult started = runtime->start_connection_runtime(*handle, state, c.server, tun_settings());
    ASSERT_FALSE(started);
    test::expect_kind_matches_text(started);
    const std::string& text = started.error().error.message;
    const std::string core = c.server.protocol == "hysteria2" ? "Hysteria" : "Xray";
    EXPECT_EQ(started.error().kind, state::StartFailureKind::Candidate);
    EXPECT_EQ(started.error().step, c.step);
    EXPECT_TRUE(text.starts_with(core + " did not start: local ping proxy did not open 127.0.0.1:")) << text;
    EXPECT_TRUE(text.ends_with(c.said)) << text;
    EXPECT_EQ(app_log().find("hunter2"), std::string::npos);
    EXPECT_TRUE(runtime->registry().entries().empty()) << "the sidecar was stopped";
    if (c.switching) {
      state.data.with([&](const state::AppStateData& d) { EXPECT_EQ(d.core_process, old) << "the old one runs on"; });
    }
  }
}

TEST_F(SidecarStartTest, AnAutomaticConnectGoesOnWhenTheFirstCandidatesSidecarEnds) {
  const std::vector<state::TovraServer> list{refused_hysteria(), working_vless()};
  state.data.with([&](state::AppStateData& d) {
    d.servers = list;
    d.settings = tun_settings();
    d.settings.fastest_enabled = true;
  });
  // Measured moments ago, the Hysteria server first.
  const state::TovraSettings settings = state.data.with([](const state::AppStateData& d) { return d.settings; });
  state.fastest_cache.with([&](state::FastestCache& cache) {
    cache.fingerprint = runtime->fastest_fingerprint(list, settings);
    cache.latencies = {{"srv-hy", 40}, {"srv-vless", 90}};
    cache.measured_at = std::chrono::steady_clock::now();
  });

  const Result<state::AppSnapshot> connected = connect_guarded(*handle, state, std::nullopt);
  ASSERT_TRUE(connected) << connected.error().message << "\n" << app_log();
  EXPECT_EQ(connected->active_server_id, "srv-vless");
  const std::string log = app_log();
  const std::size_t hysteria = log.find("Hysteria process started");
  ASSERT_NE(hysteria, std::string::npos) << "the Hysteria server was tried first\n" << log;
  EXPECT_LT(hysteria, log.find("connect preflight server=srv-vless")) << log;
  state::take_runtime_for_teardown(*handle, state, false);
  EXPECT_TRUE(runtime->registry().entries().empty());
}

}  // namespace
}  // namespace tovra::runtime
