// The start-up clean-up of cores run from sealed copies: a stray of this
// data folder is ended even when its core file is gone or changed since
// (only checked bytes are ever copied), while the same copy name on
// another data folder's configuration runs on.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/text/text.h"
#include "desktop/runtime/cores/core_programs.h"
#include "desktop/runtime/cores/stale_cores.h"
#include "platform/executable_file.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "tests/support/fakecore/fakecore_path.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(KillStaleCoresAtStartupPosix, StraysRunFromSealedCopiesOfThisDataFolderAreEndedWhateverBecameOfTheFile) {
  test::TempDir dir;
  const CoreProgram program{"sing-box", "sing-box",
                            text::hex_lower(platform::sha256(test::read_all(test::fakecore_path())))};
  const fs::path config = dir / "data" / "config";
  const auto from_copy = [&](const fs::path& configuration) {
    auto file = platform::ExecutableFile::open(test::fakecore_path());
    EXPECT_TRUE(file);
    EXPECT_TRUE(file->read_all_into_copy(core_copy_name(program), [](std::span<const char>) {}));
    platform::ProcessCommand command;
    command.program = test::fakecore_path();
    command.args = {"hang", "-c", configuration.string()};
    auto child = platform::start_process(command, *file);
    EXPECT_TRUE(child) << child.error().message;
    return std::move(*child);
  };
  platform::ChildProcess stray = from_copy(config / "tovra-sing-box.json");
  platform::ChildProcess other_folder = from_copy(dir / "other" / "config" / "tovra-sing-box.json");

  // No core file is found at all now.
  const CoreProgram programs[] = {program};
  const StartupCleanupReport report =
      kill_stale_cores_at_startup(programs, CoreSearchRoots{std::nullopt, dir / "data" / "core", std::nullopt}, config);
  EXPECT_EQ(report.cores_ended, 1u);
  auto ended = stray.wait_for(3s);
  EXPECT_TRUE(ended && *ended);
  auto runs = other_folder.try_wait();
  EXPECT_TRUE(runs && !*runs) << "another data folder's core runs on";
}

}  // namespace
}  // namespace tovra::runtime
