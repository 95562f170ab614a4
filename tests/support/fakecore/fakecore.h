#pragma once
// The test double core: one program whose first argument picks a behaviour a
// real core does not show on demand (see fakecore.cpp). The OS parts live in
// fakecore_posix.cpp and fakecore_win.cpp.

#include <cstdint>
#include <string>
#include <vector>

namespace tovra::fakecore {

// The modes; `args` holds the arguments after the program name.
int run(const std::vector<std::string>& args);

// Starts this program again with `args`, sharing this process's standard
// streams, outside any group of ours; the child's process id (a handle
// value on Windows), or -1.
std::int64_t spawn_detached(const std::vector<std::string>& args);
// The open descriptors, in increasing order, as one line ("0 1 2"); empty
// where the OS cannot list them.
std::string list_descriptors();
// Writes all bytes to standard output or error, unbuffered.
void write_out(const std::string& bytes);
void write_err(const std::string& bytes);

}  // namespace tovra::fakecore
