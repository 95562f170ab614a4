// What only POSIX shows of the process runner: the descriptors a child
// receives, and cores run from sealed copies, which the stale-core search
// knows by their name and the folder their command line names.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/executable_file.h"
#include "platform/hidden_command.h"
#include "platform/process_scan.h"
#include "tests/support/temp_dir.h"
#include "tests/support/fakecore/fakecore_path.h"

namespace tovra::platform {
namespace {

using namespace std::chrono_literals;

TEST(ProcessRunnerPosix, ChildGetsOnlyItsStandardStreams) {
  // Descriptors a library might leave without close-on-exec.
  const int leaked_file = ::open("/dev/null", O_RDONLY);
  int leaked_pipe[2];
  ASSERT_EQ(::pipe(leaked_pipe), 0);
  ASSERT_GE(leaked_file, 0);

  ProcessCommand command;
  command.program = test::fakecore_path();
  command.args = {"list-fds"};
  auto by_path = run_hidden_command(command, 30s);
  ASSERT_TRUE(by_path) << by_path.error().message;
  EXPECT_EQ(by_path->stdout_bytes, "0 1 2\n");

  // The verified file's descriptor is not passed on either.
  auto verified = ExecutableFile::open(command.program);
  ASSERT_TRUE(verified) << verified.error().message;
  auto by_file = run_hidden_command(command, *verified, 30s);
  ASSERT_TRUE(by_file) << by_file.error().message;
  EXPECT_EQ(by_file->stdout_bytes, "0 1 2\n");

  ::close(leaked_file);
  ::close(leaked_pipe[0]);
  ::close(leaked_pipe[1]);
}

// A child that asks for it is told to end (SIGTERM) when this program dies,
// so that it can clean up; any other is killed (SIGKILL).
TEST(ProcessRunnerPosix, TheParentDeathSignalIsTheOneAskedFor) {
  for (const bool ask : {false, true}) {
    SCOPED_TRACE(ask);
    ProcessCommand command;
    command.program = test::fakecore_path();
    command.args = {"parent-death-signal"};
    command.ask_to_end_on_parent_death = ask;
    auto run = run_hidden_command(command, 30s);
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->stdout_bytes, std::to_string(ask ? SIGTERM : SIGKILL) + "\n");
  }
}

// A verified core writes owner-only files whatever the program's umask, and
// gets CAP_NET_ADMIN as an ambient capability when the program holds it (a
// TUN core needs it after its exec); a command started by path gets neither.
TEST(ProcessRunnerPosix, VerifiedCoreRunsUnderUmask077WithTheNetworkCapabilityPassedOn) {
  ProcessCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", "umask; sed -n 's/^CapAmb:[[:space:]]*//p' /proc/self/status"};
  const mode_t old = ::umask(022);
  auto verified = ExecutableFile::open(command.program);
  ASSERT_TRUE(verified) << verified.error().message;
  auto core = run_hidden_command(command, *verified, 30s);
  auto plain = run_hidden_command(command, 30s);
  ::umask(old);
  ASSERT_TRUE(core) << core.error().message;
  ASSERT_TRUE(plain) << plain.error().message;

  std::ifstream status("/proc/self/status");
  std::string line;
  std::uint64_t permitted = 0;
  while (std::getline(status, line)) {
    if (line.rfind("CapPrm:", 0) == 0) permitted = std::stoull(line.substr(7), nullptr, 16);
  }
  const bool held = (permitted & (1ull << 12)) != 0;  // CAP_NET_ADMIN
  const std::string ambient = held ? "0000000000001000" : "0000000000000000";
  EXPECT_EQ(core->stdout_bytes, "0077\n" + ambient + "\n");
  EXPECT_EQ(plain->stdout_bytes, "0022\n0000000000000000\n");
}

// A child run from a sealed copy of the test double core, named `name`,
// with "hang" and `extra` as its arguments.
ChildProcess hang_from_copy(const std::string& name, std::vector<std::string> extra) {
  auto file = ExecutableFile::open(test::fakecore_path());
  EXPECT_TRUE(file);
  EXPECT_TRUE(file->read_all_into_copy(name, [](std::span<const char>) {}));
  EXPECT_TRUE(file->is_sealed_copy());
  ProcessCommand command;
  command.program = test::fakecore_path();
  command.args = {"hang"};
  command.args.insert(command.args.end(), extra.begin(), extra.end());
  auto child = start_process(command, *file);
  EXPECT_TRUE(child) << child.error().message;
  return std::move(*child);
}

TEST(LeftCoreSearchPosix, ASealedCopyIsFoundByItsNameAndAnArgumentInTheFolder) {
  test::TempDir dir;
  const std::filesystem::path config = dir / "config";
  ChildProcess ours = hang_from_copy("tovra-test-core", {"-c", (config / "tovra-sing-box.json").string()});
  // The same name, but another data folder's configuration, or a folder
  // whose name merely begins like this one's.
  ChildProcess other_folder = hang_from_copy("tovra-test-core", {"-c", (dir / "other" / "x.json").string()});
  ChildProcess look_alike = hang_from_copy("tovra-test-core", {"-c", config.string() + "-old/x.json"});
  // This folder, but another copy's name.
  ChildProcess other_name = hang_from_copy("tovra-test-core-2", {"-c", (config / "x.json").string()});

  // The file itself is gone: copies are still found.
  const LeftCoreQuery query{dir / "no-such-core", "tovra-test-core", config};
  Result<std::vector<FoundProcess>> found;
  for (int i = 0; i < 200; ++i) {
    found = find_processes_running(query);
    if (found && !found->empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().pid, ours.pid());

  // Ended through the image it was found running.
  EXPECT_EQ(end_process_running(ours.pid(), found->front().image, 2s), Result<bool>(true));
  auto status = ours.wait_for(3s);
  ASSERT_TRUE(status && *status);
  for (ChildProcess* alive : {&other_folder, &look_alike, &other_name}) {
    auto st = alive->try_wait();
    EXPECT_TRUE(st && !st->has_value());
  }
}

}  // namespace
}  // namespace tovra::platform
