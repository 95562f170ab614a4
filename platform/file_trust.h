#pragma once
// Whether another user could change a file or what a folder holds: a
// program is only taken from places that only its user (or the system)
// can write.

#include <filesystem>

namespace tovra::platform {

// True when `path` (a file or a folder) is owned by this user or by root and
// grants no write to group or others. On Windows: owned by this user,
// SYSTEM, Administrators or TrustedInstaller, and its DACL grants no write
// to anyone but the owner, this user and those three.
bool writable_only_by_owner(const std::filesystem::path& path);

class ExecutableFile;
// The same rule for an opened file, looked at through its descriptor: the
// file itself, and the folder that really holds it (every link resolved),
// so a link in a trusted folder to a file in a folder others can write is
// refused, and the answer is about the very file that was opened. On
// Windows as writable_only_by_owner.
bool opened_file_trusted(const ExecutableFile& file);

}  // namespace tovra::platform
