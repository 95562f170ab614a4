#pragma once
// The application log: tovra.log in the logs folder, one redacted,
// time-stamped line per event. No levels and no lock: every line is one
// append write, so concurrent writers never interleave within a line. The
// file is bounded: a line that would take it past kAppLogRotateBytes first
// moves it to tovra.log.1 (replacing the older one), and no line is longer
// than kAppLogLineBytes, so both files together stay under twice the bound
// whatever a provider's answer makes the program log. The cores' output logs
// (core-out.log, core-err.log) are bounded the same way (append_bounded_log).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tovra::log {

inline constexpr std::string_view kAppLogFileName = "tovra.log";
inline constexpr std::string_view kAppLogRotatedName = "tovra.log.1";
inline constexpr std::uint64_t kAppLogRotateBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kAppLogLineBytes = 16 * 1024;

// The older half of a log: "<name>.1" beside it.
std::filesystem::path rotated_log_path(const std::filesystem::path& file);

// Appends `bytes` to the log `file` (created with `access` when missing).
// When the bytes would take it past kAppLogRotateBytes it is first moved to
// rotated_log_path (replacing the older one), so the two together stay under
// twice the bound plus one write. Nothing is written when the file or its
// folder is a link (on Windows any reparse point): the bytes would land
// wherever it points. Failures are ignored.
void append_bounded_log(const std::filesystem::path& file, std::string_view bytes,
                        platform::FileAccess access = platform::FileAccess::Shared);

// Appends "<time stamp> <redacted text>\n" to tovra.log in `logs_dir`,
// creating the file when missing and rotating it when full; a longer text
// is cut and ends in "…". Failures are ignored: logging never stops the
// caller.
void append_app_log(const std::filesystem::path& logs_dir, std::string text);
// The text as one line that shows what it holds: control bytes (but tabs),
// C1 controls, line separators and bidi controls become "\x1b" or "\u202e".
std::string escape_log_text(std::string_view text);
// The same line, for a caller that keeps its text.
void append_log_line(const std::filesystem::path& logs_dir, std::string_view text);

// Seconds since 1970 UTC, a full stop and three digits of milliseconds
// ("1718000000.045"), from the precise system time.
std::string format_log_timestamp();
// The same from a time in 100 ns units since 1601-01-01; "0.000" before 1970.
std::string format_log_timestamp_from_filetime(std::int64_t filetime);

}  // namespace tovra::log
