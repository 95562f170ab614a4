// With administrator rights (root) no road that runs a core writes what the
// core reads into a folder another user could change: a proxy or TUN
// connect, a configuration check and a ping are refused with one text for a
// data folder of another user, and with another for one that others can
// change (the data folder, a folder above it, or a link on the way to it),
// and nothing is written. What passes is used by its real path from then on.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/text/text.h"
#include "desktop/runtime/config_check.h"
#include "desktop/runtime/core_connection_runtime.h"
#include "desktop/runtime/cores/core_run_plan.h"
#include "desktop/runtime/probes/core_http_ping.h"
#include "desktop/servers/share_link.h"
#include "desktop/state/ports/connection_runtime.h"
#include "platform/platform.h"
#include "platform/sha256_stream.h"
#include "tests/support/fake_network_interfaces.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/fake_start_probes.h"
#include "tests/support/fake_system_proxy.h"
#include "tests/support/fakecore/fakecore_path.h"
#include "tests/support/file_digest.h"
#include "tests/support/local_user.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::digest_of;

class CoreFilesFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::may_install_system_services()) GTEST_SKIP() << "not root";
    if (!other.uid()) GTEST_SKIP() << "no second local user could be made";
    // The core lives in a folder of root's own beside the program; the data
    // folder is the one in question.
    const fs::path core = programs / "core" / "sing-box";
    fs::create_directories(core.parent_path());
    fs::copy_file(test::fakecore_path(), core);
    fs::permissions(core, fs::perms::owner_all);
    for (const fs::path& p : {state.paths.core_dir, state.paths.config_dir, state.paths.logs_dir}) {
      fs::create_directories(p);
    }
    ConnectionEnvironment env;
    env.programs.of(coreconfig::Core::SingBox) = CoreProgram{"sing-box", "sing-box", digest_of(core)};
    env.programs.of(coreconfig::Core::Xray) = CoreProgram{"xray", "Xray", ""};
    env.programs.of(coreconfig::Core::Hysteria) = CoreProgram{"hysteria", "Hysteria", ""};
    env.probes = probes;
    env.resource_dir = programs.path();
    runtime.emplace(proxy, interfaces, std::string("6f1e2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b"), std::move(env));
    handle.emplace(state::AppHandle{*runtime, fake.launch_at_login, fake.events, fake.pool});
  }

  test::ScopedLocalUser other;
  test::TempDir programs;
  test::TempDir dir;
  // The data folder in a folder of its own, which the cases below replace
  // by links.
  state::TovraAppState state{state::AppPaths::under(dir / "home" / "data")};
  test::FakeSystemProxy proxy;
  test::FakeNetworkInterfaces interfaces;
  test::FakeApp fake;
  std::shared_ptr<test::FakeStartProbes> probes = std::make_shared<test::FakeStartProbes>();
  std::optional<CoreConnectionRuntime> runtime;
  std::optional<state::AppHandle> handle;
};

TEST_F(CoreFilesFolder, NoRoadWritesIntoAFolderAnotherUserCouldChange) {
  auto found = servers::parse_share_link(
      "vless://11111111-1111-4111-8111-111111111111@192.0.2.10:443?security=none&type=tcp#p", 0);
  ASSERT_TRUE(found);
  state::TovraServer server = *found;
  server.id = "srv";
  state::TovraSettings proxy_mode = state::default_settings();
  proxy_mode.connection_mode = "proxy";
  proxy_mode.clash_api_enabled = false;
  state::TovraSettings tun = proxy_mode;
  tun.connection_mode = "tun";
  tun.health_check_enabled = false;

  const fs::path data = state.paths.base_dir;
  const fs::path home = data.parent_path();
  const fs::path config = state.paths.config_dir;
  const fs::path tree = dir / "tree";
  const uid_t uid = *other.uid();
  const gid_t gid = other.gid();
  const std::string foreign = "No connection is started with administrator rights on a data folder of another user: " +
                              data.string() +
                              " belongs to someone else; run Tovra as that user, or with a data folder of its own";
  const std::string open = "No connection is started with administrator rights on a data folder that other users "
                           "can change: " +
                           config.string() +
                           " or a folder above it is open to them; run Tovra with a data folder that only "
                           "administrators can change";
  const struct Place {
    const char* name;
    std::function<void()> spoil;
    std::function<void()> mend;
    std::string error;
  } places[] = {
      {"a data folder of another user", [&] { ASSERT_EQ(::chown(data.c_str(), uid, gid), 0); },
       [&] { ASSERT_EQ(::chown(data.c_str(), 0, 0), 0); }, foreign},
      // Root's own data folder in a folder of that user: she could swap it.
      {"a folder of another user above the data folder", [&] { ASSERT_EQ(::chown(home.c_str(), uid, gid), 0); },
       [&] { ASSERT_EQ(::chown(home.c_str(), 0, 0), 0); }, open},
      // Where the links lead is root's alone: only the way there is hers.
      {"a link of another user in a sticky folder on the way",
       [&] {
         fs::rename(home, tree);
         fs::create_symlink(tree, home);
         ASSERT_EQ(::lchown(home.c_str(), uid, gid), 0);
         fs::permissions(dir.path(), fs::perms::all | fs::perms::sticky_bit);
       },
       [&] {
         fs::permissions(dir.path(), fs::perms::owner_all);
         fs::remove(home);
         fs::rename(tree, home);
       },
       open},
      {"root's link that leads through a link in a folder of another user",
       [&] {
         fs::rename(home, tree);
         fs::create_directories(dir / "hers");
         fs::create_symlink("../tree", dir / "hers" / "share");
         ASSERT_EQ(::chown((dir / "hers").c_str(), uid, gid), 0);
         fs::create_symlink("hers/share", home);
       },
       [&] {
         fs::remove(home);
         fs::remove_all(dir / "hers");
         fs::rename(tree, home);
       },
       open},
      {"a data folder everyone may write", [&] { fs::permissions(data, fs::perms::all); },
       [&] { fs::permissions(data, fs::perms::owner_all); }, open},
  };
  const struct Road {
    const char* name;
    std::function<Status()> run;
  } roads[] = {
      {"proxy connect",
       [&]() -> Status {
         const state::StartResult started = runtime->start_connection_runtime(*handle, state, server, proxy_mode);
         if (started) return ok();
         return fail(started.error().error.message);
       }},
      {"TUN connect",
       [&]() -> Status {
         const state::StartResult started = runtime->start_connection_runtime(*handle, state, server, tun);
         if (started) return ok();
         return fail(started.error().error.message);
       }},
      {"configuration check",
       [&]() -> Status {
         const ConfigCheckContext context{config,           state.paths.logs_dir, runtime->locators(),
                                          runtime->roots(state), std::string("secret"), nullptr, &interfaces};
         const Result<ConfigCheckReport> report = check_server_config(server, proxy_mode, context);
         if (report) return ok();
         return fail(report.error());
       }},
      {"ping",
       [&]() -> Status {
         const Result<std::uint64_t> ms =
             core_http_ping(server, state::parse_server(server), proxy_mode, 2000ms, runtime->probe_cores(state));
         if (ms) return ok();
         return fail(ms.error());
       }},
  };
  for (const Place& place : places) {
    SCOPED_TRACE(place.name);
    place.spoil();
    for (const Road& road : roads) {
      SCOPED_TRACE(road.name);
      const Status done = road.run();
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message, place.error);
      EXPECT_TRUE(fs::is_empty(config));
      EXPECT_TRUE(proxy.calls().empty());
    }
    place.mend();
  }

  // Root's own data folder in root's own folders: the check runs the core,
  // whose verdict (the test double refuses) is the report.
  const Result<ConfigCheckReport> report =
      check_server_config(server, proxy_mode,
                          ConfigCheckContext{config, state.paths.logs_dir, runtime->locators(), runtime->roots(state),
                                             std::string("secret"), nullptr, &interfaces});
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_FALSE(report->ok);
  EXPECT_TRUE(report->config_path.has_value());
}

// A folder reached through links that only root can change passes, and the
// run goes by where they led at the check: the files are written there and
// the configuration names that folder, even when a link is pointed
// elsewhere before the files are written.
TEST_F(CoreFilesFolder, ARunUsesTheFolderItCheckedNotTheGivenPathAgain) {
  auto found = servers::parse_share_link(
      "vless://11111111-1111-4111-8111-111111111111@192.0.2.10:443?security=none&type=tcp#p", 0);
  ASSERT_TRUE(found);
  state::TovraSettings settings = state::default_settings();
  settings.connection_mode = "proxy";
  settings.clash_api_enabled = false;
  // The data folder's way leads through root's link "current", to "first".
  const fs::path real = dir / "first" / "data" / "config";
  const fs::path elsewhere = dir / "second" / "data" / "config";
  fs::create_directories(real);
  fs::create_directories(elsewhere);
  fs::create_symlink(dir / "first", dir / "current");

  auto checked = state::check_server_for_run(*found, state::parse_server(*found), settings);
  ASSERT_TRUE(checked) << checked.error().message;
  const Result<CoreRunPlan> plan = plan_core_run(*found, std::move(*checked), settings, dir / "current" / "data" / "config",
                                                 runtime->roots(state), std::string("secret"), {});
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->inputs.config_dir, real);
  // Pointed elsewhere between the check and the writes.
  fs::create_symlink(dir / "second", dir / "next");
  fs::rename(dir / "next", dir / "current");

  const Result<StagedRun> staged = stage_files(*plan, Staging::BesideFinalFiles);
  ASSERT_TRUE(staged) << staged.error().message;
  EXPECT_EQ(staged->file(coreconfig::Core::SingBox)->staged.parent_path(), real);
  EXPECT_FALSE(fs::is_empty(real));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // sing-box's own cache file too.
  const std::string text = plan->text_of(coreconfig::Core::SingBox);
  EXPECT_NE(text.find(real.string()), std::string::npos);
  EXPECT_EQ(text.find("current"), std::string::npos);
}

}  // namespace
}  // namespace tovra::runtime
