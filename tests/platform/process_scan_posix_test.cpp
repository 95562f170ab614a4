// The stale-core sweep's process search and stop on real processes: only
// this user's processes running the file are found and ended, one by one;
// another user's process running the same file, and what shares a stray's
// process group, are left alone.

#include "platform/process_scan.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tovra::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A child running `program` ("sleep 60"), as `uid` when given, leading its
// own process group when asked.
pid_t start(const fs::path& program, std::optional<uid_t> uid, bool own_group, pid_t group = 0) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (own_group) ::setpgid(0, group);
    if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(126);
    ::execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

bool alive(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

void reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST(ProcessScanPosix, OnlyThisUsersProcessesAreFoundAndEndedOneByOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "a process of another user needs root";
  test::TempDir dir;
  // A copy everyone may run, standing in for a core file.
  const fs::path core = dir / "core-copy";
  fs::copy_file("/bin/sleep", core);
  fs::permissions(core, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);

  const pid_t other_user = start(core, 65534, false);
  const pid_t stray = start(core, std::nullopt, true);
  // Another program that joined the stray's process group.
  const pid_t group_member = start("/bin/sleep", std::nullopt, true, stray);
  const LeftCoreQuery query{core, "", ""};
  const auto found_stray = [&] {
    auto found = find_processes_running(query);
    return found && std::any_of(found->begin(), found->end(), [&](const FoundProcess& p) { return p.pid == stray; });
  };
  // Until each has exec'd the file.
  for (int i = 0; i < 400 && !found_stray(); ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);

  auto found = find_processes_running(query);
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().pid, stray);
  const FileIdentity image = found->front().image;

  EXPECT_EQ(end_process_running(other_user, image, 2s), Result<bool>(false));
  EXPECT_TRUE(alive(other_user)) << "another user's process is not ended";
  // A process found now began before this moment; a later one would not be
  // the one found.
  EXPECT_EQ(end_process_running(stray, image, 2s, std::chrono::system_clock::now() - 1h), Result<bool>(false));
  EXPECT_TRUE(alive(stray));
  EXPECT_EQ(end_process_running(stray, image, 2s, std::chrono::system_clock::now()), Result<bool>(true));
  int status = 0;
  EXPECT_EQ(::waitpid(stray, &status, 0), stray);
  // Asked to end first: a core can take its TUN rules away.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_TRUE(alive(group_member)) << "the stray's process group is not signalled";

  reap(other_user);
  reap(group_member);
}

}  // namespace
}  // namespace tovra::platform
