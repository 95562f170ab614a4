/*
 * Lists the network adapters with their IPv4 facts and probes a remote host by UDP, TCP connect
 * and ICMP echo. The list is merged by interface name from getifaddrs, the kernel's route table
 * and /sys/class/net, with the servers of resolv.conf added. A probe socket is tied to its device
 * first and bound to its source address next, so both are in force before the kernel picks a route
 * to the remote. The waits count down to a steady-clock deadline, which keeps signals and false
 * wake-ups from stretching the caller's limit.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include "platform/messages.h"
#include "platform/platform.h"
#include "platform/posix/unique_fd.h"
#include "platform/probe_net.h"

namespace tovra::platform {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The address bytes are copied as they stand, already in network order; only the port is swapped.
// The family is not looked at, so callers have to pass an IPv4 address.
sockaddr_in v4_socket_address(const net::IpAddress& address, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  std::memcpy(&addr.sin_addr, address.bytes.data(), 4);
  return addr;
}

net::IpAddress from_in_addr(const in_addr& in) { return net::IpAddress::v4(ntohl(in.s_addr)); }

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

AdapterKind link_kind(const std::string& name) {
  const std::string base = "/sys/class/net/" + name;
  // A TUN/TAP link is a tunnel's (ours while TUN mode runs), never the way out.
  if (exists(base + "/tun_flags")) return AdapterKind::other;
  // Wireless links commonly report Ethernet's type 1 as well, so these folders have to be looked
  // at before the type.
  if (exists(base + "/wireless") || exists(base + "/phy80211")) return AdapterKind::wireless;
  std::ifstream type_file(base + "/type");
  // Stays 0 when the type file cannot be read; unless the name says wwan, the link then ends as
  // other.
  int type = 0;
  type_file >> type;
  // The name comes before the Ethernet test because a modem's link can report type 1 too.
  if (name.starts_with("wwan") || type == 519) return AdapterKind::mobile_broadband;  // ARPHRD_RAWIP
  // An Ethernet-type link, with a device behind it or not: containers and
  // many desktops reach the network through a veth, bridge, bond or VLAN
  // link, which has none. Loopback (772) and tunnels (65534) are other.
  if (type == 1) return AdapterKind::ethernet;  // ARPHRD_ETHER
  return AdapterKind::other;
}

// Ties `fd` to the interface `device` (none when empty). Tried before the
// address bind: sing-box's auto_route rules send a socket bound only to the
// adapter's address into the tunnel all the same (its table holds /1 routes
// that `suppress_prefixlength 0` leaves in force, and its rules honour no
// mark outside auto_redirect), while the lookup for a socket tied to a device
// skips every route whose next hop is not on that device, the tunnel's
// included. Kernels before 5.7 refuse this to a process without CAP_NET_RAW;
// the address bind then stands alone, as before.
int bind_to_device(int fd, std::string_view device) {
  if (device.empty()) return 0;
  // IFNAMSIZ counts the closing NUL: at 16, the longest name has 15 characters, and a longer one
  // cannot belong to a link.
  if (device.size() >= IFNAMSIZ) return ENODEV;
  const std::string name(device);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size() + 1)) == 0) {
    return 0;
  }
  // The result is the error code itself, so callers report it and not errno. With EPERM turned
  // into 0, they cannot tell a tied socket from an untied one.
  return errno == EPERM ? 0 : errno;
}

// The interfaces with an IPv4 default route via a gateway, with its metric.
std::map<std::string, std::uint32_t> default_gateways() {
  std::map<std::string, std::uint32_t> found;
  // The calling thread's namespace, as getifaddrs' netlink socket sees it.
  std::ifstream routes("/proc/thread-self/net/route");
  std::string line;
  std::getline(routes, line);  // the column titles
  while (std::getline(routes, line)) {
    std::istringstream in(line);
    std::string iface, dest, gateway, mask;
    unsigned flags = 0, refcnt = 0, use = 0, metric = 0;
    in >> iface >> dest >> gateway >> std::hex >> flags >> std::dec >> refcnt >> use >> metric >> mask;
    // Both columns are hex, so eight zeros each mean a default route; the mask test drops a /1
    // route, whose destination may be zero as well. Flags 0003 pass the gateway bit (3 & 2 = 2),
    // 0001 does not. A line with too few columns fails the stream and is skipped.
    if (!in || dest != "00000000" || mask != "00000000" || (flags & 0x2u) == 0) continue;  // RTF_GATEWAY
    const auto it = found.find(iface);
    // An interface may have several default routes; the lowest metric is the one the kernel
    // prefers. Metrics 600 and 100 leave 100, in whichever order they come.
    if (it == found.end() || metric < it->second) found[iface] = metric;
  }
  return found;
}

std::vector<net::IpAddress> resolver_name_servers() {
  std::vector<net::IpAddress> servers;
  std::ifstream conf("/etc/resolv.conf");
  std::string line;
  while (std::getline(conf, line)) {
    std::istringstream in(line);
    std::string key, value;
    in >> key >> value;
    if (key != "nameserver") continue;
    // Servers that do not parse as IPv4 are passed over, and a file that cannot be read gives an
    // empty list, not an error.
    if (auto address = net::parse_ipv4(value)) servers.push_back(*address);
  }
  return servers;
}

std::string errno_text(int code) { return os_error_text(code); }

}  // namespace

// getifaddrs returns an entry for each address, so one interface may turn up several times; the
// first loop merges the entries by name, and the second adds what is known per interface. Only a
// failing getifaddrs is an error: without routes or name servers, those fields just stay unfilled.
Result<std::vector<AdapterRecord>> list_adapters() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail(errno_text(errno));
  std::vector<AdapterRecord> adapters;
  const auto gateways = default_gateways();
  const std::vector<net::IpAddress> dns = resolver_name_servers();
  // The reference holds only until the next call, since push_back may move the records.
  auto record_of = [&adapters](const std::string& name) -> AdapterRecord& {
    for (AdapterRecord& a : adapters) {
      if (a.name == name) return a;
    }
    AdapterRecord added;
    added.name = name;
    adapters.push_back(std::move(added));
    return adapters.back();
  };
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    AdapterRecord& record = record_of(it->ifa_name);
    // The flags belong to the link, not the address, so repeated entries may overwrite this.
    // Loopback counts as not up, whatever its flags say.
    record.up = (it->ifa_flags & IFF_UP) != 0 && (it->ifa_flags & IFF_RUNNING) != 0 &&
                (it->ifa_flags & IFF_LOOPBACK) == 0;
    // An entry may come without an address; its link is recorded all the same.
    if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET) {
      record.ipv4_unicast.push_back(from_in_addr(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr));
    }
  }
  ::freeifaddrs(list);
  for (AdapterRecord& record : adapters) {
    record.kind = link_kind(record.name);
    if (const auto gw = gateways.find(record.name); gw != gateways.end()) {
      record.has_ipv4_gateway = true;
      record.ipv4_metric = gw->second;
    }
    // resolv.conf does not tie servers to links, so each adapter gets the same list.
    record.ipv4_dns = dns;
  }
  return adapters;
}

Result<UdpSocket> UdpSocket::bind(const net::IpAddress& local, std::string_view device) {
  if (!local.is_v4()) return fail(std::string(msg::kProbeSourceNotIpv4));
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(errno_text(errno));
  if (const int refused = bind_to_device(fd.get(), device); refused != 0) return fail(errno_text(refused));
  // Port 0 lets the kernel choose a free one.
  const sockaddr_in addr = v4_socket_address(local, 0);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail(errno_text(errno));
  return UdpSocket(fd.release());
}

// The source is left with -1, which close() ignores, so one object closes the descriptor.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept : native_(std::exchange(other.native_, -1)) {}
UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    close();
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}
UdpSocket::~UdpSocket() { close(); }
// native_ is set to -1 as the number is taken out, so a second call does nothing.
void UdpSocket::close() {
  if (native_ >= 0) ::close(static_cast<int>(std::exchange(native_, -1)));
}

// Sends nothing for UDP: it sets the peer for send() and has the kernel pass on datagrams from
// that address and port only. A refusal by the remote can then show up as an error of a later send
// or receive.
Status UdpSocket::connect(const net::IpAddress& remote, std::uint16_t port) {
  const sockaddr_in addr = v4_socket_address(remote, port);
  if (::connect(static_cast<int>(native_), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(errno_text(errno));
  }
  return ok();
}

Status UdpSocket::send(std::string_view datagram) {
  // A datagram goes out whole or not at all, so there is no loop for a remainder.
  const ssize_t sent = ::send(static_cast<int>(native_), datagram.data(), datagram.size(), MSG_NOSIGNAL);
  if (sent < 0) return fail(errno_text(errno));
  return ok();
}

// An empty optional means the time ran out; an empty string inside it is a real datagram of length
// zero. A limit of zero or less returns without looking at the socket.
Result<std::optional<std::string>> UdpSocket::receive(std::size_t max_size, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // The cast cuts to whole milliseconds, so 0.9 ms left counts as 0 and ends the wait. This also
    // keeps negative numbers from poll, which would wait without end.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::optional<std::string>();
    pollfd p{static_cast<int>(native_), POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return fail(errno_text(errno));
    if (rc == 0) return std::optional<std::string>();
    std::string buffer(max_size, '\0');
    const ssize_t got = ::recv(static_cast<int>(native_), buffer.data(), buffer.size(), MSG_DONTWAIT);
    // poll can announce a datagram that is then dropped, for a bad checksum say. MSG_DONTWAIT
    // makes that EAGAIN instead of a blocked call, and the wait goes on with the time left.
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got < 0) return fail(errno_text(errno));
    // At most max_size bytes arrive; the rest of a longer datagram is lost.
    buffer.resize(static_cast<std::size_t>(got));
    return std::optional<std::string>(std::move(buffer));
  }
}

// The flag in the failure is true when the local side could not set up or run the probe, and false
// when the connection attempt itself failed or timed out. On success the socket is closed on
// return, so the connection serves as proof only. `device` has an effect only together with
// `source`.
std::expected<void, ProbeConnectFailure> probe_tcp_connect(const net::IpAddress& remote, std::uint16_t port,
                                                           const std::optional<net::IpAddress>& source,
                                                           milliseconds limit, std::string_view device) {
  const auto setup = [](int code) { return std::unexpected(ProbeConnectFailure{true, errno_text(code)}); };
  const auto connect_failed = [](std::string text) { return std::unexpected(ProbeConnectFailure{false, std::move(text)}); };
  if (source && source->family != remote.family) return setup(EAFNOSUPPORT);
  const int family = remote.is_v4() ? AF_INET : AF_INET6;
  // Non-blocking, so that connect returns at once and `limit` decides how long to wait, not the
  // kernel's own retries.
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return setup(errno);
  sockaddr_storage storage{};
  socklen_t length = 0;
  // Serves the source first and the remote afterwards, hence the clearing. `length` has to follow
  // the family, as bind and connect are given it with the storage.
  const auto fill = [&storage, &length](const net::IpAddress& a, std::uint16_t p) {
    storage = {};
    if (a.is_v4()) {
      const sockaddr_in in = v4_socket_address(a, p);
      std::memcpy(&storage, &in, sizeof in);
      length = sizeof in;
    } else {
      sockaddr_in6 in6{};
      in6.sin6_family = AF_INET6;
      in6.sin6_port = htons(p);
      std::memcpy(&in6.sin6_addr, a.bytes.data(), 16);
      std::memcpy(&storage, &in6, sizeof in6);
      length = sizeof in6;
    }
  };
  if (source) {
    if (const int refused = bind_to_device(fd.get(), device); refused != 0) return setup(refused);
    fill(*source, 0);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) return setup(errno);
  }
  fill(remote, port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    // EINPROGRESS is the normal course here; anything else, such as no route to the remote, is
    // already the outcome. A connect that succeeds at once skips the wait altogether.
    if (errno != EINPROGRESS) return connect_failed(msg::probe_connect_failed(errno_text(errno)));
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return connect_failed(std::string(msg::kProbeConnectTimedOut));
      pollfd p{fd.get(), POLLOUT, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return setup(errno);
      if (rc == 0) return connect_failed(std::string(msg::kProbeConnectTimedOut));
      break;
    }
    // Being writable only says that the attempt is over, as a refused connection wakes poll too.
    // SO_ERROR holds how it ended, with 0 for connected.
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return setup(errno);
    if (error != 0) return connect_failed(msg::probe_connect_failed(errno_text(error)));
  }
  return {};
}

namespace {

// The ones' complement sum over big-endian 16-bit words, with carries folded back in. The words
// 0800 and FFFF add up to 107FF, fold to 07FF + 1 = 0800, and give F7FF.
std::uint16_t icmp_checksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += static_cast<std::uint32_t>((data[i] << 8) | data[i + 1]);
  // An odd last byte counts as the high half of a word padded with zero.
  if (size % 2 == 1) sum += static_cast<std::uint32_t>(data[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xFFFFu);
}

}  // namespace

Result<std::uint32_t> icmp_echo(const net::IpAddress& destination, const net::IpAddress& source, milliseconds limit,
                                std::string_view device) {
  if (!destination.is_v4() || !source.is_v4()) return fail(std::string(msg::kEchoIpv4Only));
  // Unprivileged echo sockets exist where ping_group_range allows the user;
  // a raw socket needs CAP_NET_RAW.
  bool raw = false;
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (!fd.valid()) {
    raw = true;
    fd = UniqueFd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (!fd.valid()) return fail(errno_text(errno));
  }
  if (const int refused = bind_to_device(fd.get(), device); refused != 0) return fail(errno_text(refused));
  // An unspecified source leaves the choice of address to the kernel.
  if (!net::is_unspecified(source)) {
    const sockaddr_in from = v4_socket_address(source, 0);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) return fail(errno_text(errno));
  }
  // The process id alone would be the same for probes in several threads; the stack address helps
  // to tell them apart. Only the low 16 bits fit the field.
  const std::uint16_t id = static_cast<std::uint16_t>(::getpid() ^ reinterpret_cast<std::uintptr_t>(&fd));
  const std::uint16_t sequence = static_cast<std::uint16_t>(Clock::now().time_since_epoch().count());
  std::uint8_t packet[8 + 32];
  std::memset(packet, 'p', sizeof packet);
  packet[0] = 8;  // echo request
  packet[1] = 0;
  // The checksum covers its own field, which has to be zero while the sum is taken.
  packet[2] = packet[3] = 0;
  packet[4] = static_cast<std::uint8_t>(id >> 8);
  packet[5] = static_cast<std::uint8_t>(id);
  packet[6] = static_cast<std::uint8_t>(sequence >> 8);
  packet[7] = static_cast<std::uint8_t>(sequence);
  const std::uint16_t sum = icmp_checksum(packet, sizeof packet);
  packet[2] = static_cast<std::uint8_t>(sum >> 8);
  packet[3] = static_cast<std::uint8_t>(sum);
  const sockaddr_in to = v4_socket_address(destination, 0);
  const auto started = Clock::now();
  if (::sendto(fd.get(), packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
    return fail(errno_text(errno));
  }
  // Counted from before the send, so the time spent sending is part of the limit.
  const auto deadline = started + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail(std::string(msg::kNoEchoReply));
    pollfd p{fd.get(), POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return fail(errno_text(errno));
    if (rc == 0) return fail(std::string(msg::kNoEchoReply));
    std::uint8_t reply[1500];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t got =
        ::recvfrom(fd.get(), reply, sizeof reply, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got < 0) return fail(errno_text(errno));
    std::size_t offset = 0;
    if (raw) {
      // A raw socket hands over the IP header too, and every ICMP message.
      if (got < 20) continue;
      // The low four bits give the header length in 32-bit words: 0x45 means 5 * 4 = 20 bytes, and
      // options make it longer.
      offset = static_cast<std::size_t>(reply[0] & 0x0F) * 4;
    }
    // The eight bytes of the ICMP header are read below, so a raw packet with a 20-byte IP header
    // needs at least 28.
    if (static_cast<std::size_t>(got) < offset + 8) continue;
    const std::uint8_t* icmp = reply + offset;
    // Packets that do not match are skipped without touching the deadline, so other traffic cannot
    // prolong the wait.
    if (from.sin_addr.s_addr != to.sin_addr.s_addr || icmp[0] != 0) continue;  // echo reply from the destination
    const std::uint16_t got_sequence = static_cast<std::uint16_t>((icmp[6] << 8) | icmp[7]);
    const std::uint16_t got_id = static_cast<std::uint16_t>((icmp[4] << 8) | icmp[5]);
    // The kernel gives a datagram socket's echo an identifier of its own.
    if (got_sequence != sequence || (raw && got_id != id)) continue;
    // Cut to whole milliseconds: a reply after 0.4 ms gives 0, which is a success.
    return static_cast<std::uint32_t>(std::chrono::duration_cast<milliseconds>(Clock::now() - started).count());
  }
}

}  // namespace tovra::platform
