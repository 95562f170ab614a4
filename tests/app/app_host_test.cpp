// The application host as the harness and the window start it.

#include "desktop/app/app_host.h"
#include "desktop/app/exit_sequence.h"
#include "desktop/app/messages.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <vector>
#include <stdexcept>
#include <string>

#include "desktop/runtime/cores/core_assets.h"
#include "desktop/state/records/server.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/protect_env.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"

namespace tovra::app {
namespace {

namespace fs = std::filesystem;

class AppHostTest : public testing::Test {
 protected:
  AppHostOptions options(const fs::path& data) {
    return {data, {shell::running_program_path}, {}};
  }

  test::TempDir dir;
  test::ScopedConfigHome home{dir / "config-home"};
  test::RecordingSnapshotSink events;
};

TEST_F(AppHostTest, MakesTheDataFoldersAndLogsWhatABackgroundTaskThrew) {
  Result<std::unique_ptr<AppHost>> host = AppHost::start(options(dir / "data"), events);
  ASSERT_TRUE(host) << host.error().message;
  const state::AppPaths& paths = (*host)->state().paths;
  for (const fs::path& folder : {paths.core_dir, paths.logs_dir, paths.config_dir}) {
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
  }
  EXPECT_TRUE((*host)->clash_api_secret()) << "the system random source works here";

  (*host)->handle().pool.submit([] { throw std::runtime_error("upkeep broke"); });
  (*host)->wait_idle();
  const std::string log = test::read_all(paths.logs_dir / "tovra.log");
  EXPECT_NE(log.find(" background task failed: upkeep broke\n"), std::string::npos) << log;
}

// With an elevated files folder the configurations and the cores' assets
// are there, and the data folder keeps the state files and the logs. Made
// the administrators' alone where this test can (root on Linux); anywhere
// else the start goes on and the log says why (every road that runs a core
// then refuses the folder).
TEST_F(AppHostTest, AnElevatedFilesFolderHoldsWhatTheCoresRead) {
  AppHostOptions o = options(dir / "data");
  o.elevated_files_dir = dir / "admins";
  Result<std::unique_ptr<AppHost>> host = AppHost::start(std::move(o), events);
  ASSERT_TRUE(host) << host.error().message;
  const state::AppPaths& paths = (*host)->state().paths;
  EXPECT_EQ(paths.config_dir, dir / "admins" / "config");
  EXPECT_EQ(paths.settings_file, dir / "data" / "settings.json");
  EXPECT_EQ(paths.logs_dir, dir / "data" / "logs");
  EXPECT_FALSE(fs::exists(dir / "data" / "config"));
  const runtime::CoreSearchRoots roots = (*host)->dispatcher().services().core_roots((*host)->state());
  EXPECT_EQ(runtime::core_assets_folder(roots), dir / "admins" / "assets");

  const std::string log = test::read_all(paths.logs_dir / "tovra.log");
  const bool refused = log.find("the folder of the cores' files is not the administrators' alone: ") != std::string::npos;
#ifdef _WIN32
  // Only a folder inside ProgramData's Tovra is made theirs.
  EXPECT_TRUE(refused) << log;
#else
  EXPECT_EQ(refused, !platform::may_install_system_services()) << log;
  if (!refused) {
    for (const fs::path& folder : {paths.config_dir, dir / "admins" / "assets"}) {
      EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
    }
  }
#endif
}

TEST_F(AppHostTest, AnUnusableDataFolderStopsTheStart) {
  test::write_all(dir / "data", "a file where the folder goes");
  Result<std::unique_ptr<AppHost>> host = AppHost::start(options(dir / "data"), events);
  ASSERT_FALSE(host);
  EXPECT_TRUE(host.error().message.starts_with("failed to init app data: ")) << host.error().message;
}

// A plain start never connects by itself, even with auto-reconnect on and a
// server to connect to; a start that resumes an elevated restart may.
TEST_F(AppHostTest, OnlyAResumedStartWantsAConnection) {
  const state::AppPaths paths = state::AppPaths::under(dir / "data");
  fs::create_directories(paths.base_dir);
  test::write_all(paths.servers_file, *state::serialize_servers({test::bare_server("a")}));
  for (const bool resume : {false, true}) {
    SCOPED_TRACE(resume);
    AppHostOptions o = options(paths.base_dir);
    o.resume_connection = resume;
    Result<std::unique_ptr<AppHost>> host = AppHost::start(std::move(o), events);
    ASSERT_TRUE(host) << host.error().message;
    (*host)->state().data.with([&](const state::AppStateData& d) {
      EXPECT_EQ(d.selected_server_id, "a");
      EXPECT_TRUE(d.settings.auto_reconnect);
      EXPECT_EQ(d.wants_connection, resume);
    });
  }
}

TEST_F(AppHostTest, RelaunchAdminCommandReachesTheExitSequence) {
  AppHostOptions o = options(dir / "data");
  std::vector<std::string> started;
  o.exit_hooks.start_elevated = [&](const fs::path&, const std::vector<std::string>& args) -> Status {
    started = args;
    return fail("declined");
  };
  Result<std::unique_ptr<AppHost>> host = AppHost::start(std::move(o), events);
  ASSERT_TRUE(host) << host.error().message;
  std::promise<shell::CommandReply> reply;
  (*host)->dispatcher().dispatch_command("relaunch_admin", json::Value(json::Object{}),
                                        [&](shell::CommandReply r) { reply.set_value(std::move(r)); });
  const shell::CommandReply answer = reply.get_future().get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message,
            msg::elevation_refused(platform::current_executable_path().value_or(std::filesystem::path()), this_build_place()));
  EXPECT_EQ(started, std::vector<std::string>{"--connect-after-elevation"});
}

}  // namespace
}  // namespace tovra::app
