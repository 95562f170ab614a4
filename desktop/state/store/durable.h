#pragma once
// Durable files of the data directory: how a state file is read (never
// through a link), the exports and the device identifier (written, as every
// state file is, the one way of platform/pending_file.h), and the clock of
// every stored time stamp.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tovra::state {

// Reads a state file of the data folder without ever following a link: a
// symbolic link (on Windows any reparse point) at its name is refused with
// msg::kStateFileIsLink and its target is never opened, and so is a FIFO, a
// device or a socket (never waited on). Error: that text, "not a regular
// file", or os_error_text (a missing file included).
Result<std::string> read_state_file(const std::filesystem::path& path);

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

std::uint64_t now_unix_ms();
// Unix milliseconds of a time in 100 ns units since 1601; 0 before 1970.
std::uint64_t unix_ms_from_filetime(std::int64_t filetime);

}  // namespace tovra::state
