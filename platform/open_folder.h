#pragma once
// A folder held open for writing files into it without ever writing through
// a link: it is opened without following a link in its place (one there is
// refused), each new file is created in it under a name that must not exist
// yet (O_CREAT | O_EXCL | O_NOFOLLOW; CREATE_NEW on Windows), so a file or
// link planted at that name is never opened, and a rename inside it replaces
// a link at the target's name instead of following it. On Linux every call
// goes through the folder's descriptor, so the folder cannot be swapped
// under the writer; on Windows the handle keeps it from being renamed or
// deleted while it is held.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "platform/platform.h"

namespace tovra::platform {

class OpenFolder {
 public:
  // Opens an existing folder; a link (on Windows any reparse point) in its
  // place is refused. Error: os_error_text.
  static Result<OpenFolder> open(const std::filesystem::path& folder);

  OpenFolder(OpenFolder&& other) noexcept;
  OpenFolder& operator=(OpenFolder&& other) noexcept;
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  ~OpenFolder();

  const std::filesystem::path& path() const { return path_; }
  // Creates the file `name` (a plain name, no folder) new, writes `bytes`,
  // flushes them and closes it. Error: os_error_text (EEXIST, also for a
  // link at that name).
  Status create_file(std::string_view name, std::string_view bytes, FileAccess access) const;
  // Moves `from` over `to` (both names in this folder; an existing `to` is
  // replaced, a link there too, never followed) and flushes the folder.
  // Without `flush`, the folder is left for a later rename in it to flush
  // (on Windows every move is written through all the same).
  Status rename(std::string_view from, std::string_view to, bool flush = true) const;
  // Gives the file `existing` the second name `name` (a hard link: both
  // names are the same file until one of them is replaced or removed).
  // `name` must not exist yet. The folder is not flushed here: the new name
  // is on disk once a later rename in this folder has flushed it. For a
  // file the caller found to be a plain file: on Linux a link at `existing`
  // would get the name itself, but Windows may give it to the link's
  // target. Error: os_error_text, also where the file system has no hard
  // links (FAT).
  Status link(std::string_view existing, std::string_view name) const;
  // Removes the file `name`; a missing one is fine. Errors are ignored.
  void remove(std::string_view name) const;

 private:
  OpenFolder(std::filesystem::path path, std::intptr_t native) : path_(std::move(path)), native_(native) {}
  std::filesystem::path path_;
  std::intptr_t native_ = -1;  // fd or HANDLE
};

}  // namespace tovra::platform
