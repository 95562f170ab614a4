#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "platform/posix/unique_fd.h"
#include "platform/process_scan.h"

namespace tovra::platform {

namespace {

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

Result<FileId> file_id(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(os_error_text(errno));
  return FileId{st.st_dev, st.st_ino};
}

// Whether process `pid` runs as this user (its /proc folder carries the
// process's own user id). Root's sweep must not reach another user's core.
bool runs_as_this_user(std::int64_t pid) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return false;
  return st.st_uid == ::geteuid();
}

// What process `pid` runs; absent when it is gone, not ours to inspect, or
// another user's.
std::optional<FileId> running_file(std::int64_t pid) {
  if (!runs_as_this_user(pid)) return std::nullopt;
  auto id = file_id("/proc/" + std::to_string(pid) + "/exe");
  if (!id) return std::nullopt;
  return *id;
}

// When process `pid` began, to the second: its start in clock ticks after
// boot (/proc/<pid>/stat) plus the boot time (/proc/stat).
std::optional<std::chrono::system_clock::time_point> process_start(std::int64_t pid) {
  auto stat_text = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto system = read_file("/proc/stat");
  if (!stat_text || !system) return std::nullopt;
  // The name in parentheses may hold blanks: count fields after its end.
  const std::size_t close = stat_text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::size_t at = close + 2;
  for (int field = 3; field < 22 && at < stat_text->size(); ++field) {
    at = stat_text->find(' ', at);
    if (at == std::string::npos) return std::nullopt;
    ++at;
  }
  std::uint64_t ticks = 0;
  if (std::from_chars(stat_text->data() + at, stat_text->data() + stat_text->size(), ticks).ec != std::errc())
    return std::nullopt;
  const std::size_t btime = system->find("\nbtime ");
  if (btime == std::string::npos) return std::nullopt;
  std::int64_t boot = 0;
  const char* first = system->data() + btime + 7;
  if (std::from_chars(first, system->data() + system->size(), boot).ec != std::errc()) return std::nullopt;
  const long per_second = ::sysconf(_SC_CLK_TCK);
  if (per_second <= 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(boot)) +
         std::chrono::milliseconds(ticks * 1000 / static_cast<std::uint64_t>(per_second));
}

}  // namespace

Result<std::vector<std::int64_t>> find_processes_running(const std::filesystem::path& program) {
  TOVRA_ASSIGN(const FileId wanted, file_id(program));
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return fail(os_error_text(errno));
  std::vector<std::int64_t> found;
  const std::int64_t self = ::getpid();
  while (const dirent* entry = ::readdir(dir)) {
    std::int64_t pid = 0;
    const char* name = entry->d_name;
    const char* end = name + std::char_traits<char>::length(name);
    auto [ptr, ec] = std::from_chars(name, end, pid);
    if (ec != std::errc() || ptr != end || pid <= 0 || pid == self) continue;
    if (running_file(pid) == wanted) found.push_back(pid);
  }
  ::closedir(dir);
  return found;
}

Result<bool> end_process_running(std::int64_t pid, const std::filesystem::path& program,
                                 std::chrono::milliseconds limit,
                                 std::optional<std::chrono::system_clock::time_point> started_by) {
  if (pid <= 0 || pid == ::getpid()) return false;
  TOVRA_ASSIGN(const FileId wanted, file_id(program));
  // The descriptor pins this very process: signals through it never reach a
  // later process that got the same id.
  const long raw = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (raw < 0) {
    if (errno == ESRCH) return false;
    return fail(os_error_text(errno));
  }
  UniqueFd pidfd(static_cast<int>(raw));
  // Checked while the descriptor pins the process: this user's, running
  // that file. Only the process itself is signalled: a group id another
  // program chose could name anyone's processes.
  if (running_file(pid) != wanted) return false;
  if (started_by) {
    // Boot time and ticks are whole seconds and ticks: a second's slack.
    const auto started = process_start(pid);
    if (!started || *started > *started_by + std::chrono::seconds(1)) return false;
  }
  // Asked to end first, so that a core can take its TUN routes and policy
  // rules away; killed when it has not ended within half the limit.
  const auto wait_gone = [&](std::chrono::milliseconds within) {
    pollfd p{pidfd.get(), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int rc = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (rc < 0 && errno == EINTR) continue;
      return rc > 0;
    }
  };
  if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGTERM, nullptr, 0) != 0) {
    if (errno == ESRCH) return false;
    return fail(os_error_text(errno));
  }
  if (wait_gone(limit / 2)) return true;
  if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
    return fail(os_error_text(errno));
  }
  wait_gone(limit / 2);
  return true;
}

}  // namespace tovra::platform
