#include <sys/stat.h>
#include <unistd.h>

#include <climits>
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

// The folders above `real` (absolute, no links in it), whose last element
// is `entry`, from its folder up to the root. In a folder that others may
// write, only a sticky bit keeps them from renaming the entry, and only
// when the entry is ours.
bool folders_above_trusted(const std::filesystem::path& real, struct stat entry) {
  if (!real.is_absolute()) return false;
  std::filesystem::path folder = real;
  while (folder.has_relative_path()) {
    folder = folder.parent_path();
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !owned_by_us(st)) return false;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ((st.st_mode & S_ISVTX) == 0 || !owned_by_us(entry))) {
      return false;
    }
    entry = st;
  }
  return true;
}

}  // namespace

bool writable_only_by_owner(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && closed_to_others(st);
}

bool is_own_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && owned_by_us(st);
}

bool path_trusted(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(path, ec);
  struct stat st {};
  if (ec || ::lstat(real.c_str(), &st) != 0 || !closed_to_others(st)) return false;
  return folders_above_trusted(real, st);
}

bool elevated_files_folder_trusted(const std::filesystem::path& folder) {
  return is_own_folder(folder) && path_trusted(folder);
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
  return folders_above_trusted(std::filesystem::path(std::string(buffer, static_cast<std::size_t>(n))), st);
}

}  // namespace tovra::platform
