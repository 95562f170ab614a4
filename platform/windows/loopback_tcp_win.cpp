/*
 * Connects to, and checks ports on, the IPv4 loopback address over Winsock. Sockets are made
 * through tcp_socket(), which starts Winsock first, and stay in a Socket that closes them on
 * failure; a successful connect hands its socket to a LoopbackStream. That stream is blocking, and
 * its send and read loops carry on until the full count is done or a call fails. The port
 * functions bind without listening, or search the system's table of listeners.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <mutex>
#include <vector>
#include <utility>

#include "platform/loopback_tcp.h"
#include "platform/platform.h"

namespace tovra::platform {

namespace {

void start_winsock() {
  static std::once_flag started;
  std::call_once(started, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port and address are stored in network byte order: port 8080, 0x1F90, lies in memory as 1F 90.
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A socket closed on every path out; not inheritable, so no child gets it.
class Socket {
 public:
  explicit Socket(SOCKET s) : s_(s) {}
  Socket(Socket&& other) noexcept : s_(std::exchange(other.s_, INVALID_SOCKET)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  SOCKET get() const { return s_; }
  // Gives up ownership, so the destructor closes nothing and the caller must.
  SOCKET release() { return std::exchange(s_, INVALID_SOCKET); }

 private:
  SOCKET s_;
};

// Call it straight after the failing call, as a later Winsock call can replace the error. In a
// return statement it still runs before the Socket is closed.
std::string wsa_text() { return os_error_text(::WSAGetLastError()); }

Result<Socket> tcp_socket() {
  start_winsock();
  Socket s(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (s.get() == INVALID_SOCKET) return fail(wsa_text());
  return s;
}

Result<Socket> bound_listener(std::uint16_t port) {
  TOVRA_ASSIGN(Socket s, tcp_socket());
  // Without it Windows lets a bind share a port that another program has
  // bound with address reuse, and the check would pass on a used port.
  const BOOL on = TRUE;
  ::setsockopt(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  const sockaddr_in addr = loopback(port);
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail(wsa_text());
  return s;
}

}  // namespace

// Connects in non-blocking mode so that the wait is bounded by the timeout and not by the system's
// own limit.
Result<LoopbackStream> LoopbackStream::connect(std::uint16_t port, std::chrono::milliseconds timeout) {
  TOVRA_ASSIGN(Socket s, tcp_socket());
  u_long nonblocking = 1;
  ::ioctlsocket(s.get(), FIONBIO, &nonblocking);
  const sockaddr_in addr = loopback(port);
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // This code means the attempt is under way; any other is a real failure.
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return fail(wsa_text());
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s.get(), &writable);
    // Winsock reports a failed connect in the exception set, not the writable one. Without it a
    // refused port would only show as a timeout.
    FD_SET(s.get(), &failed);
    timeval tv{};
    tv.tv_sec = static_cast<long>(timeout.count() / 1000);
    // 1500 ms becomes 1 s and 500000 microseconds.
    tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
    const int rc = ::select(0, nullptr, &writable, &failed, &tv);
    if (rc == SOCKET_ERROR) return fail(wsa_text());
    if (rc == 0) return fail(os_error_text(WSAETIMEDOUT));
    // select only tells that the attempt has ended; SO_ERROR tells how, with 0 for connected.
    int error = 0;
    int len = sizeof error;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) != 0) return fail(wsa_text());
    if (error != 0) return fail(os_error_text(error));
  }
  // Back to blocking, because send_all and read_exact treat a would-block result as an error.
  nonblocking = 0;
  ::ioctlsocket(s.get(), FIONBIO, &nonblocking);
  return LoopbackStream(static_cast<std::intptr_t>(s.release()));
}

LoopbackStream::LoopbackStream(LoopbackStream&& other) noexcept : native_(std::exchange(other.native_, -1)) {}
LoopbackStream& LoopbackStream::operator=(LoopbackStream&& other) noexcept {
  if (this != &other) {
    // The stream's present socket is closed before its value is overwritten, or it would leak.
    close();
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}
LoopbackStream::~LoopbackStream() { close(); }

void LoopbackStream::close() {
  if (native_ != -1) ::closesocket(static_cast<SOCKET>(native_));
  // Marks the stream as empty, so closing twice, or closing and then destroying, is harmless.
  native_ = -1;
}

void LoopbackStream::set_io_timeouts(std::chrono::milliseconds limit) {
  // Windows takes these limits as a DWORD of milliseconds, not a timeval, and 0 means waiting
  // without limit. The limit holds for one send or recv call, not for a whole transfer.
  const DWORD ms = static_cast<DWORD>(limit.count());
  const SOCKET s = static_cast<SOCKET>(native_);
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

Status LoopbackStream::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = ::send(static_cast<SOCKET>(native_), bytes.data(), static_cast<int>(bytes.size()), 0);
    if (n == SOCKET_ERROR) return fail(wsa_text());
    // send may take only part of the bytes, so the rest goes round again.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> LoopbackStream::read_exact(std::size_t count) {
  std::string out(count, '\0');
  std::size_t have = 0;
  while (have < count) {
    const int n = ::recv(static_cast<SOCKET>(native_), out.data() + have, static_cast<int>(count - have), 0);
    if (n == SOCKET_ERROR) return fail(wsa_text());
    // A result of 0 means the peer closed its side. Bytes received so far are dropped with the
    // error.
    if (n == 0) return fail(std::string(kLoopbackClosedEarly));
    have += static_cast<std::size_t>(n);
  }
  return out;
}

// The socket closes on return, so success says the port could be bound at that moment and leaves
// it unreserved.
Status try_bind_loopback_port(std::uint16_t port) {
  TOVRA_ASSIGN(Socket s, bound_listener(port));
  return {};
}

Result<std::uint16_t> pick_free_loopback_port() {
  // Binding port 0 makes the system choose a free port, which getsockname then reports.
  TOVRA_ASSIGN(Socket s, bound_listener(0));
  sockaddr_in addr{};
  int len = sizeof addr;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(wsa_text());
  return ntohs(addr.sin_port);
}

Result<bool> loopback_listener_belongs_to(std::int64_t pid, std::uint16_t port) {
  std::vector<unsigned char> buffer(16 * 1024);
  for (int attempt = 0;; ++attempt) {
    ULONG size = static_cast<ULONG>(buffer.size());
    const DWORD rc = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (rc == NO_ERROR) break;
    if (rc != ERROR_INSUFFICIENT_BUFFER || attempt == 4) return fail(os_error_text(static_cast<int>(rc)));
    // size now holds the bytes needed. The extra 1024 leaves room for listeners that appear before
    // the next call, and after five attempts the error is returned.
    buffer.resize(size + 1024);
  }
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  const u_short wanted = ::htons(port);
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    // Only the low 16 bits hold the port, in network order; the upper bits may hold anything, so
    // they are cut off before comparing.
    if (static_cast<u_short>(row.dwLocalPort) != wanted) continue;
    if (row.dwLocalAddr != ::htonl(INADDR_LOOPBACK) && row.dwLocalAddr != ::htonl(INADDR_ANY)) continue;
    if (static_cast<std::int64_t>(row.dwOwningPid) == pid) return true;
    // Owner 0 (the idle process, which owns no socket) is Wine's "unknown":
    // nothing to tell the listener apart by, so it is not refused.
    if (row.dwOwningPid == 0) return true;
  }
  return false;
}

}  // namespace tovra::platform
