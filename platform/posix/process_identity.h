#pragma once
// What ties a process id to one process: the id alone does not, since the
// kernel hands it out again once the process is gone. A process is the one
// that was seen when it runs under the same boot (the kernel's boot id),
// began at the same clock tick after that boot, and runs the same file. A
// signal goes only through a descriptor that pins the process (a pidfd),
// taken before the process is looked at again.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/posix/unique_fd.h"

namespace tovra::platform {

struct ProcessIdentity {
  std::uint64_t start_ticks = 0;  // its start, in clock ticks after boot
  std::uint64_t image_device = 0;  // the file it runs
  std::uint64_t image_inode = 0;
  bool operator==(const ProcessIdentity&) const = default;
};

// When process `pid` began, in clock ticks after boot (/proc/PID/stat).
std::optional<std::uint64_t> process_start_ticks(pid_t pid);

// Process `pid` as it is now; none when it is gone, a zombie, or cannot be
// looked at.
std::optional<ProcessIdentity> process_identity(pid_t pid);

// The running kernel's boot id; empty when it cannot be read.
std::string current_boot_id();

// A pidfd of process `pid`, taken first and then checked: only when the
// process it pins has `identity`. Invalid otherwise (or where the kernel has
// no pidfds).
UniqueFd pin_process(pid_t pid, const ProcessIdentity& identity);

// Sends `signal` through a pidfd; false when it could not be sent (the
// process is gone).
bool signal_pinned(const UniqueFd& pidfd, int signal);

}  // namespace tovra::platform
