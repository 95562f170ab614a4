#pragma once
// Folders that only the system's administrators can change: where the
// tunnel helper keeps the copies its service runs, their configurations, its
// service state and its log, so that nothing a user can write is ever run
// or read by the service.

#include <filesystem>
#include <optional>

#include "common/result.h"

namespace tovra::platform {

// The helper's folder: /var/lib/tovra-awg-service on Linux; on Windows
// "Tovra\AmneziaWG" under the ProgramData folder.
std::filesystem::path default_helper_root();

// Makes the folder that holds default_helper_root the administrators' when
// someone else made it before the first install. Windows: "Tovra" under
// ProgramData, which any user may create: its owner and that of everything
// in it become Administrators, every access list grants SYSTEM and
// Administrators full control and nobody else anything, and links and
// junctions inside are removed, never followed. POSIX: nothing to do, since
// only root creates folders in /var/lib. A missing folder is fine. Error:
// what could not be done, with the system's text.
Status take_over_helper_base();

// Creates `path` (and its missing parents) when needed and makes it the
// administrators' alone: Linux, owned by root with mode 0700 (a link, or a
// folder of another owner, is refused); Windows, a protected access list
// that grants SYSTEM and Administrators full control and nobody else
// anything. Error: what could not be done, with the system's text.
Status ensure_admin_only_folder(const std::filesystem::path& path);

// Where a program with administrator rights keeps what its cores and the
// tunnel helper read, when its data folder cannot hold it safely. Windows,
// elevated: "Tovra\Cores\<the user's SID>" under the ProgramData folder,
// since the data folder in %APPDATA% stays open to that user's plain
// processes. Otherwise none, and the data folder holds it: without
// administrator rights nothing is at stake, and on POSIX root's data folder
// is root's own.
std::optional<std::filesystem::path> elevated_core_files_root();

// Makes `folder`, which must lie inside the folder that holds
// default_helper_root, and every folder on the way to it from there, the
// administrators' alone: each one that is missing is created owned by
// Administrators with an access list that grants SYSTEM and Administrators
// full control and nobody else anything; one that exists gets that owner
// and list; a link or junction in the place of one is removed (only the
// link) and the folder made anew; what `folder` already holds is claimed
// the same way, its links removed unfollowed. POSIX: ensure_admin_only_folder.
// Error: what could not be done, with the system's text.
Status ensure_elevated_core_files_folder(const std::filesystem::path& folder);

// Whether a file may be run by the service: on Linux executable (mode 0700)
// after the copy; nothing to do on Windows. Error: os_error_text.
Status make_owner_executable(const std::filesystem::path& path);

}  // namespace tovra::platform
