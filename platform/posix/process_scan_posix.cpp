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
#include <string_view>

#include "platform/platform.h"
#include "platform/posix/process_identity.h"
#include "platform/posix/unique_fd.h"
#include "platform/process_scan.h"

namespace tovra::platform {

namespace {

// Whether process `pid` runs as this user (its /proc folder carries the
// process's own user id). Root's sweep must not reach another user's core.
bool runs_as_this_user(std::int64_t pid) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return false;
  return st.st_uid == ::geteuid();
}

std::string proc_path(std::int64_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

std::optional<FileIdentity> file_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.file = static_cast<std::uint64_t>(st.st_ino);
  return id;
}

// What process `pid` runs; absent when it is gone, not ours to inspect, or
// another user's.
std::optional<FileIdentity> running_image(std::int64_t pid) {
  if (!runs_as_this_user(pid)) return std::nullopt;
  return file_id(proc_path(pid, "exe"));
}

// Whether process `pid` runs a copy named `name`: a sealed memory file,
// which the kernel shows as "/memfd:NAME (deleted)", or a private copy
// removed from its folder once opened, "/FOLDER/NAME.RANDOM (deleted)".
bool runs_copy_named(std::int64_t pid, const std::string& name) {
  char buffer[4096];
  const ssize_t n = ::readlink(proc_path(pid, "exe").c_str(), buffer, sizeof buffer);
  if (n <= 0) return false;
  const std::string_view image(buffer, static_cast<std::size_t>(n));
  if (image == "/memfd:" + name + " (deleted)") return true;
  constexpr std::string_view kDeleted = " (deleted)";
  if (!image.ends_with(kDeleted)) return false;
  std::string_view file = image.substr(0, image.size() - kDeleted.size());
  file.remove_prefix(file.rfind('/') + 1);
  return file.size() == name.size() + 17 && file.starts_with(name + ".");
}

// Whether one of process `pid`'s arguments names a file inside `folder`.
bool names_file_in(std::int64_t pid, const std::string& folder) {
  if (folder.empty()) return false;
  auto cmdline = read_file(proc_path(pid, "cmdline"));
  if (!cmdline) return false;
  const std::string prefix = folder.back() == '/' ? folder : folder + "/";
  std::string_view rest(*cmdline);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view arg = rest.substr(0, end);
    if (arg.size() > prefix.size() && arg.starts_with(prefix)) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// When process `pid` began, to the second: its start in clock ticks after
// boot plus the boot time (/proc/stat).
std::optional<std::chrono::system_clock::time_point> process_start(std::int64_t pid) {
  const std::optional<std::uint64_t> ticks = process_start_ticks(static_cast<pid_t>(pid));
  auto system = read_file("/proc/stat");
  if (!ticks || !system) return std::nullopt;
  const std::size_t btime = system->find("\nbtime ");
  if (btime == std::string::npos) return std::nullopt;
  std::int64_t boot = 0;
  const char* first = system->data() + btime + 7;
  if (std::from_chars(first, system->data() + system->size(), boot).ec != std::errc()) return std::nullopt;
  const long per_second = ::sysconf(_SC_CLK_TCK);
  if (per_second <= 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(boot)) +
         std::chrono::milliseconds(*ticks * 1000 / static_cast<std::uint64_t>(per_second));
}

}  // namespace

Result<std::vector<FoundProcess>> find_processes_running(const LeftCoreQuery& query) {
  // A missing file leaves the copies to look for.
  const std::optional<FileIdentity> file =
      query.program.empty() ? std::nullopt : file_id(query.program.string());
  if (!file && query.copy_name.empty()) return fail(os_error_text(query.program.empty() ? ENOENT : errno));
  const std::string folder = query.folder.lexically_normal().string();
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return fail(os_error_text(errno));
  std::vector<FoundProcess> found;
  const std::int64_t self = ::getpid();
  while (const dirent* entry = ::readdir(dir)) {
    std::int64_t pid = 0;
    const char* name = entry->d_name;
    const char* end = name + std::char_traits<char>::length(name);
    auto [ptr, ec] = std::from_chars(name, end, pid);
    if (ec != std::errc() || ptr != end || pid <= 0 || pid == self) continue;
    const std::optional<FileIdentity> image = running_image(pid);
    if (!image) continue;
    // The file itself counts only on a configuration in `folder` too, where
    // one is given: the same verified file may serve another data folder's
    // run (or a test's local server), which is not ours to end.
    const bool runs_file = file && image->same_file(*file) && (folder.empty() || names_file_in(pid, folder));
    const bool runs_copy =
        !runs_file && !query.copy_name.empty() && runs_copy_named(pid, query.copy_name) && names_file_in(pid, folder);
    if (runs_file || runs_copy) found.push_back({pid, *image});
  }
  ::closedir(dir);
  return found;
}

Result<bool> end_process_running(std::int64_t pid, const FileIdentity& image, std::chrono::milliseconds limit,
                                 std::optional<std::chrono::system_clock::time_point> started_by) {
  if (pid <= 0 || pid == ::getpid()) return false;
  // The descriptor pins this very process: signals through it never reach a
  // later process that got the same id.
  const long raw = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (raw < 0) {
    if (errno == ESRCH) return false;
    return fail(os_error_text(errno));
  }
  UniqueFd pidfd(static_cast<int>(raw));
  // Checked while the descriptor pins the process: this user's, running
  // that image. Only the process itself is signalled: a group id another
  // program chose could name anyone's processes.
  const std::optional<FileIdentity> now = running_image(pid);
  if (!now || !now->same_file(image)) return false;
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
