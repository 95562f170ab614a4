#pragma once
// The outside programs of the end-to-end tests: a core run in the background
// for the length of a test, and a short command run to its end. Both write
// standard output and error into a file of the test's folder.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::test::e2e {

// Started at construction, killed with SIGKILL and reaped at destruction, so
// no core outlives its test; it is also killed when the test process dies.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args, std::filesystem::path log);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // False once the process has ended (or never started).
  bool running();
  // Asks the process to end (SIGTERM), as a service manager would, and waits
  // up to `grace` for it; kills it after that. True when it ended by itself,
  // with exit status 0, within `grace`.
  bool stop(std::chrono::milliseconds grace);
  // What the process wrote so far, for failure messages.
  std::string log_text() const;
  // "program args..." as started.
  const std::string& command() const { return command_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::filesystem::path log_;
  std::string command_;
};

struct CommandOutcome {
  bool succeeded = false;  // exit status 0 within the time limit
  std::string output;      // standard output and error together
};

// Runs `program args...` to its end, killing it after `limit`.
CommandOutcome run_command(const std::string& program, const std::vector<std::string>& args,
                           const std::filesystem::path& scratch_dir,
                           std::chrono::milliseconds limit = std::chrono::seconds(10));

// Waits up to `limit` for address:port to accept a TCP connection; fails at
// once when `process` ends first, with its log.
testing::AssertionResult wait_for_listener(ChildProcess& process, const std::string& address, std::uint16_t port,
                                           std::chrono::milliseconds limit = std::chrono::seconds(5));

// Waits up to `limit` for `text` in what `process` wrote; fails at once when
// it ends first, with its log.
testing::AssertionResult wait_for_output(ChildProcess& process, const std::string& text,
                                         std::chrono::milliseconds limit = std::chrono::seconds(5));

// `count` different ports on `address` that are free for TCP, and for UDP
// too when `udp` is set, found by binding port 0 (all at once, so they
// differ). Another process may still take one before the core binds it; the
// caller retries then.
std::vector<std::uint16_t> free_ports(const std::string& address, std::size_t count, bool udp);

}  // namespace tovra::test::e2e
