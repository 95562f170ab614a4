#pragma once
// Folders that only the system's administrators can change: where the
// tunnel helper keeps the copies its service runs, their configurations, its
// service state and its log, so that nothing a user can write is ever run
// or read by the service.

#include <filesystem>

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

// Whether a file may be run by the service: on Linux executable (mode 0700)
// after the copy; nothing to do on Windows. Error: os_error_text.
Status make_owner_executable(const std::filesystem::path& path);

}  // namespace tovra::platform
