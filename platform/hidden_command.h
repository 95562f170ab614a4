#pragma once
// Short-lived helper programs and system tools (the AmneziaWG helper,
// PowerShell queries, core configuration checks): started without a window,
// both output streams collected, bounded by a time limit.

#include <chrono>
#include <cstdint>
#include <string>

#include "common/result.h"
#include "platform/executable_file.h"
#include "platform/process.h"

namespace tovra::platform {

struct CommandOutput {
  std::string stdout_bytes;  // raw; callers decode where they need text
  std::string stderr_bytes;
  ExitStatus status;
};

// Runs `command` with both output streams piped (whatever the command said
// for them) and read completely by two threads, asking every 40 ms whether it
// has exited. A non-zero exit is not an error here. Errors: the system's text
// for a start failure or a failed exit query, and "command timed out after
// {} ms" (the limit in milliseconds) once the limit has passed: the child's
// whole tree is then ended and its output dropped. Whatever the child left
// running in its group after it exited is ended too, so that the readers see
// the end of their pipes.
Result<CommandOutput> run_hidden_command(ProcessCommand command, std::chrono::nanoseconds limit);
// The same for the file that `verified` holds open.
Result<CommandOutput> run_hidden_command(ProcessCommand command, const ExecutableFile& verified,
                                         std::chrono::nanoseconds limit);

// "command timed out after {} ms", fractions of a millisecond dropped.
std::string command_timed_out_text(std::chrono::nanoseconds limit);

}  // namespace tovra::platform
