#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/loopback_tcp.h"
#include "platform/platform.h"
#include "platform/posix/unique_fd.h"

namespace tovra::platform {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

Result<UniqueFd> tcp_socket() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(os_error_text(errno));
  return fd;
}

// Binds but does not listen, so nobody can connect meanwhile. SO_REUSEADDR keeps old connections
// in TIME_WAIT from blocking the port, while one with a live listener still fails on Linux. Port 0
// lets the kernel choose.
Result<UniqueFd> bound_listener(std::uint16_t port) {
  TOVRA_ASSIGN(UniqueFd fd, tcp_socket());
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in addr = loopback(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail(os_error_text(errno));
  return fd;
}

}  // namespace

Result<LoopbackStream> LoopbackStream::connect(std::uint16_t port, std::chrono::milliseconds timeout) {
  TOVRA_ASSIGN(UniqueFd fd, tcp_socket());
  const int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  const sockaddr_in addr = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // EINPROGRESS means the handshake goes on in the background; any other error is final.
    if (errno != EINPROGRESS) return fail(os_error_text(errno));
    // Fixed once, so signals cannot stretch the wait: with a 500 ms timeout, an interruption after
    // 200 ms leaves 300 ms for the next poll.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Also keeps a negative value from poll, which would take it as no time limit.
      if (left.count() <= 0) return fail(os_error_text(ETIMEDOUT));
      pollfd p{fd.get(), POLLOUT, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return fail(os_error_text(errno));
      if (rc == 0) return fail(os_error_text(ETIMEDOUT));
      break;
    }
    int error = 0;
    socklen_t len = sizeof error;
    // poll reports a failed connect as ready too; only SO_ERROR tells a connection from, say, a
    // refusal.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return fail(os_error_text(errno));
    if (error != 0) return fail(os_error_text(error));
  }
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  // release() passes ownership on, so fd no longer closes the descriptor when it goes out of
  // scope.
  return LoopbackStream(fd.release());
}

LoopbackStream::LoopbackStream(LoopbackStream&& other) noexcept : native_(std::exchange(other.native_, -1)) {}
LoopbackStream& LoopbackStream::operator=(LoopbackStream&& other) noexcept {
  // Without this check a self-move would close the stream's own descriptor.
  if (this != &other) {
    close();
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}
LoopbackStream::~LoopbackStream() { close(); }

void LoopbackStream::close() {
  if (native_ >= 0) ::close(static_cast<int>(native_));
  native_ = -1;
}

void LoopbackStream::set_io_timeouts(std::chrono::milliseconds limit) {
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 us. A limit of 0 means no timeout to the kernel.
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(static_cast<int>(native_), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(static_cast<int>(native_), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// On an error part of the bytes may already have been sent, and the caller is not told how many.
Status LoopbackStream::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL a connection closed by the peer gives EPIPE instead of a SIGPIPE, which by
    // default ends the process.
    const ssize_t n = ::send(static_cast<int>(native_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Returns exactly count bytes or an error; bytes read before a failure are dropped. A count of 0
// returns at once without touching the socket.
Result<std::string> LoopbackStream::read_exact(std::size_t count) {
  std::string out(count, '\0');
  std::size_t have = 0;
  while (have < count) {
    const ssize_t n = ::recv(static_cast<int>(native_), out.data() + have, count - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) return fail(std::string(kLoopbackClosedEarly));
    have += static_cast<std::size_t>(n);
  }
  return out;
}

Status try_bind_loopback_port(std::uint16_t port) {
  TOVRA_ASSIGN(UniqueFd fd, bound_listener(port));
  return {};
}

Result<std::uint16_t> pick_free_loopback_port() {
  TOVRA_ASSIGN(UniqueFd fd, bound_listener(0));
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(os_error_text(errno));
  return ntohs(addr.sin_port);
}

// Works in two steps: collects the inodes of the port's listening sockets, then looks for one of
// them among the process's open descriptors, whose links read "socket:[inode]".
Result<bool> loopback_listener_belongs_to(std::int64_t pid, std::uint16_t port) {
  // /proc/net/tcp{,6}: "sl local_address rem_address st ... inode"; the
  // address in hex, the port after ':' in hex, LISTEN is state 0A.
  std::vector<std::string> inodes;
  // Port 8080 gives ":1F90"; the zero padding keeps the suffix at five characters, which the cut
  // of the address below relies on.
  char wanted_port[8];
  std::snprintf(wanted_port, sizeof wanted_port, ":%04X", static_cast<unsigned>(port));
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = read_file(table);
    if (!text) continue;
    std::istringstream lines(*text);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state != "0A" || !local.ends_with(wanted_port)) continue;
      const std::string address = local.substr(0, local.size() - 5);
      const bool loopback_or_any = address == "0100007F" || address == "00000000" ||
                                   address == "00000000000000000000000000000000" ||
                                   address == "0000000000000000FFFF00000100007F";
      if (loopback_or_any && inode != "0") inodes.push_back("socket:[" + inode + "]");
    }
  }
  // Without a listener the answer is false before pid is looked at, even if no such process
  // exists.
  if (inodes.empty()) return false;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fd_dir.c_str());
  // A process that is gone, or whose descriptors may not be read, gives an error rather than
  // false.
  if (dir == nullptr) return fail(os_error_text(errno));
  bool owned = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target - 1);
    // A descriptor can close between the listing and this read; it is skipped.
    if (n <= 0) continue;
    const std::string link(target, static_cast<std::size_t>(n));
    if (std::find(inodes.begin(), inodes.end(), link) != inodes.end()) {
      owned = true;
      break;
    }
  }
  ::closedir(dir);
  return owned;
}

}  // namespace tovra::platform
