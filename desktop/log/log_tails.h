#pragma once
// The ends of the three logs, for the logs page and the support exports. Each
// file is read only from a bounded tail, never whole, so a log that has grown
// for months costs the same as a small one; bytes that are not UTF-8 show as
// U+FFFD instead of hiding the whole file.

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::log {

// In the order they are shown: the application log, then the running
// sing-box core's standard error and standard output.
inline constexpr std::array<std::string_view, 3> kLogFileNames = {"tovra.log", "core-err.log", "core-out.log"};

// How much of a file's end is read.
inline constexpr std::size_t kLogTailBytes = 1024 * 1024;

// The last `max_lines` lines of the file (a line ends at "\n", a "\r" before
// it is dropped, a final "\n" ends the last line), read from its last
// `max_bytes`; a line cut by that bound is left out. Absent when the file
// cannot be read, or is a link, a FIFO or anything else but a regular file.
std::optional<std::vector<std::string>> read_log_tail(const std::filesystem::path& file, std::size_t max_lines,
                                                      std::size_t max_bytes = kLogTailBytes);

// The text of the logs page: for each file that could be read, "--- NAME ---"
// and its last 180 lines, each ended by "\n"; "No logs yet.\n" when none
// could be read. Not redacted: it stays on this machine.
std::string collect_log_tails(const std::filesystem::path& logs_dir);

// The excerpt the support exports carry. Each file gets its own share (of
// 300 lines and 60000 characters in all, what one file does not use goes to
// the others) and loses its oldest lines first; every line is masked
// (mask_support_line: host names and addresses, which name the sites the
// user visited and the servers used) and redacted. Of the core logs only
// warning and error lines are kept.
std::string support_log_excerpt(const std::filesystem::path& logs_dir);

// Whether a core's log line reports a warning or an error (sing-box and Xray
// levels, a Go panic).
bool is_core_warning_or_error(std::string_view line);

}  // namespace tovra::log
