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

// What process `pid` runs; absent when it is gone or not ours to inspect.
std::optional<FileId> running_file(std::int64_t pid) {
  auto id = file_id("/proc/" + std::to_string(pid) + "/exe");
  if (!id) return std::nullopt;
  return *id;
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
                                 std::chrono::milliseconds limit) {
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
  if (running_file(pid) != wanted) return false;
  // Our cores lead their own group; what they started goes first, because
  // once the root is gone its group can no longer be told apart.
  if (::getpgid(static_cast<pid_t>(pid)) == pid) ::kill(-static_cast<pid_t>(pid), SIGKILL);
  if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) != 0) {
    if (errno == ESRCH) return false;
    return fail(os_error_text(errno));
  }
  pollfd p{pidfd.get(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (rc < 0 && errno == EINTR) continue;
    break;
  }
  return true;
}

}  // namespace tovra::platform
