#pragma once
// The one safe writer: a file put in place as a temporary file beside the
// target, flushed to the disk, then moved over the target with
// write-through, in a folder held open. The state files, the exports, the
// core configurations (staged so beside the running ones, which a move
// replaces once their cores accept them), the tunnel's configuration, the
// downloaded core assets, the logo cache, the launch-at-login entry and the
// registry stand-in are written so. Two writers keep steps of their own:
// write_file_replacing (platform.h), for the records of folders that must
// already stand (the tunnel helper's, the service stand-in's), and the
// provider background cache, which names the step that failed.
//
// Contract of write_file_atomically: a reader sees the old content or the new
// content, never a mix; the target itself is never opened for writing, so a
// failure at any step leaves it as it was; no ".pending" file is left behind.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "platform/open_folder.h"
#include "platform/platform.h"

namespace tovra::platform {

// The data folder's files hold the user's servers and secrets: the owner's
// alone unless a caller says otherwise. A missing folder is created.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                             FileAccess access = FileAccess::OwnerOnly);

// The two halves of write_file_atomically, for a writer that must not change
// the target before something else is on disk (the state files after their
// journal) yet may prepare its bytes meanwhile: the temporary file beside
// the target, written and flushed, and its move over the target. The
// target's folder is held open (OpenFolder) from the first half to the
// second: it is never a link, the temporary file is created new under its
// random name, and the move replaces a link at the target's name rather than
// writing through it. A pending file never put in place is removed when it
// goes.
class PendingFile {
 public:
  static Result<PendingFile> write(const std::filesystem::path& target, std::string_view bytes,
                                   FileAccess access = FileAccess::OwnerOnly);
  // Without `flush_folder`, a later rename in the same folder flushes it
  // (OpenFolder::rename).
  Status put_in_place(bool flush_folder = true);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  ~PendingFile();

 private:
  PendingFile(OpenFolder folder, std::string target, std::string temp)
      : folder_(std::move(folder)), target_(std::move(target)), temp_(std::move(temp)) {}
  OpenFolder folder_;
  std::string target_;  // names in folder_
  std::string temp_;    // empty once moved or put in place
};

// The temporary file's name for `target`: ".<name>.<uuid>.pending".
std::filesystem::path pending_path_for(const std::filesystem::path& target, std::string_view uuid);

// Removes the temporary files of writes into `folder` that never completed
// (a killed process leaves them); returns how many were removed.
std::size_t remove_pending_leftovers(const std::filesystem::path& folder);

}  // namespace tovra::platform
