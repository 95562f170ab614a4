#pragma once
// The running processes of a given program file, found natively (the /proc
// table on Linux, a Toolhelp32 snapshot with QueryFullProcessImageNameW on
// Windows), and a stop of one of them that checks again, through a handle
// that pins the process, that it still runs that file: a process id that the
// system has handed to someone else since is never ended.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/result.h"

namespace tovra::platform {

// The ids of this user's processes (this one excluded) whose program is the
// file at `program`: the same file by device and inode on Linux, by volume
// and file index of the image's final path on Windows. Other users'
// processes, and those that cannot be inspected, are passed over, also when
// this program runs as root or as an administrator. Error: the system's text when the
// file or the process table cannot be read.
Result<std::vector<std::int64_t>> find_processes_running(const std::filesystem::path& program);

// Ends process `pid` if it still is this user's and runs `program`, and
// waits up to `limit` for it to be gone; on Windows its own child processes
// go first. Only that process is signalled (never a process group). With
// `started_by`, a process that began later than that moment holds an id
// reused since it was found and is left alone. True when it was ended,
// false when no such process runs that file.
Result<bool> end_process_running(std::int64_t pid, const std::filesystem::path& program,
                                 std::chrono::milliseconds limit,
                                 std::optional<std::chrono::system_clock::time_point> started_by = std::nullopt);

}  // namespace tovra::platform
