#include "platform/posix/folder_flush.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/platform.h"

namespace tovra::platform {

namespace {

int system_sync(int fd) { return ::fsync(fd); }

std::atomic<FolderSync> folder_sync{system_sync};

}  // namespace

Status flush_folder(int fd) {
  if (folder_sync.load(std::memory_order_relaxed)(fd) != 0 && errno != EINVAL) return fail(os_error_text(errno));
  return ok();
}

ScopedFolderSync::ScopedFolderSync(FolderSync sync) : previous_(folder_sync.exchange(sync)) {}

ScopedFolderSync::~ScopedFolderSync() { folder_sync.store(previous_); }

}  // namespace tovra::platform
