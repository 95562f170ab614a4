#pragma once
// The running processes of this program's cores, found natively (the /proc
// table on Linux, a Toolhelp32 snapshot with QueryFullProcessImageNameW on
// Windows), and a stop of one of them that checks again, through a handle
// that pins the process, that it still runs what it was found running: a
// process id that the system has handed to someone else since is never
// ended.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/executable_file.h"

namespace tovra::platform {

// The cores an earlier run of this program may have left: processes running
// the file `program` itself (none when empty), or (Linux) a sealed or a
// private copy named after `copy_name` (ExecutableFile::read_all_into_copy),
// each (Linux, when
// `folder` is given) with an argument that names a file in `folder`: the
// copy's file is gone once its run ends, and the same core file may serve
// another data folder, so the configuration folder in the command line is
// what ties such a process to this program and this data folder.
struct LeftCoreQuery {
  std::filesystem::path program;
  std::string copy_name;
  std::filesystem::path folder;
};

struct FoundProcess {
  std::int64_t pid = 0;
  FileIdentity image;  // what it runs: the file, or its sealed copy
  bool operator==(const FoundProcess&) const = default;
};

// The matching processes of this user (this one excluded). Other users'
// processes, and those that cannot be inspected, are passed over, also when
// this program runs as root or as an administrator. On Windows only the
// file is looked for, by volume and file index of the image's final path.
// Error: the system's text when the file or the process table cannot be
// read.
Result<std::vector<FoundProcess>> find_processes_running(const LeftCoreQuery& query);

// Ends process `pid` if it still is this user's and runs `image` (the same
// file by device and file id), and waits up to `limit` for it to be gone;
// on Windows its own child processes go first. Only that process is
// signalled (never a process group). With `started_by`, a process that
// began later than that moment holds an id reused since it was found and is
// left alone. True when it was ended, false when no such process runs that
// image.
Result<bool> end_process_running(std::int64_t pid, const FileIdentity& image, std::chrono::milliseconds limit,
                                 std::optional<std::chrono::system_clock::time_point> started_by = std::nullopt);

}  // namespace tovra::platform
