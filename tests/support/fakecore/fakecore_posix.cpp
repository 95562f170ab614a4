/*
 * Implements the operations of fakecore.h with Linux system calls and hands the command line to
 * run. Output goes straight to descriptors 1 and 2, and process facts come from prctl and /proc.
 * Socket descriptors travel as intptr_t: listen_loopback yields one for accept_one, whose result
 * serves read_exact and send_all, and the caller closes both with close_socket.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <sys/prctl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/platform.h"
#include "tests/support/fakecore/fakecore.h"

extern char** environ;

namespace tovra::fakecore {
namespace {

// A write may take only part of the bytes, so done moves on by what was accepted; an error or a
// zero count drops the rest without a report.
void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void write_out(const std::string& bytes) { write_all(1, bytes); }
void write_err(const std::string& bytes) { write_all(2, bytes); }

std::int64_t spawn_detached(const std::vector<std::string>& args) {
  std::string self = platform::current_executable_path().value_or("").string();
  std::vector<std::string> storage = args;
  std::vector<char*> argv{self.data()};
  // argv points into storage, which is complete by now and must not change until the spawn
  // returns.
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

std::string parent_death_signal() {
  int signal = 0;
  if (::prctl(PR_GET_PDEATHSIG, &signal) != 0) return "";
  return std::to_string(signal);
}

std::string list_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return "";
  // opendir itself holds a descriptor, which is left out: entries 10, 2, 0, 3, 1 with own 3 give
  // the line "0 1 2 10".
  const int own = ::dirfd(dir);
  std::vector<int> fds;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  std::string line;
  for (int fd : fds) line += (line.empty() ? "" : " ") + std::to_string(fd);
  return line;
}

std::intptr_t listen_loopback(std::uint16_t port) {
  // Close-on-exec keeps the listener out of children from spawn_detached, which would otherwise
  // hold it open.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::intptr_t accept_one(std::intptr_t listener) { return ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC); }

bool read_exact(std::intptr_t conn, char* buffer, std::size_t n) {
  std::size_t have = 0;
  while (have < n) {
    const ssize_t got = ::recv(static_cast<int>(conn), buffer + have, n - have, 0);
    if (got <= 0) return false;
    have += static_cast<std::size_t>(got);
  }
  return true;
}

void send_all(std::intptr_t conn, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return; without it SIGPIPE would by
    // default end the process.
    const ssize_t n = ::send(static_cast<int>(conn), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void close_socket(std::intptr_t s) { ::close(static_cast<int>(s)); }

}  // namespace tovra::fakecore

int main(int argc, char** argv) {
  return tovra::fakecore::run(std::vector<std::string>(argv + 1, argv + argc));
}
