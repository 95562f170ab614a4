// The process runner and the hidden command runner, driven through the test
// double core: complete output, exit statuses, time-outs that end the whole
// tree, arguments without a shell, and the start of a verified file.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/text/path_text.h"
#include "platform/executable_file.h"
#include "platform/hidden_command.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "tests/support/fakecore/fakecore_path.h"
#include "tests/support/temp_dir.h"

namespace tovra::platform {
namespace {

using namespace std::chrono_literals;

ProcessCommand fakecore(std::vector<std::string> args) {
  ProcessCommand command;
  command.program = test::fakecore_path();
  command.args = std::move(args);
  return command;
}

// Runs `body` on a thread and fails the test (leaving the thread behind)
// when it does not finish in time: a runner that waits on a pipe some
// survivor holds would otherwise hang the whole test binary.
template <class T>
std::optional<T> within(std::chrono::seconds limit, std::function<T()> body) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  std::thread([promise, body = std::move(body)] { promise->set_value(body()); }).detach();
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "did not finish within " << limit.count() << " s";
    return std::nullopt;
  }
  return future.get();
}

std::string numbered(char prefix, int lines) {
  std::string out;
  for (int i = 1; i <= lines; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

TEST(HiddenCommand, DrainsBothStreamsPastThePipeBuffers) {
  // About 130 KB on each stream, written interleaved: a runner that read
  // one stream after the other would block the child on the second.
  auto run = run_hidden_command(fakecore({"spew", "20000", "20000"}), 30s);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->stdout_bytes, numbered('o', 20000));
  EXPECT_EQ(run->stderr_bytes, numbered('e', 20000));
  EXPECT_EQ(run->status, ExitStatus{});
}

TEST(HiddenCommand, KeepsRawBytesAndLongLines) {
  auto run = run_hidden_command(fakecore({"raw-bytes", "300000"}), 30s);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->stdout_bytes, std::string("a\0b\xff\xfe\n\x80z\n", 9) + std::string(300000, 'x') + "\n");
}

TEST(HiddenCommand, ReportsExitCodesAndTheMessage) {
  struct Case {
    std::vector<std::string> args;
    std::uint32_t code;
    std::string err;
  };
  const Case cases[] = {
      {{"crash", "FATAL config broken", "3"}, 3, "FATAL config broken\n"},
      {{"exit-after", "50", "0"}, 0, ""},
      {{"exit-after", "10", "255"}, 255, ""},
      {{"no-such-mode"}, 2, "fakecore: unknown mode 'no-such-mode'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto run = run_hidden_command(fakecore(c.args), 30s);
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->status, (ExitStatus{c.code, false}));
    EXPECT_EQ(run->stderr_bytes, c.err);
  }
}

TEST(HiddenCommand, TimeOutEndsTheChildAndItsGrandchild) {
  // The grandchild shares the pipes: the run can only return once it is gone.
  auto run = within<Result<CommandOutput>>(
      20s, [] { return run_hidden_command(fakecore({"grandchild", "hang"}), 400ms); });
  ASSERT_TRUE(run);
  ASSERT_FALSE(*run);
  EXPECT_EQ(run->error().message, "command timed out after 400 ms");
}

TEST(HiddenCommand, EndsWhatAnExitedChildLeftHoldingThePipes) {
  auto run = within<Result<CommandOutput>>(
      20s, [] { return run_hidden_command(fakecore({"grandchild", "exit"}), 30s); });
  ASSERT_TRUE(run);
  ASSERT_TRUE(*run) << (*run).error().message;
  EXPECT_TRUE((*run)->stdout_bytes.starts_with("grandchild ")) << (*run)->stdout_bytes;
  EXPECT_TRUE((*run)->status.success());
}

TEST(HiddenCommand, TimeOutTextCountsWholeMilliseconds) {
  EXPECT_EQ(command_timed_out_text(1500ms), "command timed out after 1500 ms");
  EXPECT_EQ(command_timed_out_text(30s), "command timed out after 30000 ms");
  EXPECT_EQ(command_timed_out_text(2ms + 999999ns), "command timed out after 2 ms");
}

TEST(HiddenCommand, MissingProgramFailsAtOnceWithTheSystemTextInsideItsFrame) {
  test::TempDir dir;
  ProcessCommand command;
  command.program = dir / "no-such-program";
  const auto started = std::chrono::steady_clock::now();
  auto run = run_hidden_command(command, 60s);
  ASSERT_FALSE(run);
  // ENOENT and ERROR_FILE_NOT_FOUND are both 2.
  EXPECT_EQ(run.error().message,
            "the program " + text::shown_path(command.program) + " could not be started: " + os_error_text(2));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

// An output file in a folder that does not exist: the program never runs,
// and the system's text comes inside the frame of the step that failed.
TEST(ProcessRunner, AnOutputFileThatCannotBeOpenedFailsTheStartInsideItsFrame) {
  test::TempDir dir;
  ProcessCommand command = fakecore({"exit-after", "0", "0"});
  command.out = OutputTarget::append_to(dir / "missing" / "out.log");
  auto child = start_process(command);
  ASSERT_FALSE(child);
  const std::string frame =
      "the program " + text::shown_path(command.program) + " could not be started: its input and output could not be opened: ";
  EXPECT_TRUE(child.error().message.starts_with(frame)) << child.error().message;
  EXPECT_TRUE(std::regex_search(child.error().message.substr(frame.size()), std::regex(R"(^[^:]+ \(os error \d+\)$)")))
      << child.error().message;
}

TEST(ProcessRunner, PassesArgumentsVerbatimWithoutAShell) {
  const std::vector<std::string> args = {
      "plain", "with space", "", "quote\"inside", "trailing\\", "two\\\\", "back\\\"slash", "\\\\server\\share",
      "$HOME", "*", "a;b|c&d", "%PATH%", "tab\there", "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
      " leading", "\"\"",
  };
  std::vector<std::string> command_args{"echo-args"};
  command_args.insert(command_args.end(), args.begin(), args.end());
  auto run = run_hidden_command(fakecore(command_args), 30s);
  ASSERT_TRUE(run) << run.error().message;
  std::string expected;
  for (const auto& a : args) expected += a + "\n";
  EXPECT_EQ(run->stdout_bytes, expected);
}

TEST(ProcessRunner, StartsInTheGivenWorkingFolder) {
  test::TempDir dir;
  auto command = fakecore({"cwd"});
  command.working_dir = dir.path();
  auto run = run_hidden_command(command, 30s);
  ASSERT_TRUE(run) << run.error().message;
  std::string line = run->stdout_bytes.substr(0, run->stdout_bytes.find('\n'));
  EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(std::u8string(line.begin(), line.end())), dir.path()))
      << line;
}

// The command's variables are set, replacing those of the same names (PATH
// is "Path" on Windows); the rest of this process's environment is the
// child's as it is.
TEST(ProcessRunner, SetsTheCommandsVariablesBesideTheInheritedOnes) {
  const std::optional<std::string> path = get_env("PATH");
  ASSERT_TRUE(path.has_value());
  auto command = fakecore({"env", "TOVRA_TEST_SET", "PATH"});
  command.environment = {{"TOVRA_TEST_SET", "C:\\data dir\\core\\assets"}, {"PATH", "replaced"}};
  auto run = run_hidden_command(command, 30s);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->stdout_bytes, "TOVRA_TEST_SET=C:\\data dir\\core\\assets\nPATH=replaced\n");
  auto plain = run_hidden_command(fakecore({"env", "TOVRA_TEST_SET", "PATH"}), 30s);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->stdout_bytes, "TOVRA_TEST_SET unset\nPATH=" + *path + "\n");
}

TEST(ProcessRunner, AppendsOutputToAFile) {
  test::TempDir dir;
  const auto log = dir / "core-out.log";
  for (int round = 0; round < 2; ++round) {
    auto command = fakecore({"spew", "3", "2"});
    command.out = OutputTarget::append_to(log);
    command.err = OutputTarget::discard();
    auto child = start_process(command);
    ASSERT_TRUE(child) << child.error().message;
    auto status = child->wait_for(20s);
    ASSERT_TRUE(status && *status);
    EXPECT_TRUE((*status)->success());
  }
  EXPECT_EQ(read_file(log).value_or(""), numbered('o', 3) + numbered('o', 3));
}

TEST(ProcessRunner, WaitsWithALimitAndReportsThePid) {
  auto child = start_process(fakecore({"exit-after", "300", "7"}));
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_GT(child->pid(), 0);
  auto early = child->try_wait();
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  auto status = child->wait_for(20s);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ(**status, (ExitStatus{7, false}));
  // Asking again after the exit gives the same answer.
  auto again = child->try_wait();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, (ExitStatus{7, false}));
}

TEST(ProcessRunner, PumpDeliversBytesAsTheyComeAndKillTreeEndsTheGroup) {
  auto command = fakecore({"grandchild", "hang"});
  command.out = OutputTarget::pipe();
  auto child = start_process(command);
  ASSERT_TRUE(child) << child.error().message;
  std::mutex m;
  std::condition_variable cv;
  std::string seen;
  bool ended = false;
  std::thread pump = start_output_pump(child->take_stdout(), [&](std::string_view bytes) {
    std::lock_guard lk(m);
    seen.append(bytes);
    cv.notify_all();
    return true;
  });
  {
    std::unique_lock lk(m);
    // The line comes while both processes still run.
    EXPECT_TRUE(cv.wait_for(lk, 20s, [&] { return seen.find('\n') != std::string::npos; })) << seen;
  }
  child->kill_tree();
  // The pump ends only when the grandchild, which shares the pipe, is gone.
  std::thread waiter([&] {
    pump.join();
    std::lock_guard lk(m);
    ended = true;
    cv.notify_all();
  });
  std::unique_lock lk(m);
  const bool done = cv.wait_for(lk, 20s, [&] { return ended; });
  lk.unlock();
  EXPECT_TRUE(done);
  if (done) {
    waiter.join();
  } else {
    waiter.detach();
  }
}

TEST(ProcessRunner, AChildOutlivesTheThreadThatStartedItAndDiesWithItsParent) {
  // The helper starts "hang" from a thread that ends at once, checks that it
  // still runs 300 ms later, and is then killed hard; its child shares the
  // helper's standard output, so the end of that pipe means both are gone.
  auto command = fakecore({"parent-of-hang"});
  command.out = OutputTarget::pipe();
  auto helper = start_process(command);
  ASSERT_TRUE(helper) << helper.error().message;
  auto pipe = std::make_shared<PipeReader>(helper->take_stdout());
  std::string first_line;
  char c;
  while (first_line.find('\n') == std::string::npos) {
    auto n = pipe->read_some(std::span<char>(&c, 1));
    if (!n || *n == 0) break;
    first_line += c;
  }
  EXPECT_TRUE(first_line.starts_with("child alive ")) << first_line;
  helper->terminate();
  auto rest = within<std::string>(20s, [pipe] { return read_to_end(*pipe); });
  EXPECT_TRUE(rest.has_value());
  EXPECT_EQ(rest.value_or("?"), "");
}

TEST(ProcessRunner, StartsTheVerifiedBytesEvenWhenThePathChanges) {
  test::TempDir dir;
  const auto core = dir / ("core" + test::fakecore_path().extension().string());
  std::filesystem::copy_file(test::fakecore_path(), core);
  auto verified = ExecutableFile::open(core);
  ASSERT_TRUE(verified) << verified.error().message;

  // Something else moved over the path after the check: POSIX lets the
  // rename happen, Windows refuses it while the file is held.
  const auto other = dir / "other";
  std::ofstream(other) << "#!/bin/sh\necho swapped\n";
  std::filesystem::permissions(other, std::filesystem::perms::owner_all);
  std::error_code ec;
  std::filesystem::rename(other, core, ec);

  auto command = fakecore({"echo-args", "verified"});
  command.program = core;
  auto run = run_hidden_command(command, *verified, 30s);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->stdout_bytes, "verified\n");
}

TEST(ExitStatusText, ShowsCodesSignalsAndExceptions) {
  EXPECT_EQ((ExitStatus{1, false}).text(), "exit code: 1");
  EXPECT_EQ((ExitStatus{0, false}).text(), "exit code: 0");
  EXPECT_EQ((ExitStatus{0xC0000005u, false}).text(), "exit code: 0xc0000005");
  EXPECT_EQ((ExitStatus{9, true}).text(), "signal: 9");
}

}  // namespace
}  // namespace tovra::platform
