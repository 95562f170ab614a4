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
// The signal this process gets when its parent dies (0: none; "" where the
// system has no such thing).
std::string parent_death_signal();
// Writes all bytes to standard output or error, unbuffered.
void write_out(const std::string& bytes);
void write_err(const std::string& bytes);

// TCP on 127.0.0.1, blocking: a listener at `port` (-1 on failure), one
// accepted connection (-1 on failure), exactly `n` bytes read (false at the
// end or on an error), all bytes sent, a close.
std::intptr_t listen_loopback(std::uint16_t port);
std::intptr_t accept_one(std::intptr_t listener);
bool read_exact(std::intptr_t conn, char* buffer, std::size_t n);
void send_all(std::intptr_t conn, const std::string& bytes);
void close_socket(std::intptr_t s);

}  // namespace tovra::fakecore
