#pragma once
// The flush of a folder after a rename in it, so that the new name survives
// a power cut: one rule for every rename this platform makes (OpenFolder,
// replace_file_durable).

#include "common/result.h"

namespace tovra::platform {

// The call that flushes a folder's descriptor, as fsync answers: 0, or -1
// with errno set.
using FolderSync = int (*)(int fd);

// Flushes the folder open at `fd`. Some file systems cannot sync a folder
// and say EINVAL; the rename has happened by then, so that is no failure of
// the write. Error: os_error_text.
Status flush_folder(int fd);

// Tests only: the folder flush is `sync` for as long as this lives (one at a
// time, set while no other thread renames).
class ScopedFolderSync {
 public:
  explicit ScopedFolderSync(FolderSync sync);
  ~ScopedFolderSync();
  ScopedFolderSync(const ScopedFolderSync&) = delete;
  ScopedFolderSync& operator=(const ScopedFolderSync&) = delete;

 private:
  FolderSync previous_;
};

}  // namespace tovra::platform
