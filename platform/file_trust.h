#pragma once
// Whether another user could change a file or what a folder holds: a
// program is only taken from places that only its user (or the system)
// can write.

#include <filesystem>

namespace tovra::platform {

// True when `path` (a file or a folder) is owned by this user or by root and
// grants no write to group or others. On Windows this is not examined yet
// and the answer is always true (see file_trust_win.cpp).
bool writable_only_by_owner(const std::filesystem::path& path);

}  // namespace tovra::platform
