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
#include <string>
#include <string_view>

#include "common/result.h"

namespace tovra::state {

Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes);
Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to);
Result<std::string> load_or_create_hwid(const std::filesystem::path& path);

std::uint64_t now_unix_ms();
// Unix milliseconds of a time in 100 ns units since 1601; 0 before 1970.
std::uint64_t unix_ms_from_filetime(std::int64_t filetime);

// The temporary file's name for `target`: ".<name>.<uuid>.pending".
std::filesystem::path pending_path_for(const std::filesystem::path& target, std::string_view uuid);
// A fresh random UUID version 4, hyphenated lower case.
Result<std::string> new_uuid_v4();

}  // namespace tovra::state
