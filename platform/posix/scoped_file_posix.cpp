#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <system_error>

#include "platform/posix/unique_fd.h"
#include "platform/scoped_file.h"

namespace tovra::platform {

namespace fs = std::filesystem;

namespace {

// Whole path elements, so "backgrounds-x" is not inside "backgrounds".
bool below(const fs::path& root, const fs::path& target) {
  auto r = root.begin();
  auto t = target.begin();
  for (; r != root.end() && t != target.end() && *r == *t; ++r, ++t) {
  }
  return r == root.end() && t != target.end();
}

// The folder's real path when it may serve as a scope root: not a link,
// and this user's or root's.
std::optional<fs::path> usable_root(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return std::nullopt;
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return std::nullopt;
  std::error_code ec;
  fs::path real = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  return real;
}

// The path the kernel has for the opened file.
std::optional<fs::path> opened_path(int fd) {
  char buffer[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, PATH_MAX);
  if (n <= 0) return std::nullopt;
  return fs::path(std::string(buffer, static_cast<std::size_t>(n)));
}

}  // namespace

ScopedFile read_file_in_scope(const std::vector<fs::path>& scope, const fs::path& file) {
  ScopedFile out;
  if (!file.is_absolute()) return out;
  // No link at the last element; a FIFO must not block the open.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    if (errno != ELOOP && errno != ENOENT && errno != ENOTDIR) out.status = ScopedFile::Status::unreadable;
    return out;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  const std::optional<fs::path> real = opened_path(fd.get());
  if (!real) return out;
  bool inside = false;
  for (const fs::path& folder : scope) {
    const std::optional<fs::path> root = usable_root(folder);
    if (root && below(*root, *real)) {
      inside = true;
      break;
    }
  }
  if (!inside) return out;
  std::string bytes;
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.status = ScopedFile::Status::unreadable;
      return out;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  out.status = ScopedFile::Status::read;
  out.bytes = std::move(bytes);
  return out;
}

}  // namespace tovra::platform
