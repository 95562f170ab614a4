// The single-instance lock as flock on a per-user file. The file is never
// removed: unlinking it would let a second process lock a new file of the
// same name while the first still holds the old one.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "platform/platform.h"
#include "platform/posix/unique_fd.h"
#include "platform/single_instance.h"

namespace tovra::platform {
namespace {

class FlockLock final : public SingleInstanceLock {
 public:
  explicit FlockLock(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;  // closing the only descriptor of the open file releases the flock
};

// $XDG_RUNTIME_DIR is the user's own; /tmp is shared, so the name carries
// the user id there.
std::filesystem::path lock_path(std::string_view name) {
  if (const auto runtime = get_env("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && (*runtime)[0] == '/') {
    return std::filesystem::path(*runtime) / (std::string(name) + ".lock");
  }
  return std::filesystem::path("/tmp") / (std::string(name) + "-" + std::to_string(::getuid()) + ".lock");
}

}  // namespace

Result<std::unique_ptr<SingleInstanceLock>> try_single_instance_lock(std::string_view name) {
  if (!is_valid_lock_name(name)) return fail("\"" + std::string(name) + "\" is not a valid lock name");
  const std::filesystem::path path = lock_path(name);
  // O_NOFOLLOW: in /tmp another user could have planted a symlink.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return fail("cannot open the lock file " + path.string() + ": " + os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::getuid() || !S_ISREG(st.st_mode)) {
    return fail("the lock file " + path.string() + " is not a file of this user");
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EWOULDBLOCK) return nullptr;
    return fail("cannot lock " + path.string() + ": " + os_error_text(error));
  }
  return std::make_unique<FlockLock>(std::move(fd));
}

}  // namespace tovra::platform
