// The application host as the harness and the window start it.

#include "desktop/app/app_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "tests/support/fake_runtime.h"
#include "tests/support/protect_env.h"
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

TEST_F(AppHostTest, AnUnusableDataFolderStopsTheStart) {
  test::write_all(dir / "data", "a file where the folder goes");
  Result<std::unique_ptr<AppHost>> host = AppHost::start(options(dir / "data"), events);
  ASSERT_FALSE(host);
  EXPECT_TRUE(host.error().message.starts_with("failed to init app data: ")) << host.error().message;
}

}  // namespace
}  // namespace tovra::app
