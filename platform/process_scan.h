#pragma once
// The running processes of a given program file, found natively (the /proc
// table on Linux, a Toolhelp32 snapshot with QueryFullProcessImageNameW on
// Windows), and a stop of one of them that checks again, through a handle
// that pins the process, that it still runs that file: a process id that the
// system has handed to someone else since is never ended.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/result.h"

namespace tovra::platform {

// The ids of the processes (this one excluded) whose program is the file at
// `program`: the same file by device and inode on Linux, the same full image
// path without regard to case on Windows. Processes that cannot be inspected
// (those of other users) are passed over. Error: the system's text when the
// file or the process table cannot be read.
Result<std::vector<std::int64_t>> find_processes_running(const std::filesystem::path& program);

// Ends process `pid` if it still runs `program`: first what it started (its
// process group on Linux when it leads one, its child processes on
// Windows), then the process itself, and waits up to `limit` for it to be
// gone. True when it was ended, false when no such process runs that file.
Result<bool> end_process_running(std::int64_t pid, const std::filesystem::path& program,
                                 std::chrono::milliseconds limit);

}  // namespace tovra::platform
