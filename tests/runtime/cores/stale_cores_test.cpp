// The stale-core clean-up ends this program's own cores only: registered
// ones that still run their file, and at start-up the strays of this
// build's verified core files; a ping's core and a process that merely got
// a recorded id run on. It also clears what interrupted pings left.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/text/text.h"
#include "desktop/runtime/cores/core_registry.h"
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

platform::ChildProcess hang(const fs::path& program, const std::optional<fs::path>& config = std::nullopt) {
  platform::ProcessCommand command;
  command.program = program;
  command.args = {"hang"};
  if (config) command.args.insert(command.args.end(), {"-c", config->string()});
  auto child = platform::start_process(command);
  EXPECT_TRUE(child) << child.error().message;
  return std::move(*child);
}

bool ended(platform::ChildProcess& child) {
  auto status = child.wait_for(3s);
  return status && status->has_value();
}

bool running(platform::ChildProcess& child) {
  auto status = child.try_wait();
  return status && !status->has_value();
}

fs::path copy_of_fakecore(const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(test::fakecore_path(), to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all);
  return to;
}

TEST(KillStaleCores, EndsRegisteredCoresButKeepsTheKeptAndTheUnregistered) {
  const fs::path program = test::fakecore_path();
  platform::ChildProcess stray = hang(program);
  platform::ChildProcess starting = hang(program);
  platform::ChildProcess ping_core = hang(program);
  auto file = platform::ExecutableFile::open(program);
  ASSERT_TRUE(file);
  CoreRegistry registry;
  registry.add(stray.pid(), *file);
  registry.add(starting.pid(), *file);
  const std::vector<std::int64_t> keep{starting.pid()};
  kill_stale_cores(registry, keep);
  EXPECT_TRUE(ended(stray));
  EXPECT_TRUE(running(starting));
  EXPECT_TRUE(running(ping_core));
  ASSERT_EQ(registry.entries().size(), 1u);
  EXPECT_EQ(registry.entries()[0].pid, starting.pid());
}

TEST(KillStaleCores, AnIdThatNowRunsAnotherProgramIsLeftAlone) {
  test::TempDir dir;
  const fs::path other = copy_of_fakecore(dir / ("other" + test::fakecore_path().extension().string()));
  platform::ChildProcess someone_else = hang(other);
  auto file = platform::ExecutableFile::open(test::fakecore_path());
  ASSERT_TRUE(file);
  CoreRegistry registry;
  registry.add(someone_else.pid(), *file);
  kill_stale_cores(registry, {});
  EXPECT_TRUE(running(someone_else));
  EXPECT_TRUE(registry.entries().empty());
}

TEST(KillStaleCoresAtStartup, EndsStraysOfTheVerifiedCoreAndClearsProbeLeftovers) {
  test::TempDir dir;
  const std::string ext = test::fakecore_path().extension().string();
  CoreSearchRoots roots{std::nullopt, dir / "data" / "core", std::nullopt};
  const fs::path core = copy_of_fakecore(roots.core_dir / ("sing-box" + ext));
  const CoreProgram program{"sing-box" + ext, "sing-box",
                            text::hex_lower(platform::sha256(test::read_all(test::fakecore_path())))};
  // Same bytes, another file: somebody's own copy, not this program's core.
  const fs::path elsewhere = copy_of_fakecore(dir / "elsewhere" / ("sing-box" + ext));
  const fs::path config = dir / "data" / "config";
  platform::ChildProcess stray = hang(core, config / "tovra-sing-box.json");
  platform::ChildProcess foreign = hang(elsewhere, config / "tovra-sing-box.json");
#ifndef _WIN32
  // The verified file itself, but on another data folder's configuration
  // (another profile's run, or a test's local server): not this run's.
  platform::ChildProcess other_folder = hang(core, dir / "other-data" / "config" / "tovra-sing-box.json");
#endif

  const std::vector<std::string> leftovers{"tovra-xray-ping-1f0c.json", "tovra-xray-ping-1f0c.log",
                                           "tovra-hysteria-ping-77aa.json", "tovra-check-sing-box-5e.json"};
  for (const auto& name : leftovers) test::write_all(config / name, "{}");
  test::write_all(config / "tovra-http-ping-9b" / "config.json", "{}");
  const std::vector<std::string> kept{"tovra-sing-box.json", "tovra-check.txt", "ping-tovra-x.json"};
  for (const auto& name : kept) test::write_all(config / name, "{}");

  const CoreProgram programs[] = {program};
  const StartupCleanupReport report = kill_stale_cores_at_startup(programs, roots, config);
  EXPECT_EQ(report.cores_ended, 1u);
  EXPECT_EQ(report.leftovers_removed, leftovers.size() + 1);
  EXPECT_TRUE(ended(stray));
  EXPECT_TRUE(running(foreign));
#ifndef _WIN32
  EXPECT_TRUE(running(other_folder));
#endif
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(config / name)) << name;
  EXPECT_FALSE(fs::exists(config / "tovra-http-ping-9b"));
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(config / name)) << name;
}

TEST(KillStaleCoresAtStartup, ACoreThatFailsTheCheckIsNotThisBuildsAndRunsOn) {
  test::TempDir dir;
  const std::string ext = test::fakecore_path().extension().string();
  CoreSearchRoots roots{std::nullopt, dir / "core", std::nullopt};
  const fs::path core = copy_of_fakecore(roots.core_dir / ("sing-box" + ext));
  platform::ChildProcess other_release = hang(core);
  const CoreProgram programs[] = {{"sing-box" + ext, "sing-box", std::string(64, '0')}};
  EXPECT_EQ(kill_stale_cores_at_startup(programs, roots, dir / "config").cores_ended, 0u);
  EXPECT_TRUE(running(other_release));
}

}  // namespace
}  // namespace tovra::runtime
