#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_trust.h"

namespace tovra::platform {

bool writable_only_by_owner(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace tovra::platform
