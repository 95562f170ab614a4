#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <deque>
#include <optional>
#include <string>
#include <system_error>

#include "platform/executable_file.h"
#include "platform/file_trust.h"

namespace tovra::platform {

namespace {

bool owned_by_us(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

bool closed_to_others(const struct stat& st) {
  return owned_by_us(st) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// As the kernel's own bound on links in one resolution.
constexpr int kMaxLinks = 40;

// Whoever may write `folder` may rename or replace `entry` in it; in a
// sticky folder only the folder's owner and the entry's may.
bool entry_kept(const struct stat& folder, const struct stat& entry) {
  if (!owned_by_us(folder)) return false;
  if ((folder.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return (folder.st_mode & S_ISVTX) != 0 && owned_by_us(entry);
}

// Where a walk ended: the path with no link in it, and what is there.
struct Walked {
  std::filesystem::path real;
  struct stat entry {};
};

// `path` (absolute) resolved the way the kernel resolves it, element by
// element as given, each element judged in the folder that holds it: a link
// counts as an entry of its folder, and its target is walked the same way,
// so every folder and link the resolution passes is one that no other user
// can change. Empty when one could, or when an element is missing.
std::optional<Walked> walk_kept(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  const std::filesystem::path given = path.relative_path();
  std::deque<std::filesystem::path> left(given.begin(), given.end());
  Walked at{"/", {}};
  if (::lstat("/", &at.entry) != 0 || !owned_by_us(at.entry)) return std::nullopt;
  int links = 0;
  while (!left.empty()) {
    const std::filesystem::path part = std::move(left.front());
    left.pop_front();
    if (part.empty() || part == ".") continue;
    if (!S_ISDIR(at.entry.st_mode)) return std::nullopt;
    if (part == "..") {
      // `at.real` holds no link: its parent is the folder it was reached
      // from, already judged.
      at.real = at.real.parent_path();
      if (::lstat(at.real.c_str(), &at.entry) != 0) return std::nullopt;
      continue;
    }
    const std::filesystem::path next = at.real / part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0 || !entry_kept(at.entry, st)) return std::nullopt;
    if (S_ISLNK(st.st_mode)) {
      char buffer[PATH_MAX + 1];
      const ssize_t n = ::readlink(next.c_str(), buffer, PATH_MAX);
      if (n <= 0 || ++links > kMaxLinks) return std::nullopt;
      const std::filesystem::path target(std::string(buffer, static_cast<std::size_t>(n)));
      const std::filesystem::path below = target.relative_path();
      left.insert(left.begin(), below.begin(), below.end());
      if (target.is_absolute()) {
        at.real = "/";
        if (::lstat("/", &at.entry) != 0) return std::nullopt;
      }
      continue;
    }
    at.entry = st;
    at.real = next;
  }
  return at;
}

}  // namespace

std::optional<std::filesystem::path> trusted_real_path(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path given = std::filesystem::absolute(path, ec);
  if (ec) return std::nullopt;
  const std::optional<Walked> walked = walk_kept(given);
  if (!walked || !closed_to_others(walked->entry)) return std::nullopt;
  return walked->real;
}

bool writable_only_by_owner(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && closed_to_others(st);
}

bool is_own_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && owned_by_us(st);
}

bool path_trusted(const std::filesystem::path& path) { return trusted_real_path(path).has_value(); }

std::optional<std::filesystem::path> trusted_elevated_files_folder(const std::filesystem::path& folder) {
  if (!is_own_folder(folder)) return std::nullopt;
  return trusted_real_path(folder);
}

bool opened_file_trusted(const ExecutableFile& file) {
  const int fd = static_cast<int>(file.native());
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !closed_to_others(st)) return false;
  // The path the kernel has for the open file.
  char buffer[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, PATH_MAX);
  if (n <= 0) return false;
  // The folder that holds it walked as any path; the file itself is the
  // one opened, not whatever has its name now.
  const std::filesystem::path real(std::string(buffer, static_cast<std::size_t>(n)));
  const std::optional<Walked> folder = walk_kept(real.parent_path());
  return folder && S_ISDIR(folder->entry.st_mode) && entry_kept(folder->entry, st);
}

}  // namespace tovra::platform
