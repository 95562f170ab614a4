// What the window is told this build can connect: the programs found and
// verified in the core folder, and which of them a selected server lacks,
// over stand-in program files whose digests the test pins.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/text/text.h"
#include "desktop/runtime/core_connection_runtime.h"
#include "desktop/servers/share_link.h"
#include "platform/platform.h"
#include "tests/support/fake_network_interfaces.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/fake_system_proxy.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

namespace fs = std::filesystem;

struct Stand {
  CoreProgram program;
  std::string bytes;
};

CoreProgram pinned(std::string file, std::string name, const std::string& bytes) {
  return {std::move(file), std::move(name), text::hex_lower(platform::sha256(bytes))};
}

state::TovraServer from_link(const std::string& link, const std::string& id) {
  auto found = servers::parse_share_link(link, 0);
  EXPECT_TRUE(found) << link;
  state::TovraServer server = found ? *found : state::TovraServer{};
  server.id = id;
  return server;
}

class CoreReadinessTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh_runtime(); }
  // A runtime of its own: each locator keeps the place it found first.
  void fresh_runtime() {
    handle.reset();
    runtime.reset();
    fs::remove_all(state.paths.core_dir);
    fs::create_directories(state.paths.core_dir);
    ConnectionEnvironment env;
    env.programs.of(coreconfig::Core::SingBox) = sing_box.program;
    env.programs.of(coreconfig::Core::Xray) = xray.program;
    env.programs.of(coreconfig::Core::Hysteria) = hysteria.program;
    env.programs.awg_service = helper.program;
    // A program folder of its own, so nothing beside the test binary is found.
    env.executable = dir / "bin" / "tovra";
    fs::create_directories(dir / "bin");
    runtime.emplace(proxy, interfaces, std::string("6f1e2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b"), std::move(env));
    handle.emplace(state::AppHandle{*runtime, fake.launch_at_login, fake.events, fake.pool});
  }

  void install(const Stand& stand) { test::write_all(state.paths.core_dir / stand.program.file_name, stand.bytes); }
  state::CoreReadiness ask(const state::TovraServer* selected) {
    return runtime->core_readiness(*handle, state, selected);
  }

  Stand sing_box{pinned("sing-box", "sing-box", "sing-box release"), "sing-box release"};
  Stand xray{pinned("xray", "Xray", "xray release"), "xray release"};
  Stand hysteria{pinned("hysteria", "Hysteria", "hysteria release"), "hysteria release"};
  Stand helper{pinned("tovra-awg-service", "AmneziaWG", "helper release"), "helper release"};

  test::TempDir dir;
  state::TovraAppState state{state::AppPaths::under(dir / "data")};
  test::FakeSystemProxy proxy;
  test::FakeNetworkInterfaces interfaces;
  test::FakeApp fake;
  std::optional<CoreConnectionRuntime> runtime;
  std::optional<state::AppHandle> handle;
};

TEST_F(CoreReadinessTest, ListsOnlyTheProgramsFoundThatPassTheirCheck) {
  EXPECT_EQ(ask(nullptr).found, std::vector<std::string>{});
  install(sing_box);
  install(helper);
  // A file that is there but is not the pinned release cannot connect.
  test::write_all(state.paths.core_dir / xray.program.file_name, "a modified build");
  EXPECT_EQ(ask(nullptr).found, (std::vector<std::string>{"sing-box", "AmneziaWG"}));
  install(xray);
  install(hysteria);
  EXPECT_EQ(ask(nullptr).found, (std::vector<std::string>{"sing-box", "Xray", "Hysteria", "AmneziaWG"}));
}

TEST_F(CoreReadinessTest, NamesTheProgramTheSelectedServersEngineLacks) {
  const state::TovraServer plain =
      from_link("vless://11111111-1111-4111-8111-111111111111@192.0.2.10:443?security=none&type=tcp#p", "plain");
  const state::TovraServer xhttp = from_link(
      "vless://11111111-1111-4111-8111-111111111111@192.0.2.11:443?security=tls&sni=a.example&type=xhttp&path=%2F#x",
      "xhttp");
  const state::TovraServer hy2 = from_link("hysteria2://secret@192.0.2.12:443?sni=a.example#h", "hy2");
  state::TovraServer awg;
  awg.id = "awg";
  awg.protocol = "amneziawg";

  struct Case {
    std::vector<const Stand*> installed;
    const state::TovraServer* selected;
    std::optional<std::string> missing;
  };
  const std::vector<Case> cases = {
      {{}, &plain, "sing-box"},
      // sing-box carries the sidecar's traffic: without it that is what lacks.
      {{}, &xhttp, "sing-box"},
      {{&sing_box}, &plain, std::nullopt},
      {{&sing_box}, &xhttp, "Xray"},
      {{&sing_box, &xray}, &xhttp, std::nullopt},
      {{&sing_box, &xray}, &hy2, "Hysteria"},
      {{&sing_box, &hysteria}, &hy2, std::nullopt},
      // The AmneziaWG engine runs none of the cores.
      {{&sing_box, &xray, &hysteria}, &awg, "AmneziaWG"},
      {{&helper}, &awg, std::nullopt},
      {{}, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selected ? c.selected->id : "none selected");
    SCOPED_TRACE(c.installed.size());
    fresh_runtime();
    for (const Stand* stand : c.installed) install(*stand);
    EXPECT_EQ(ask(c.selected).selected_missing, c.missing);
  }
}

}  // namespace
}  // namespace tovra::runtime
