// A TUN-mode sing-box whose program is killed outright: the runtime of a
// child process starts it in the TUN testbed, and once the tunnel is up that
// child dies by SIGKILL. Its policy rules, routes and interface must not
// outlive it: the core is asked to end by the parent-death signal, and what
// still runs is ended by the next start's clean-up, which asks first as
// well. A core killed outright would leave its rules (table 2022) behind,
// and they break the next TUN start.
//
// Its own binary: the child is forked before anything in this process has
// started the process runner's thread, which a forked child would not have.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "desktop/coreconfig/connection_files.h"
#include "desktop/runtime/cores/core_process.h"
#include "desktop/runtime/cores/core_programs.h"
#include "desktop/runtime/cores/staged_config.h"
#include "desktop/runtime/cores/stale_cores.h"
#include "desktop/servers/share_link.h"
#include "tests/coreconfig/checked_files.h"
#include "tests/coreconfig/e2e/tun_testbed.h"
#include "tests/runtime/loopback_namespace.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::e2e::TunTestbed;

const CoreProgram kPinned{"sing-box", "sing-box", TOVRA_SING_BOX_SHA256};

// One line through a pipe; empty at its end, or after 30 s of silence.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 30'000) == 1 && ::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}
void write_line(int fd, const std::string& line) {
  const std::string text = line + "\n";
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
}

// The program's side in the child: told the configuration, it starts the
// connection's sing-box as the runtime does, says its id, and waits to be
// killed. Only the pipe is used to talk: no test macros in the child.
[[noreturn]] void run_program(int from_test, int to_test, const fs::path& logs_dir) {
  const fs::path config = read_line(from_test);
  if (config.empty()) ::_exit(1);  // the test ended first
  auto verified = verify_core_release(kPinned, TOVRA_SING_BOX_PATH);
  if (!verified) {
    write_line(to_test, "error " + verified.error().message);
    ::_exit(1);
  }
  auto core = start_sing_box_core(logs_dir, *verified, config, nullptr, true);
  if (!core) {
    write_line(to_test, "error " + core.error().message);
    ::_exit(1);
  }
  write_line(to_test, std::to_string(core->pid()));
  for (;;) ::pause();
}

// Reaps `pid` (an orphan this process adopted) within `limit`.
bool reaped(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(TunCrashTest, AKilledProgramsTunCoreLeavesNoRulesRoutesOrInterfaceAfterTheNextStart) {
  if (!test::in_loopback_namespace()) GTEST_SKIP() << "no network namespace of its own could be made";
  if (std::string(TOVRA_SING_BOX_PATH).empty()) GTEST_SKIP() << "sing-box is not installed";
  test::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path config_dir = data / "config";
  const fs::path logs_dir = data / "logs";
  fs::create_directories(config_dir);
  fs::create_directories(data / "core");
  fs::create_symlink(TOVRA_SING_BOX_PATH, data / "core" / "sing-box");

  // The core, orphaned by the kill, is adopted here and reaped by the test.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int to_program[2], from_program[2];
  ASSERT_EQ(::pipe(to_program), 0);
  ASSERT_EQ(::pipe(from_program), 0);
  std::fflush(nullptr);
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    ::close(to_program[1]);
    ::close(from_program[0]);
    run_program(to_program[0], from_program[1], logs_dir);
  }
  ::close(to_program[0]);
  ::close(from_program[1]);
  // Killed and reaped once, also when the test ends early.
  struct Program {
    pid_t pid;
    int input;
    void end() {
      if (pid <= 0) return;
      ::close(input);
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
      pid = -1;
    }
    ~Program() { end(); }
  } child{program, to_program[1]};
  const auto end_program = [&] { child.end(); };

  std::string why_not;
  const auto bed = TunTestbed::create(TOVRA_SING_BOX_PATH, why_not);
  if (!bed) {
    end_program();
    if (testing::Test::HasFailure()) return;
    GTEST_SKIP() << why_not;
  }
  auto server = servers::parse_share_link(bed->server_link(), 0);
  ASSERT_TRUE(server.has_value());
  const state::TovraSettings settings = state::default_settings();  // TUN mode
  const coreconfig::ConnectionInputs inputs{config_dir, 0, {}, std::string("secret"), "", {}};
  auto files = test::checked_connection_files(*server, settings, inputs);
  ASSERT_TRUE(files) << files.error().message;
  const fs::path config = config_dir / files->files[0].name;
  auto staged = write_staged_text(config, files->files[0].content);
  ASSERT_TRUE(staged && commit_staged_config(*staged));
  const test::e2e::ClientRouting before = bed->client_routing();

  write_line(to_program[1], config.string());
  const std::string said = read_line(from_program[0]);
  ::close(from_program[0]);
  if (said.empty() || said.starts_with("error")) {
    end_program();
    FAIL() << "the program could not start its core: " << said;
  }
  const pid_t core = static_cast<pid_t>(std::stol(said));
  const auto logs = [&] { return "\n--- core-err.log:\n" + test::read_all(logs_dir / "core-err.log"); };
  const testing::AssertionResult up = bed->wait_for_tunnel([&] { return ::kill(core, 0) == 0; });
  if (!up) {
    end_program();
    ::kill(core, SIGKILL);
    (void)reaped(core, 5s);
    FAIL() << up.message() << logs();
  }
  EXPECT_NE(bed->client_routing(), before) << "the core had set its rules and routes";

  // The crash.
  end_program();
  // The next start's clean-up, as the program runs it before anything else.
  const CoreProgram programs[] = {kPinned};
  (void)kill_stale_cores_at_startup(programs, CoreSearchRoots{std::nullopt, data / "core", std::nullopt}, config_dir);
  const bool gone = reaped(core, 10s);
  if (!gone) ::kill(core, SIGKILL);
  EXPECT_TRUE(gone) << "the core still runs after the clean-up";
  EXPECT_TRUE(bed->tunnel_gone(before)) << logs();
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace tovra::runtime
