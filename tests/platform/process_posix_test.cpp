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
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/executable_file.h"
#include "platform/hidden_command.h"
#include "platform/platform.h"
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
// A verified core runs under umask 077, and only a start that asks for it
// gets CAP_NET_ADMIN: raised into its ambient set. Any other has it in none
// of its sets, bounding set included, so that a root run cannot hand it on.
TEST(ProcessRunnerPosix, VerifiedCoreRunsUnderUmask077AndHasTheNetworkCapabilityOnlyWhenAsked) {
  ProcessCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", "umask; sed -n 's/^\\(CapEff\\|CapBnd\\|CapAmb\\):[[:space:]]*/\\1 /p' /proc/self/status"};
  const mode_t old = ::umask(022);
  auto verified = ExecutableFile::open(command.program);
  ASSERT_TRUE(verified) << verified.error().message;
  auto withheld = run_hidden_command(command, *verified, 30s);
  ProcessCommand asking = command;
  asking.network_admin = true;
  auto granted = run_hidden_command(asking, *verified, 30s);
  auto plain = run_hidden_command(command, 30s);
  ::umask(old);
  ASSERT_TRUE(withheld) << withheld.error().message;
  ASSERT_TRUE(granted) << granted.error().message;
  ASSERT_TRUE(plain) << plain.error().message;

  std::ifstream status("/proc/self/status");
  std::string line;
  std::uint64_t permitted = 0;
  while (std::getline(status, line)) {
    if (line.rfind("CapPrm:", 0) == 0) permitted = std::stoull(line.substr(7), nullptr, 16);
  }
  constexpr std::uint64_t kNetAdmin = 1ull << 12;
  if ((permitted & kNetAdmin) == 0) GTEST_SKIP() << "this test runs without CAP_NET_ADMIN";
  // The lines of one run: "0077", then "CapEff X", "CapBnd X", "CapAmb X".
  const auto sets = [](const std::string& out) {
    std::istringstream in(out);
    std::string umask_line, name;
    std::getline(in, umask_line);
    std::vector<std::uint64_t> masks;
    for (std::string mask; in >> name >> mask;) masks.push_back(std::stoull(mask, nullptr, 16));
    return std::make_pair(umask_line, masks);
  };
  const auto [withheld_umask, withheld_sets] = sets(withheld->stdout_bytes);
  const auto [granted_umask, granted_sets] = sets(granted->stdout_bytes);
  EXPECT_EQ(withheld_umask, "0077");
  EXPECT_EQ(granted_umask, "0077");
  ASSERT_EQ(withheld_sets.size(), 3u) << withheld->stdout_bytes;
  ASSERT_EQ(granted_sets.size(), 3u) << granted->stdout_bytes;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(withheld_sets[i] & kNetAdmin, 0u) << "set " << i << " of a start that did not ask";
    EXPECT_EQ(granted_sets[i] & kNetAdmin, kNetAdmin) << "set " << i << " of a start that asked";
  }
  EXPECT_TRUE(plain->stdout_bytes.starts_with("0022\n")) << plain->stdout_bytes;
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

// What a process started from a copy shows as its program (and sing-box
// reads to know whose connection it routes) is known before the start.
TEST(ExecutableCopyPosix, TheCopysProcessPathIsWhatItsProcessesShow) {
  auto file = ExecutableFile::open(test::fakecore_path());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->copy_process_path(), "") << "the file itself shows its own path";
  ASSERT_TRUE(file->read_all_into_copy("tovra-test-core", [](std::span<const char>) {}));
  ASSERT_TRUE(file->is_sealed_copy());
  EXPECT_EQ(file->copy_process_path(), "/memfd:tovra-test-core (deleted)");
  ProcessCommand hang;
  hang.program = test::fakecore_path();
  hang.args = {"hang"};
  auto child = start_process(hang, *file);
  ASSERT_TRUE(child) << child.error().message;
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(child->pid()) + "/exe", ec).string(),
            file->copy_process_path());
  child->kill_tree();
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

// ---- where the system lets no memory file run ----------------------------------

constexpr const char* kMemfdNoexec = "/proc/sys/vm/memfd_noexec";

std::string memfd_noexec() {
  std::ifstream in(kMemfdNoexec);
  std::string value;
  in >> value;
  return value;
}

// Run by the test below inside a PID namespace of its own whose
// vm.memfd_noexec is 2: memory files may not run there, and the checked
// bytes run from a private copy instead of the file.
TEST(ExecutableCopyPosix, DISABLED_InsideANamespaceWithoutExecutableMemoryFiles) {
  ASSERT_EQ(memfd_noexec(), "2") << "run by ExecutableCopyPosix.WhereMemoryFilesMayNotRunAPrivateCopyRuns";
  test::TempDir dir;
  const std::filesystem::path private_dir = dir / "core";
  const std::filesystem::path config = dir / "config";
  std::filesystem::create_directories(private_dir);
  std::filesystem::permissions(private_dir, std::filesystem::perms::owner_all);

  auto file = ExecutableFile::open(test::fakecore_path());
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->read_all_into_copy("tovra-test-core", [](std::span<const char>) {}, private_dir));
  EXPECT_EQ(file->form(), ExecutableForm::private_file);
  EXPECT_TRUE(file->bytes_fixed());
  EXPECT_TRUE(std::filesystem::is_empty(private_dir)) << "no name leads to the copy once it is open";

  // It runs, and what runs is the copy, not the file.
  ProcessCommand echo;
  echo.program = test::fakecore_path();
  echo.args = {"echo-args", "ran"};
  auto ran = run_hidden_command(echo, *file, 30s);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->stdout_bytes, "ran\n");
  ProcessCommand hang;
  hang.program = test::fakecore_path();
  hang.args = {"hang", "-c", (config / "tovra-sing-box.json").string()};
  auto child = start_process(hang, *file);
  ASSERT_TRUE(child) << child.error().message;
  std::error_code ec;
  const std::string image = std::filesystem::read_symlink("/proc/" + std::to_string(child->pid()) + "/exe", ec).string();
  EXPECT_TRUE(image.starts_with((private_dir / "tovra-test-core.").string()) && image.ends_with(" (deleted)")) << image;
  EXPECT_EQ(file->copy_process_path(), image);
  // The clean-up of left-over cores knows it by its name, as a sealed copy.
  Result<std::vector<FoundProcess>> found;
  for (int i = 0; i < 200; ++i) {
    found = find_processes_running({dir / "no-such-core", "tovra-test-core", config});
    if (found && !found->empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().pid, child->pid());
  EXPECT_EQ(end_process_running(child->pid(), found->front().image, 2s), Result<bool>(true));

  // Without a private folder, or with one that others can write, the file
  // itself is what the object holds.
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "a folder others can write" : "no private folder");
    if (shared) std::filesystem::permissions(private_dir, std::filesystem::perms::all);
    auto plain = ExecutableFile::open(test::fakecore_path());
    ASSERT_TRUE(plain);
    ASSERT_TRUE(plain->read_all_into_copy("tovra-test-core", [](std::span<const char>) {},
                                          shared ? private_dir : std::filesystem::path()));
    EXPECT_EQ(plain->form(), ExecutableForm::file);
    EXPECT_EQ(plain->copy_process_path(), "");
    EXPECT_TRUE(std::filesystem::is_empty(private_dir));
  }
}

TEST(ExecutableCopyPosix, WhereMemoryFilesMayNotRunAPrivateCopyRuns) {
  if (!std::filesystem::exists(kMemfdNoexec)) GTEST_SKIP() << "this kernel has no vm.memfd_noexec";
  if (::geteuid() != 0) GTEST_SKIP() << "a PID namespace of the test's own needs root";
  const std::optional<std::filesystem::path> self = current_executable_path();
  ASSERT_TRUE(self);
  const std::string machine = memfd_noexec();
  // The setting holds for a PID namespace and those below it: only the
  // test's own namespace gets 2, never the machine's.
  ProcessCommand command;
  command.program = "/usr/bin/unshare";
  command.args = {"--pid", "--fork", "--mount-proc", "--", "/bin/sh", "-c",
                  std::string("echo 2 > ") + kMemfdNoexec + " && exec \"$0\" --gtest_also_run_disabled_tests "
                  "--gtest_filter=ExecutableCopyPosix.DISABLED_InsideANamespaceWithoutExecutableMemoryFiles",
                  self->string()};
  auto inner = run_hidden_command(command, 60s);
  ASSERT_TRUE(inner) << inner.error().message;
  if (inner->stderr_bytes.find("unshare failed") != std::string::npos) GTEST_SKIP() << inner->stderr_bytes;
  EXPECT_TRUE(inner->status.success()) << inner->stdout_bytes << inner->stderr_bytes;
  EXPECT_NE(inner->stdout_bytes.find("[  PASSED  ] 1 test."), std::string::npos) << inner->stdout_bytes;
  EXPECT_EQ(memfd_noexec(), machine) << "the machine's own setting is untouched";
}

}  // namespace
}  // namespace tovra::platform
