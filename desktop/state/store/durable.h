#pragma once
// Durable files of the data directory: the one way a state file is written
// (a temporary file beside the target, flushed to the disk, then moved over
// the target with write-through), the device identifier, and the clock of
// every stored time stamp.
//
// Contract of write_file_atomically: a reader sees the old content or the new
// content, never a mix; the target itself is never opened for writing, so a
// failure at any step leaves it as it was; no ".pending" file is left behind.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "platform/open_folder.h"
#include "platform/platform.h"

namespace tovra::state {

// State files hold the user's servers and secrets: the owner's alone unless
// a caller says otherwise.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                             platform::FileAccess access = platform::FileAccess::OwnerOnly);

// Reads a state file of the data folder without ever following a link: a
// symbolic link (on Windows any reparse point) at its name is refused with
// msg::kStateFileIsLink and its target is never opened, and so is a FIFO, a
// device or a socket (never waited on). Error: that text, "not a regular
// file", or os_error_text (a missing file included).
Result<std::string> read_state_file(const std::filesystem::path& path);

// The two halves of write_file_atomically, for a writer that must not change
// the target before something else is on disk (the state files after their
// journal) yet may prepare its bytes meanwhile: the temporary file beside
// the target, written and flushed, and its move over the target. The
// target's folder is held open (platform::OpenFolder) from the first half to
// the second: it is never a link, the temporary file is created new under
// its random name, and the move replaces a link at the target's name rather
// than writing through it. A pending file never put in place is removed when
// it goes.
class PendingFile {
 public:
  static Result<PendingFile> write(const std::filesystem::path& target, std::string_view bytes,
                                   platform::FileAccess access = platform::FileAccess::OwnerOnly);
  Status put_in_place();

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  ~PendingFile();

 private:
  PendingFile(platform::OpenFolder folder, std::string target, std::string temp)
      : folder_(std::move(folder)), target_(std::move(target)), temp_(std::move(temp)) {}
  platform::OpenFolder folder_;
  std::string target_;  // names in folder_
  std::string temp_;    // empty once moved or put in place
};

// A folder the program writes exports or core files into must be a plain
// folder: one that is a symbolic link (or a Windows reparse point) would send
// the files wherever it points. A missing folder passes.
Status check_plain_folder(const std::filesystem::path& folder);

// An export for the user (backup, diagnostics, routing profile): refused in a
// folder that is a link, then written atomically and readable by the owner
// alone, since some of them hold credentials.
Status write_export_file(const std::filesystem::path& path, std::string_view bytes);
Result<std::string> load_or_create_hwid(const std::filesystem::path& path);
// Why device.hwid cannot be the device identifier although it has enough
// text: it is a symbolic link, or its trimmed text holds line breaks or
// other control characters (it goes into request headers). Such a file is
// replaced by a new identifier; nothing when it is usable, short or absent.
std::optional<std::string> unusable_hwid_reason(const std::filesystem::path& path);

// Removes the temporary files of writes into `folder` that never completed
// (a killed process leaves them); returns how many were removed.
std::size_t remove_pending_leftovers(const std::filesystem::path& folder);

std::uint64_t now_unix_ms();
// Unix milliseconds of a time in 100 ns units since 1601; 0 before 1970.
std::uint64_t unix_ms_from_filetime(std::int64_t filetime);

// The temporary file's name for `target`: ".<name>.<uuid>.pending".
std::filesystem::path pending_path_for(const std::filesystem::path& target, std::string_view uuid);
// A fresh random UUID version 4, hyphenated lower case.
Result<std::string> new_uuid_v4();

}  // namespace tovra::state
