#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "platform/executable_file.h"
#include "platform/file_trust.h"

namespace tovra::platform {

bool writable_only_by_owner(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

namespace {

bool trusted(const struct stat& st) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool opened_file_trusted(const ExecutableFile& file) {
  const int fd = static_cast<int>(file.native());
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !trusted(st)) return false;
  // The folder the kernel has for the open file.
  char buffer[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, PATH_MAX);
  if (n <= 0) return false;
  const std::filesystem::path real(std::string(buffer, static_cast<std::size_t>(n)));
  struct stat folder {};
  return ::stat(real.parent_path().c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) && trusted(folder);
}

}  // namespace tovra::platform
