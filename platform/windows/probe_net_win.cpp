// The probes' network calls on Windows: the adapter list from
// GetAdaptersAddresses, Winsock UDP and TCP sockets (overlapped, not
// inheritable), and the echo through the ICMP helper functions.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// After windows.h, which they depend on.
#include <iphlpapi.h>
#include <icmpapi.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/messages.h"
#include "platform/platform.h"
#include "platform/probe_net.h"
#include "platform/windows/wide.h"

// In iphlpapi since Windows Vista; MinGW's icmpapi.h leaves it out.
extern "C" DWORD WINAPI IcmpSendEcho2Ex(HANDLE IcmpHandle, HANDLE Event, PVOID ApcRoutine, PVOID ApcContext,
                                        IPAddr SourceAddress, IPAddr DestinationAddress, LPVOID RequestData,
                                        WORD RequestSize, PIP_OPTION_INFORMATION RequestOptions, LPVOID ReplyBuffer,
                                        DWORD ReplySize, DWORD Timeout);

namespace tovra::platform {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Runs WSAStartup once per process, whichever thread opens the first socket. Later callers wait
// for that first call to finish and then pass straight through.
void start_winsock() {
  static std::once_flag started;
  std::call_once(started, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

std::string wsa_text(int code) { return os_error_text(code); }
// Reads the calling thread's last Winsock error, so it must run before another Winsock call can
// replace it. In "return fail(wsa_text())" the text is built before the local Socket's destructor
// calls closesocket.
std::string wsa_text() { return wsa_text(::WSAGetLastError()); }

// Sole owner of a socket handle, so each early return below closes it. INVALID_SOCKET is the empty
// state, left behind by a move or by release().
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
  SOCKET release() { return std::exchange(s_, INVALID_SOCKET); }
  bool valid() const { return s_ != INVALID_SOCKET; }

 private:
  SOCKET s_;
};

// Winsock must be started first, or WSASocketW fails. A failure comes back as an invalid Socket,
// with the reason still in WSAGetLastError. Being non-inheritable keeps a child process from
// holding the socket open.
Socket open_socket(int family, int type, int protocol) {
  start_winsock();
  return Socket(::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}

// The address bytes are already in network order and are copied as they stand; only the port is
// swapped.
sockaddr_in v4_address(const net::IpAddress& a, std::uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  std::memcpy(&out.sin_addr, a.bytes.data(), 4);
  return out;
}

// Returns the length that bind and connect must be given: 16 for IPv4, 28 for IPv6. Clearing the
// storage first lets a caller reuse it for a second address without leftovers from the first.
int fill(sockaddr_storage& storage, const net::IpAddress& a, std::uint16_t port) {
  storage = {};
  if (a.is_v4()) {
    const sockaddr_in in = v4_address(a, port);
    std::memcpy(&storage, &in, sizeof in);
    return sizeof in;
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  std::memcpy(&in6.sin6_addr, a.bytes.data(), 16);
  std::memcpy(&storage, &in6, sizeof in6);
  return sizeof in6;
}

// A null pointer or another family gives nullopt, which lets list_adapters walk mixed IPv4 and
// IPv6 lists and keep the IPv4 entries.
std::optional<net::IpAddress> v4_of(const SOCKET_ADDRESS& address) {
  if (address.lpSockaddr == nullptr || address.lpSockaddr->sa_family != AF_INET) return std::nullopt;
  const auto* in = reinterpret_cast<const sockaddr_in*>(address.lpSockaddr);
  return net::IpAddress::v4(ntohl(in->sin_addr.s_addr));
}

// Loopback and tunnel interfaces, among others, fall to the default.
AdapterKind kind_of(IFTYPE type) {
  switch (type) {
    case 6: return AdapterKind::ethernet;   // IF_TYPE_ETHERNET_CSMACD
    case 71: return AdapterKind::wireless;  // IF_TYPE_IEEE80211
    case 243:                               // IF_TYPE_WWANPP
    case 244: return AdapterKind::mobile_broadband;  // IF_TYPE_WWANPP2
    default: return AdapterKind::other;
  }
}

}  // namespace

Result<std::vector<AdapterRecord>> list_adapters() {
  // Skip anycast and multicast, include gateways.
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_INCLUDE_GATEWAYS;
  // Only a first guess: on overflow the call writes the size it needs here, and the next pass
  // allocates that much.
  ULONG size = 16384;
  std::vector<unsigned char> buffer;
  ULONG code = ERROR_BUFFER_OVERFLOW;
  // The needed size can grow between two calls when adapters appear, hence several tries. Starting
  // from the overflow code lets the first pass run; an overflow on the fourth is reported as the
  // error.
  for (int call = 0; call < 4 && code == ERROR_BUFFER_OVERFLOW; ++call) {
    buffer.assign(size, 0);
    code = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (code != NO_ERROR) return fail(msg::adapters_failed(os_error_text(static_cast<int>(code))));
  std::vector<AdapterRecord> out;
  // The records and the addresses they point to all lie inside the buffer, so everything kept is
  // copied out while it lives.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    AdapterRecord record;
    record.name = a->FriendlyName != nullptr ? win::to_utf8(a->FriendlyName) : std::string();
    record.up = a->OperStatus == IfOperStatusUp;
    record.kind = kind_of(a->IfType);
    record.ipv4_metric = a->Ipv4Metric;
    for (auto* g = a->FirstGatewayAddress; g != nullptr; g = g->Next) {
      if (v4_of(g->Address)) record.has_ipv4_gateway = true;
    }
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (auto v4 = v4_of(u->Address)) record.ipv4_unicast.push_back(*v4);
    }
    for (auto* d = a->FirstDnsServerAddress; d != nullptr; d = d->Next) {
      if (auto v4 = v4_of(d->Address)) record.ipv4_dns.push_back(*v4);
    }
    out.push_back(std::move(record));
  }
  return out;
}

// Port 0 lets the system pick a free local port. The device name is not used here; the source
// address alone says where to send from.
Result<UdpSocket> UdpSocket::bind(const net::IpAddress& local, std::string_view /*device*/) {
  if (!local.is_v4()) return fail(std::string(msg::kProbeSourceNotIpv4));
  Socket s = open_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (!s.valid()) return fail(wsa_text());
  const sockaddr_in addr = v4_address(local, 0);
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail(wsa_text());
  // Ownership passes to the UdpSocket, whose empty value is -1; without release() the local Socket
  // would close the handle on return.
  return UdpSocket(static_cast<std::intptr_t>(s.release()));
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : native_(std::exchange(other.native_, -1)) {}
UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    close();
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}
UdpSocket::~UdpSocket() { close(); }
// Resetting to -1 as the handle is taken makes a second close, or the destructor after a close, do
// nothing.
void UdpSocket::close() {
  if (native_ != -1) ::closesocket(static_cast<SOCKET>(std::exchange(native_, -1)));
}

// For UDP this sends nothing. It fixes the peer, so send needs no address and receive sees only
// that peer's datagrams.
Status UdpSocket::connect(const net::IpAddress& remote, std::uint16_t port) {
  const sockaddr_in addr = v4_address(remote, port);
  if (::connect(static_cast<SOCKET>(native_), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(wsa_text());
  }
  return ok();
}

Status UdpSocket::send(std::string_view datagram) {
  if (::send(static_cast<SOCKET>(native_), datagram.data(), static_cast<int>(datagram.size()), 0) == SOCKET_ERROR) {
    return fail(wsa_text());
  }
  return ok();
}

// Gives a datagram, nullopt when the limit passes, or an error. The deadline is fixed once, so
// skipped oversized datagrams do not extend the wait.
Result<std::optional<std::string>> UdpSocket::receive(std::size_t max_size, milliseconds limit) {
  const SOCKET s = static_cast<SOCKET>(native_);
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    // A receive timeout of 0 means wait forever to Winsock, so it must not reach setsockopt. The
    // cast truncates: 0.6 ms left counts as 0 and ends the wait.
    if (left.count() <= 0) return std::optional<std::string>();
    const DWORD timeout = static_cast<DWORD>(left.count());
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    std::string buffer(max_size, '\0');
    const int got = ::recv(s, buffer.data(), static_cast<int>(buffer.size()), 0);
    if (got == SOCKET_ERROR) {
      const int code = ::WSAGetLastError();
      if (code == WSAETIMEDOUT) return std::optional<std::string>();
      // A datagram larger than the buffer is one we would not read anyway;
      // an ICMP port-unreachable reported as a reset ends this server's try.
      if (code == WSAEMSGSIZE) continue;
      return fail(wsa_text(code));
    }
    // An empty datagram gives an empty string, which is distinct from the nullopt of a timeout.
    buffer.resize(static_cast<std::size_t>(got));
    return std::optional<std::string>(std::move(buffer));
  }
}

// Tests whether a TCP connection can be made within the limit; the socket is closed on return. The
// failure's flag is true when a local step went wrong and false when the connection attempt itself
// failed or timed out.
std::expected<void, ProbeConnectFailure> probe_tcp_connect(const net::IpAddress& remote, std::uint16_t port,
                                                           const std::optional<net::IpAddress>& source,
                                                           milliseconds limit, std::string_view /*device*/) {
  const auto setup = [](int code) { return std::unexpected(ProbeConnectFailure{true, wsa_text(code)}); };
  const auto connect_failed = [](std::string text) {
    return std::unexpected(ProbeConnectFailure{false, std::move(text)});
  };
  if (source && source->family != remote.family) return setup(WSAEAFNOSUPPORT);
  Socket s = open_socket(remote.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM, IPPROTO_TCP);
  if (!s.valid()) return setup(::WSAGetLastError());
  sockaddr_storage storage{};
  if (source) {
    const int length = fill(storage, *source, 0);
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) return setup(::WSAGetLastError());
  }
  // A blocking connect would wait for the system's own timeout; non-blocking, it returns at once
  // and select applies the limit.
  u_long nonblocking = 1;
  if (::ioctlsocket(s.get(), FIONBIO, &nonblocking) != 0) return setup(::WSAGetLastError());
  const int length = fill(storage, remote, port);
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    const int code = ::WSAGetLastError();
    // WSAEWOULDBLOCK means the attempt is under way; another code is an immediate failure.
    if (code != WSAEWOULDBLOCK) return connect_failed(msg::probe_connect_failed(wsa_text(code)));
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s.get(), &writable);
    // Winsock reports a failed connect in the except set, not the writable one. Without this a
    // refused connection would look like a timeout.
    FD_SET(s.get(), &failed);
    // 2500 ms becomes 2 s and 500000 µs.
    timeval tv{static_cast<long>(limit.count() / 1000), static_cast<long>((limit.count() % 1000) * 1000)};
    const int rc = ::select(0, nullptr, &writable, &failed, &tv);
    if (rc == SOCKET_ERROR) return setup(::WSAGetLastError());
    if (rc == 0) return connect_failed(std::string(msg::kProbeConnectTimedOut));
    // select only tells that the attempt has ended; SO_ERROR tells how, with 0 for connected.
    int error = 0;
    int len = sizeof error;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) != 0) {
      return setup(::WSAGetLastError());
    }
    if (error != 0) return connect_failed(msg::probe_connect_failed(wsa_text(error)));
  }
  return {};
}

Result<std::uint32_t> icmp_echo(const net::IpAddress& destination, const net::IpAddress& source, milliseconds limit,
                                std::string_view /*device*/) {
  if (!destination.is_v4() || !source.is_v4()) return fail(std::string(msg::kEchoIpv4Only));
  const HANDLE icmp = ::IcmpCreateFile();
  if (icmp == INVALID_HANDLE_VALUE) return fail(os_error_text(static_cast<int>(::GetLastError())));
  char request[32];
  std::memset(request, 'p', sizeof request);
  // The reply buffer holds one reply, its data and room for an error.
  unsigned char reply[sizeof(ICMP_ECHO_REPLY) + sizeof request + 8 + 80];
  IPAddr from = 0, to = 0;
  std::memcpy(&from, source.bytes.data(), 4);
  std::memcpy(&to, destination.bytes.data(), 4);
  // With no event and no APC routine the call blocks until a reply or the timeout.
  const DWORD replies = ::IcmpSendEcho2Ex(icmp, nullptr, nullptr, nullptr, from, to, request, sizeof request, nullptr,
                                          reply, sizeof reply, static_cast<DWORD>(limit.count()));
  // Taken before IcmpCloseHandle, which could replace it.
  const DWORD error = ::GetLastError();
  ::IcmpCloseHandle(icmp);
  if (replies == 0) return fail(os_error_text(static_cast<int>(error)));
  const auto* first = reinterpret_cast<const ICMP_ECHO_REPLY*>(reply);
  // A reply can itself carry a failure, such as a router's expired TTL, so a nonzero count is not
  // yet success.
  if (first->Status != 0) return fail(msg::echo_status(first->Status));
  // Whole milliseconds: an echo faster than 1 ms gives 0.
  return static_cast<std::uint32_t>(first->RoundTripTime);
}

}  // namespace tovra::platform
