/*
 * Makes folders that root alone can enter, and gives fixed answers where this platform has nothing
 * to do. Both folder-preparing functions end in the same routine, which creates the folder if
 * needed and then checks what is really there, so a repeated call succeeds.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/text/path_text.h"
#include "platform/admin_folder.h"
#include "platform/platform.h"

namespace tovra::platform {

std::filesystem::path default_helper_root() { return "/var/lib/tovra-awg-service"; }

Status take_over_helper_base() { return ok(); }

std::optional<std::filesystem::path> elevated_core_files_root() { return std::nullopt; }

Status ensure_elevated_core_files_folder(const std::filesystem::path& folder) {
  return ensure_admin_only_folder(folder);
}

Status ensure_admin_only_folder(const std::filesystem::path& path) {
  const std::string where = text::path_text(path).value_or("the helper's folder");
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    if (errno != ENOENT) return fail(where + ": " + os_error_text(errno));
    // The error is dropped here because the second mkdir fails and reports it if the parent is
    // still missing.
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(where + ": " + os_error_text(errno));
  }
  struct stat st {};
  // lstat does not follow a link, so a link to a folder fails the next check.
  if (::lstat(path.c_str(), &st) != 0) return fail(where + ": " + os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(where + " is not a folder");
  if (st.st_uid != 0 || ::geteuid() != 0) return fail(where + " is not root's own folder");
  // The mask includes the setuid, setgid and sticky bits, so 0755 and 01700 are both reset to
  // 0700.
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
    return fail(where + ": " + os_error_text(errno));
  }
  return ok();
}

Status make_owner_executable(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), 0700) != 0) return fail(os_error_text(errno));
  return ok();
}

}  // namespace tovra::platform
