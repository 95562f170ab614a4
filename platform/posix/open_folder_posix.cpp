/*
 * Holds a folder open by descriptor and does its file work relative to it, so that creating,
 * renaming, linking and removing act on the folder that was opened, even if its path later comes
 * to name another one. Each of these takes a one-element name and puts it through the same test
 * before any system call. The descriptor has one owner: a move hands it on and leaves -1 behind,
 * and the destructor closes it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/open_folder.h"
#include "platform/posix/folder_flush.h"
#include "platform/posix/unique_fd.h"

namespace tovra::platform {

namespace {

Status fail_errno() { return fail(os_error_text(errno)); }

// A name for the calls relative to the folder: one element, no folder.
bool plain_name(std::string_view name) {
  // A string_view may contain a NUL, at which c_str() would end the name: "a\0b" would act on "a".
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

Result<OpenFolder> OpenFolder::open(const std::filesystem::path& folder) {
  int fd = -1;
  do {
    // O_NOFOLLOW concerns the last element of the path only; links further up are still followed.
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os_error_text(errno));
  return OpenFolder(folder, fd);
}

OpenFolder::OpenFolder(OpenFolder&& other) noexcept
    : path_(std::move(other.path_)), native_(std::exchange(other.native_, -1)) {}

OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept {
  if (this != &other) {
    // Closed before the number is overwritten, or the descriptor would leak.
    if (native_ >= 0) ::close(static_cast<int>(native_));
    path_ = std::move(other.path_);
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}

OpenFolder::~OpenFolder() {
  if (native_ >= 0) ::close(static_cast<int>(native_));
}

Status OpenFolder::create_file(std::string_view name, std::string_view bytes, FileAccess access) const {
  if (!plain_name(name)) return fail(os_error_text(EINVAL));
  const std::string file(name);
  const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0644;
  // O_EXCL turns an existing name into an error, so the clean-up below concerns a file this call
  // made, not an older one.
  UniqueFd fd(::openat(static_cast<int>(native_), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       mode));
  if (!fd.valid()) return fail_errno();
  const auto failed = [&] {
    // Taken first, as the close and the unlink may overwrite errno.
    const Status error = fail_errno();
    fd.reset();
    ::unlinkat(static_cast<int>(native_), file.c_str(), 0);
    return error;
  };
  // The umask may have taken more; owner-only must hold all the same.
  if (access == FileAccess::OwnerOnly && ::fchmod(fd.get(), 0600) != 0) return failed();
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed();
    // write may take less than asked: of 10 bytes with 4 written, the next round gets 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return failed();
  // Some file systems (NFS) report write-back failures only at close.
  if (::close(fd.release()) != 0) {
    // The descriptor is given up already, so only the name is left to remove.
    const Status error = fail_errno();
    ::unlinkat(static_cast<int>(native_), file.c_str(), 0);
    return error;
  }
  return ok();
}

Status OpenFolder::rename(std::string_view from, std::string_view to, bool flush) const {
  if (!plain_name(from) || !plain_name(to)) return fail(os_error_text(EINVAL));
  const int dir = static_cast<int>(native_);
  if (::renameat(dir, std::string(from).c_str(), dir, std::string(to).c_str()) != 0) return fail_errno();
  // The rename stands even when the flush fails and an error is returned.
  return flush ? flush_folder(dir) : ok();
}

// Unlike rename, this does not replace: a taken `name` fails with EEXIST.
Status OpenFolder::link(std::string_view existing, std::string_view name) const {
  if (!plain_name(existing) || !plain_name(name)) return fail(os_error_text(EINVAL));
  const int dir = static_cast<int>(native_);
  // No AT_SYMLINK_FOLLOW: a link at `existing` gets the second name itself.
  if (::linkat(dir, std::string(existing).c_str(), dir, std::string(name).c_str(), 0) != 0) return fail_errno();
  return ok();
}

void OpenFolder::remove(std::string_view name) const {
  // A refused name and a failed unlink both pass without notice.
  if (plain_name(name)) ::unlinkat(static_cast<int>(native_), std::string(name).c_str(), 0);
}

}  // namespace tovra::platform
