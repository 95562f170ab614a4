// What only POSIX shows of the process runner: the descriptors a child
// receives.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>

#include "platform/executable_file.h"
#include "platform/hidden_command.h"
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

}  // namespace
}  // namespace tovra::platform
