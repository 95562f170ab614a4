#include "tests/coreconfig/e2e/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>
#include <utility>

#include "platform/posix/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace tovra::test::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// fork and exec with the log as standard output and error. Everything the
// child touches is prepared before the fork: the test process has threads.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& log) {
  std::vector<std::string> owned{program};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log_path = log.string();
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls from here on.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(126);
  const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int in = ::open("/dev/null", O_RDONLY);
  if (out < 0 || in < 0) ::_exit(126);
  ::dup2(in, STDIN_FILENO);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(out, STDERR_FILENO);
  ::close_range(3, ~0U, 0);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

std::string joined(const std::string& program, const std::vector<std::string>& args) {
  std::string text = program;
  for (const std::string& a : args) text += " " + a;
  return text;
}

// The exit status once the child has ended, else nothing (WNOHANG).
std::optional<int> poll_exit(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid || r < 0) return status;
  return std::nullopt;
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           std::filesystem::path log)
    : log_(std::move(log)), command_(joined(program, args)) {
  pid_ = spawn(program, args, log_);
  if (pid_ < 0) ADD_FAILURE() << "fork for " << command_ << " failed: errno " << errno;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) kill_and_reap(pid_);
}

bool ChildProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  if (poll_exit(pid_)) reaped_ = true;
  return !reaped_;
}

bool ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || reaped_) return false;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + grace;
  std::optional<int> status;
  while (!(status = poll_exit(pid_)) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!status) kill_and_reap(pid_);
  reaped_ = true;
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

std::string ChildProcess::log_text() const { return read_all(log_); }

CommandOutcome run_command(const std::string& program, const std::vector<std::string>& args,
                           const std::filesystem::path& scratch_dir, std::chrono::milliseconds limit) {
  const std::filesystem::path log = scratch_dir / "command.log";
  const pid_t pid = spawn(program, args, log);
  if (pid < 0) return {false, "fork failed"};
  const auto deadline = Clock::now() + limit;
  std::optional<int> status;
  while (!(status = poll_exit(pid)) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!status) {
    kill_and_reap(pid);
    return {false, joined(program, args) + " did not end within the time limit\n" + read_all(log)};
  }
  return {WIFEXITED(*status) && WEXITSTATUS(*status) == 0, read_all(log)};
}

namespace {

bool connects(const std::string& address, std::uint16_t port) {
  const platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
}

// Binds `type` on address:port (0: any free one); the bound port, or 0.
std::uint16_t bind_port(int type, const std::string& address, std::uint16_t port, platform::UniqueFd& fd) {
  fd = platform::UniqueFd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return 0;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return 0;
  socklen_t size = sizeof at;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &size) != 0) return 0;
  return ntohs(at.sin_port);
}

}  // namespace

testing::AssertionResult wait_for_listener(ChildProcess& process, const std::string& address, std::uint16_t port,
                                           std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (!process.running()) {
      return testing::AssertionFailure() << process.command() << " ended before listening on " << address << ":"
                                         << port << ":\n"
                                         << process.log_text();
    }
    if (connects(address, port)) return testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return testing::AssertionFailure() << "nothing listened on " << address << ":" << port << " within "
                                     << limit.count() << " ms (" << process.command() << "):\n"
                                     << process.log_text();
}

testing::AssertionResult wait_for_output(ChildProcess& process, const std::string& text,
                                         std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (process.log_text().find(text) != std::string::npos) return testing::AssertionSuccess();
    if (!process.running()) {
      return testing::AssertionFailure() << process.command() << " ended before it said \"" << text << "\":\n"
                                         << process.log_text();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return testing::AssertionFailure() << process.command() << " did not say \"" << text << "\" within "
                                     << limit.count() << " ms:\n"
                                     << process.log_text();
}

std::vector<std::uint16_t> free_ports(const std::string& address, std::size_t count, bool udp) {
  // Kept bound until all are found, so the next bind cannot return a port again.
  std::vector<platform::UniqueFd> held;
  std::vector<std::uint16_t> ports;
  for (int attempt = 0; attempt < 50 && ports.size() < count; ++attempt) {
    platform::UniqueFd tcp_fd;
    platform::UniqueFd udp_fd;
    const std::uint16_t port = bind_port(SOCK_STREAM, address, 0, tcp_fd);
    const bool usable = port != 0 && (!udp || bind_port(SOCK_DGRAM, address, port, udp_fd) == port);
    held.push_back(std::move(tcp_fd));
    held.push_back(std::move(udp_fd));
    if (usable) ports.push_back(port);
  }
  held.clear();
  if (ports.size() < count) {
    ADD_FAILURE() << "no " << count << " free ports on " << address;
    ports.resize(count, 0);
  }
  return ports;
}

}  // namespace tovra::test::e2e
