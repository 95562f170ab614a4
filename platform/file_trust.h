#pragma once
// Whether another user could change a program file, or put another file in
// its place: a program is only taken from places that only its user (or the
// system) can change, on the whole way to it, since whoever can rename any
// folder above a file can swap the folder that holds it.

#include <filesystem>
#include <optional>

namespace tovra::platform {

// True when `path` (a file or a folder) is owned by this user or by root and
// grants no write to group or others. On Windows: owned by this user,
// SYSTEM, Administrators or TrustedInstaller, and its DACL grants no write
// to anyone but the owner, this user and those three. The object alone; see
// path_trusted for the way to it.
bool writable_only_by_owner(const std::filesystem::path& path);

// The whole way to `path`, as given and links included: `path` itself as
// writable_only_by_owner says, and every folder from the one that holds it
// up to the root owned by root or this user and writable by no one else. A
// folder that others may write passes only when it is sticky (the system's
// temporary folder) and the entry below it on the way is root's or this
// user's: nobody else can rename that entry then. A link on the way is an
// entry of its folder like any other, and the way it leads to is judged the
// same: whoever could swap a link could swap what it leads to.
// Windows: the file writable, and every folder above it changeable (its
// entries renamed or deleted, its access list or owner changed; the folder
// that holds the file also added to), by no one but SYSTEM, Administrators
// and TrustedInstaller, and by this user too unless the process is
// elevated: an elevated program shares its user with the plain processes of
// that user, which must not be able to swap what it runs. Elevated, no
// element of the path as given may be a link or junction.
bool path_trusted(const std::filesystem::path& path);

// path_trusted, and the path `path` leads to (absolute, no link on it) when
// it passes: the one to use from then on, so that what was judged is what
// is opened.
std::optional<std::filesystem::path> trusted_real_path(const std::filesystem::path& path);

// Whether `path` itself (a link is not followed) is a folder that belongs to
// this user or to the system (root; Windows: SYSTEM, Administrators,
// TrustedInstaller): one that a privileged program may write into without
// another user's links in its way. A link, a missing path or another user's
// folder: false.
bool is_own_folder(const std::filesystem::path& path);

// Whether a program with administrator rights may write what its cores and
// the tunnel helper read (configurations, rule sets, lists) into `folder`,
// an existing folder, and hand it to them by its path: no other user may be
// able to change the folder or swap it between the write and the read.
// `folder` itself (not followed) is_own_folder, and trusted_real_path: on
// POSIX every folder and link on the way is root's or in root's folders
// closed to everyone else; on Windows, elevated, the folder and every
// folder above it are closed to this user too (whose plain processes share
// the user), which the user's own data folder never is (see
// elevated_core_files_root). Returns the folder's real path, the one to
// write into and hand on; empty when it may not.
std::optional<std::filesystem::path> trusted_elevated_files_folder(const std::filesystem::path& folder);

class ExecutableFile;
// path_trusted for an opened file, looked at through its descriptor: the
// file itself and the folders of the path the system has for it (every link
// resolved), so the answer is about the very file that was opened.
bool opened_file_trusted(const ExecutableFile& file);

}  // namespace tovra::platform
