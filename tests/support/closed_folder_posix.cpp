#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "tests/support/closed_folder.h"

namespace tovra::test {

std::string make_closed_folder(const std::filesystem::path& folder) {
  // chmod as well: a umask may have taken bits of the owner's.
  if (::mkdir(folder.c_str(), 0700) != 0 || ::chmod(folder.c_str(), 0700) != 0) {
    return "cannot make " + folder.string() + ": " + std::strerror(errno);
  }
  return {};
}

}  // namespace tovra::test
