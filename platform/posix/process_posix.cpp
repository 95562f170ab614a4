// Children are forked by one long-lived spawner thread: the parent-death
// signal fires when the thread that forked the child ends, not the process,
// so a fork from a short-lived worker would kill its child with the worker.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>

#include "common/text/path_text.h"
#include "platform/messages.h"
#include "platform/platform.h"
#include "platform/posix/unique_fd.h"
#include "platform/process.h"

extern char** environ;

namespace tovra::platform {

// ---- pipes ------------------------------------------------------------------

PipeReader::PipeReader(PipeReader&& other) noexcept : native_(std::exchange(other.native_, -1)) {}

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  if (this != &other) {
    close();
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}

void PipeReader::close() {
  if (native_ >= 0) ::close(static_cast<int>(native_));
  native_ = -1;
}

Result<std::size_t> PipeReader::read_some(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(native_), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

// ---- the child ----------------------------------------------------------------

struct ChildProcess::Impl {
  pid_t pid = -1;
  UniqueFd pidfd;  // for waits with a time limit; absent on old kernels
  std::mutex m;
  std::optional<ExitStatus> status;  // seen with WNOWAIT: the root stays unreaped
  bool released = false;             // reaped; its id may belong to someone else now
  PipeReader out;
  PipeReader err;

  Result<std::optional<ExitStatus>> poll_exit() {
    std::lock_guard lk(m);
    if (status || released) return status;
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(os_error_text(errno));
    if (info.si_pid == 0) return std::optional<ExitStatus>{};
    ExitStatus s;
    s.signaled = info.si_code != CLD_EXITED;
    s.code = static_cast<std::uint32_t>(info.si_status);
    status = s;
    return status;
  }

  void kill_tree() {
    std::lock_guard lk(m);
    if (released) return;
    // The root is not reaped yet, so the group id is still ours.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (!status) {
      ExitStatus s;
      if (WIFEXITED(st)) {
        s.code = static_cast<std::uint32_t>(WEXITSTATUS(st));
      } else {
        s.signaled = true;
        s.code = static_cast<std::uint32_t>(WTERMSIG(st));
      }
      status = s;
    }
    released = true;
  }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (impl_) impl_->kill_tree();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
ChildProcess::~ChildProcess() {
  if (impl_) impl_->kill_tree();
}

std::int64_t ChildProcess::pid() const { return impl_->pid; }

Result<std::optional<ExitStatus>> ChildProcess::try_wait() { return impl_->poll_exit(); }

Result<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    TOVRA_ASSIGN(auto status, impl_->poll_exit());
    if (status) return status;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::optional<ExitStatus>{};
    if (impl_->pidfd.valid()) {
      pollfd p{impl_->pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    } else {
      ::usleep(static_cast<useconds_t>(std::min<std::int64_t>(left.count(), 10) * 1000));
    }
  }
}

void ChildProcess::terminate() {
  std::lock_guard lk(impl_->m);
  if (!impl_->released) ::kill(impl_->pid, SIGKILL);
}

bool ChildProcess::ask_to_end() {
  std::lock_guard lk(impl_->m);
  // An exited root is not reaped yet (poll_exit leaves it), so its pid is
  // still ours here.
  if (impl_->released || impl_->status) return false;
  return ::kill(impl_->pid, SIGTERM) == 0;
}

void ChildProcess::kill_tree() { impl_->kill_tree(); }

PipeReader ChildProcess::take_stdout() { return std::move(impl_->out); }
PipeReader ChildProcess::take_stderr() { return std::move(impl_->err); }

// ---- starting -------------------------------------------------------------------

namespace {

// Everything the forked child needs, prepared before the fork: between fork
// and exec only async-signal-safe calls are allowed.
struct SpawnPlan {
  const char* program = nullptr;  // execve by path, when exec_fd < 0
  int exec_fd = -1;               // execveat(fd, "", AT_EMPTY_PATH)
  std::vector<char*> argv;
  char** envp = environ;
  const char* working_dir = nullptr;
  int stdio[3] = {-1, -1, -1};  // source for 0, 1, 2; -1: keep the inherited one
  int error_fd = -1;            // write end of the exec-error pipe (close-on-exec)
  int max_fd = 1024;            // fallback bound for the descriptor sweep
  pid_t parent = -1;
  int parent_death_signal = SIGKILL;
  bool network_admin = false;
};

// CAP_NET_ADMIN into the inheritable and ambient sets, so it survives the
// exec of a program without file capabilities. Async-signal-safe: plain
// system calls only.
void raise_network_admin_for_exec() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return;
  constexpr unsigned kBit = 1u << (CAP_NET_ADMIN % 32);
  __user_cap_data_struct& word = data[CAP_NET_ADMIN / 32];
  if ((word.permitted & kBit) == 0) return;
  word.inheritable |= kBit;
  if (::syscall(SYS_capset, &header, data) != 0) return;
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0);
}

// CAP_NET_ADMIN out of the ambient, inheritable and bounding sets, so that
// the exec'd program has none: a root exec would otherwise gain every
// capability of the bounding set. False when it stays in the bounding set
// of a root process (no CAP_SETPCAP to drop it). Async-signal-safe.
bool drop_network_admin_for_exec() {
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_NET_ADMIN, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  constexpr unsigned kBit = 1u << (CAP_NET_ADMIN % 32);
  __user_cap_data_struct& word = data[CAP_NET_ADMIN / 32];
  if (::syscall(SYS_capget, &header, data) == 0 && (word.inheritable & kBit) != 0) {
    word.inheritable &= ~kBit;
    if (::syscall(SYS_capset, &header, data) != 0) return false;
  }
  if (::prctl(PR_CAPBSET_READ, CAP_NET_ADMIN, 0, 0, 0) != 1) return true;
  return ::prctl(PR_CAPBSET_DROP, CAP_NET_ADMIN, 0, 0, 0) == 0 || ::geteuid() != 0;
}

[[noreturn]] void child_fail(int error_fd) {
  const int code = errno;
  ssize_t ignored = ::write(error_fd, &code, sizeof code);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void run_child(const SpawnPlan& plan) {
  // A signal ignored here would stay ignored in the program.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  ::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, plan.parent_death_signal) != 0) child_fail(plan.error_fd);
  // The parent may have died before the signal was armed.
  if (::getppid() != plan.parent) ::_exit(127);

  // Sources that sit on 0..2 are moved out of the way first, so that one
  // dup2 never overwrites another's source.
  int src[3];
  for (int i = 0; i < 3; ++i) {
    src[i] = plan.stdio[i];
    if (src[i] >= 0 && src[i] < 3) {
      src[i] = ::fcntl(src[i], F_DUPFD_CLOEXEC, 3);
      if (src[i] < 0) child_fail(plan.error_fd);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (src[i] >= 0 && ::dup2(src[i], i) < 0) child_fail(plan.error_fd);
    if (src[i] < 0) ::fcntl(i, F_SETFD, 0);  // an inherited stream stays open
  }
  if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) child_fail(plan.error_fd);

  // Whatever else is open (a library's descriptor without close-on-exec
  // included) closes at exec; the exec descriptor and the error pipe stay
  // usable until then.
  if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0) {
    for (int fd = 3; fd < plan.max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (plan.exec_fd >= 0) {
    // A verified core: what it writes (logs, caches, a TUN core's files) is
    // the user's alone, and a program given CAP_NET_ADMIN (a file capability
    // on the installed program) hands it on only to the core that makes the
    // tunnel interface and routes. Without the capability in the permitted
    // set the raise fails and the core runs without it.
    ::umask(077);
    if (plan.network_admin) {
      raise_network_admin_for_exec();
    } else if (!drop_network_admin_for_exec()) {
      errno = EPERM;
      child_fail(plan.error_fd);
    }
    ::syscall(SYS_execveat, plan.exec_fd, "", plan.argv.data(), plan.envp, AT_EMPTY_PATH);
  } else {
    ::execve(plan.program, plan.argv.data(), plan.envp);
  }
  child_fail(plan.error_fd);
}

// The one thread that forks. It is started on first use and lives as long
// as the process.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* const spawner = new Spawner();  // never destroyed: its thread outlives main
    return *spawner;
  }

  // Runs `fork_job` on the spawner thread and returns its result.
  Result<pid_t> run(std::function<pid_t()> fork_job) {
    std::packaged_task<pid_t()> task(std::move(fork_job));
    auto result = task.get_future();
    {
      std::lock_guard lk(m_);
      if (!started_) return fail(std::string(msg::kSpawnerNotStarted));
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    // Writes to a pipe whose reader is gone fail with EPIPE instead of
    // ending the program.
    ::signal(SIGPIPE, SIG_IGN);
    try {
      std::thread([this] { loop(); }).detach();
      started_ = true;
    } catch (...) {
      started_ = false;
    }
  }

  void loop() {
    for (;;) {
      std::packaged_task<pid_t()> task;
      {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<pid_t()>> queue_;
  bool started_ = false;
};

Result<UniqueFd> open_output(const OutputTarget& target, UniqueFd& parent_end) {
  int fd = -1;
  switch (target.kind) {
    case OutputTarget::Kind::inherit:
      return UniqueFd();
    case OutputTarget::Kind::discard:
      fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      break;
    case OutputTarget::Kind::append_file:
      fd = ::open(target.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
      break;
    case OutputTarget::Kind::pipe: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return fail(os_error_text(errno));
      parent_end = UniqueFd(p[0]);
      return UniqueFd(p[1]);
    }
  }
  if (fd < 0) return fail(os_error_text(errno));
  return UniqueFd(fd);
}

Result<ChildProcess> start(const ProcessCommand& command, int exec_fd) {
  // The system's texts of a failed start, each inside the frame of its step.
  const std::string shown = text::shown_path(command.program);
  const auto streams_failed = [&](const std::string& detail) {
    return fail(msg::program_streams_not_opened(shown, detail));
  };
  UniqueFd in;
  if (!command.inherit_stdin) {
    in = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return streams_failed(os_error_text(errno));
  }
  UniqueFd out_read, err_read;
  Result<UniqueFd> out = open_output(command.out, out_read);
  if (!out) return streams_failed(out.error().message);
  Result<UniqueFd> err = open_output(command.err, err_read);
  if (!err) return streams_failed(err.error().message);
  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) return streams_failed(os_error_text(errno));
  UniqueFd error_read(error_pipe[0]), error_write(error_pipe[1]);

  std::string program = command.program.string();
  std::vector<std::string> args_storage = command.args;
  std::string working_dir = command.working_dir ? command.working_dir->string() : std::string();
  SpawnPlan plan;
  plan.program = program.c_str();
  plan.exec_fd = exec_fd;
  plan.argv.push_back(program.data());
  for (auto& a : args_storage) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  // This process's environment with the command's variables in place of
  // their namesakes, made before the fork.
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  if (!command.environment.empty()) {
    const auto overridden = [&](std::string_view entry) {
      const std::string_view name = entry.substr(0, entry.find('='));
      for (const auto& [n, v] : command.environment) {
        if (n == name) return true;
      }
      return false;
    };
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      if (!overridden(*e)) env_storage.emplace_back(*e);
    }
    for (const auto& [n, v] : command.environment) env_storage.push_back(n + "=" + v);
    for (std::string& entry : env_storage) envp.push_back(entry.data());
    envp.push_back(nullptr);
    plan.envp = envp.data();
  }
  plan.working_dir = command.working_dir ? working_dir.c_str() : nullptr;
  plan.stdio[0] = in.get();
  plan.stdio[1] = out->get();
  plan.stdio[2] = err->get();
  plan.error_fd = error_write.get();
  plan.parent_death_signal = command.ask_to_end_on_parent_death ? SIGTERM : SIGKILL;
  plan.network_admin = command.network_admin;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    plan.max_fd = static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 20));
  }

  int fork_errno = 0;
  TOVRA_ASSIGN(const pid_t pid, Spawner::instance().run([&]() -> pid_t {
    plan.parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) run_child(plan);
    if (child < 0) fork_errno = errno;
    return child;
  }));
  if (pid < 0) return fail(msg::program_process_not_made(shown, os_error_text(fork_errno)));
  // Also from this side, so that the group exists whoever runs first.
  ::setpgid(pid, pid);
  error_write.reset();
  in.reset();
  out->reset();
  err->reset();

  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(error_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return fail(msg::program_not_started(shown, os_error_text(child_errno)));
  }

  auto impl = std::make_unique<ChildProcess::Impl>();
  impl->pid = pid;
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pidfd >= 0) impl->pidfd = UniqueFd(static_cast<int>(pidfd));
  impl->out = PipeReader(out_read.release());
  impl->err = PipeReader(err_read.release());
  return ChildProcess(std::move(impl));
}

}  // namespace

Result<ChildProcess> start_process(const ProcessCommand& command) { return start(command, -1); }

Result<ChildProcess> start_process(const ProcessCommand& command, const ExecutableFile& verified) {
  return start(command, static_cast<int>(verified.native()));
}

}  // namespace tovra::platform
