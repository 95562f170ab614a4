#pragma once
// The crash log: startup-crash.log in the logs folder, one line per
// unrecoverable internal error, "<time stamp> panic at <file:line>: <text>".
// Every write error is ignored; nothing is locked (each line is one append).

#include <filesystem>
#include <source_location>
#include <string_view>

namespace tovra::app {

// Appends one line. An empty message is written as "unknown panic"; a
// location without a file as "unknown".
void write_crash_line(const std::filesystem::path& logs_dir, std::string_view message,
                      std::source_location where = std::source_location::current());

// The line of a window shell that could not be built or run.
void write_window_shell_failure(const std::filesystem::path& logs_dir, std::string_view error);

// Makes every uncaught exception (and any other std::terminate) of the
// process append its line to `logs_dir`'s crash log before the process
// aborts. Called once, early in the start; the folder is the one of that
// moment.
void install_crash_handler(const std::filesystem::path& logs_dir);

}  // namespace tovra::app
