// The interfaces and default routes through rtnetlink: one dump of the links
// and one of the routes of every table, so that a VPN that routes through a
// table of its own (wg-quick, Tailscale, sing-box itself) is seen too. The
// route of a connection: the link by name, a dump of its addresses, and the
// kernel's own route lookup for the remote address (what `ip route get`
// asks), which applies the policy rules as a socket of this process meets
// them.

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/messages.h"
#include "platform/network_interfaces.h"
#include "platform/platform.h"
#include "platform/posix/unique_fd.h"

namespace tovra::platform {

namespace {

// A kernel that does not answer a dump in this time is not going to.
constexpr int kAnswerSeconds = 4;
// A dump that a change of the tables interrupted is asked again, this often.
constexpr int kDumpTries = 3;

using MessageHandler = std::function<void(const nlmsghdr&)>;

class RouteSocket {
 public:
  static Result<RouteSocket> open() {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd.valid()) return fail(msg::netlink_failed(os_error_text(errno)));
    const timeval limit{kAnswerSeconds, 0};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
      return fail(msg::netlink_failed(os_error_text(errno)));
    }
    return RouteSocket(std::move(fd));
  }

  // Sends one plain request of `type` with `body` (its header and
  // attributes) and returns the kernel's one answer.
  Result<std::string> ask(std::uint16_t type, const std::string& body) {
    const std::uint32_t seq = ++seq_;
    TOVRA_TRY(send(type, NLM_F_REQUEST, seq, body.data(), body.size()));
    while (true) {
      TOVRA_ASSIGN(const std::size_t n, receive());
      auto left = static_cast<unsigned>(n);
      for (auto* msg = reinterpret_cast<const nlmsghdr*>(buffer_->bytes); NLMSG_OK(msg, left); msg = NLMSG_NEXT(msg, left)) {
        if (msg->nlmsg_seq != seq) continue;
        TOVRA_TRY(error_of(*msg));
        if (msg->nlmsg_type == NLMSG_ERROR) continue;  // an acknowledgement
        return std::string(reinterpret_cast<const char*>(msg), msg->nlmsg_len);
      }
    }
  }

  // Sends one dump request of `type` with `header` as its body and hands
  // each answer to `handle`, after a clean end only.
  Status dump(std::uint16_t type, const void* header, std::size_t header_size, const MessageHandler& handle) {
    for (int attempt = 1;; ++attempt) {
      std::vector<std::string> answers;
      bool interrupted = false;
      TOVRA_TRY(dump_once(type, header, header_size, answers, interrupted));
      if (!interrupted) {
        for (const std::string& answer : answers) handle(*reinterpret_cast<const nlmsghdr*>(answer.data()));
        return ok();
      }
      if (attempt == kDumpTries) return fail(std::string(msg::kNetlinkDumpKeptChanging));
    }
  }

 private:
  explicit RouteSocket(UniqueFd fd) : fd_(std::move(fd)) {}

  Status dump_once(std::uint16_t type, const void* header, std::size_t header_size, std::vector<std::string>& answers,
                   bool& interrupted) {
    const std::uint32_t seq = ++seq_;
    TOVRA_TRY(send(type, NLM_F_REQUEST | NLM_F_DUMP, seq, header, header_size));
    while (true) {
      TOVRA_ASSIGN(const std::size_t n, receive());
      auto left = static_cast<unsigned>(n);
      for (auto* msg = reinterpret_cast<const nlmsghdr*>(buffer_->bytes); NLMSG_OK(msg, left); msg = NLMSG_NEXT(msg, left)) {
        if (msg->nlmsg_seq != seq) continue;  // a late answer to an earlier try
        if ((msg->nlmsg_flags & NLM_F_DUMP_INTR) != 0) interrupted = true;
        if (msg->nlmsg_type == NLMSG_DONE) return ok();
        TOVRA_TRY(error_of(*msg));
        if (msg->nlmsg_type == NLMSG_ERROR) continue;
        answers.emplace_back(reinterpret_cast<const char*>(msg), msg->nlmsg_len);
      }
    }
  }

  Status send(std::uint16_t type, std::uint16_t flags, std::uint32_t seq, const void* body, std::size_t body_size) {
    std::string request(NLMSG_SPACE(body_size), '\0');
    auto* nh = reinterpret_cast<nlmsghdr*>(request.data());
    nh->nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(body_size));
    nh->nlmsg_type = type;
    nh->nlmsg_flags = flags;
    nh->nlmsg_seq = seq;
    std::memcpy(NLMSG_DATA(nh), body, body_size);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_.get(), request.data(), nh->nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
      return fail(msg::netlink_failed(os_error_text(errno)));
    }
    return ok();
  }

  // One datagram of answers into buffer_; its size.
  Result<std::size_t> receive() {
    while (true) {
      const ssize_t n = ::recv(fd_.get(), buffer_->bytes, sizeof buffer_->bytes, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return fail(msg::netlink_no_answer(kAnswerSeconds));
      }
      if (n < 0) return fail(msg::netlink_failed(os_error_text(errno)));
      return static_cast<std::size_t>(n);
    }
  }

  // The kernel's refusal in an error answer; nothing for anything else
  // (an error answer with code 0 is an acknowledgement).
  static Status error_of(const nlmsghdr& msg) {
    if (msg.nlmsg_type != NLMSG_ERROR) return ok();
    if (msg.nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return fail(std::string(msg::kNetlinkShortErrorAnswer));
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(&msg));
    if (error->error != 0) return fail(msg::netlink_failed(os_error_text(-error->error)));
    return ok();
  }

  UniqueFd fd_;
  std::uint32_t seq_ = 0;
  // Aligned for the headers read out of it. On the heap for as long as
  // the socket is open: as a thread_local every thread of the process
  // (the pool's workers, the toolkit's) would carry it zeroed in its stack.
  struct alignas(nlmsghdr) Buffer {
    char bytes[1 << 16];
  };
  std::unique_ptr<Buffer> buffer_ = std::make_unique_for_overwrite<Buffer>();
};

std::string attribute_text(const rtattr* attr) {
  const auto* data = static_cast<const char*>(RTA_DATA(attr));
  const std::size_t size = RTA_PAYLOAD(attr);
  return std::string(data, strnlen(data, size));
}

std::optional<std::uint32_t> attribute_u32(const rtattr* attr) {
  if (RTA_PAYLOAD(attr) < sizeof(std::uint32_t)) return std::nullopt;
  std::uint32_t value = 0;
  std::memcpy(&value, RTA_DATA(attr), sizeof value);
  return value;
}

std::optional<NetworkInterface> link_of(const nlmsghdr& msg) {
  if (msg.nlmsg_type != RTM_NEWLINK || msg.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return std::nullopt;
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(&msg));
  NetworkInterface link;
  link.index = static_cast<std::uint32_t>(info->ifi_index);
  link.up = (info->ifi_flags & IFF_UP) != 0;
  int left = static_cast<int>(IFLA_PAYLOAD(&msg));
  for (const rtattr* attr = IFLA_RTA(info); RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
    if (attr->rta_type == IFLA_IFNAME) link.name = attribute_text(attr);
    if (attr->rta_type != IFLA_LINKINFO) continue;
    int nested_left = static_cast<int>(RTA_PAYLOAD(attr));
    for (const auto* nested = static_cast<const rtattr*>(RTA_DATA(attr)); RTA_OK(nested, nested_left);
         nested = RTA_NEXT(nested, nested_left)) {
      if (nested->rta_type == IFLA_INFO_KIND) link.description = attribute_text(nested);
    }
  }
  return link;
}

// What a default route names: output interfaces, and next-hop objects
// (RTA_NH_ID: a route of `ip route add default nhid N`, the only form the
// kernel reports with net.ipv4.nexthop_compat_mode=0).
struct DefaultRouteHops {
  std::vector<std::uint32_t> interfaces;
  std::vector<std::uint32_t> nexthop_ids;
};

// A next-hop object: its interface, or the members of its group.
struct NexthopObject {
  std::optional<std::uint32_t> interface;
  std::vector<std::uint32_t> members;
};

void read_nexthop(const nlmsghdr& msg, std::map<std::uint32_t, NexthopObject>& out) {
  if (msg.nlmsg_type != RTM_NEWNEXTHOP || msg.nlmsg_len < NLMSG_LENGTH(sizeof(nhmsg))) return;
  const auto* info = static_cast<const nhmsg*>(NLMSG_DATA(&msg));
  std::optional<std::uint32_t> id;
  NexthopObject object;
  int left = static_cast<int>(msg.nlmsg_len - NLMSG_LENGTH(sizeof(nhmsg)));
  for (auto* attr = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(info) + NLMSG_ALIGN(sizeof(nhmsg)));
       RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
    if (attr->rta_type == NHA_ID) id = attribute_u32(attr);
    if (attr->rta_type == NHA_OIF) object.interface = attribute_u32(attr);
    if (attr->rta_type == NHA_GROUP) {
      const std::size_t count = RTA_PAYLOAD(attr) / sizeof(nexthop_grp);
      for (std::size_t i = 0; i < count; ++i) {
        nexthop_grp member{};
        std::memcpy(&member, static_cast<const char*>(RTA_DATA(attr)) + i * sizeof member, sizeof member);
        object.members.push_back(member.id);
      }
    }
  }
  if (id) out[*id] = std::move(object);
}

// The interfaces behind next-hop object `id`, through its group's members
// (a group holds plain next hops only, so one level is all there is).
void add_nexthop_interfaces(const std::map<std::uint32_t, NexthopObject>& objects, std::uint32_t id,
                            std::vector<std::uint32_t>& out) {
  const auto it = objects.find(id);
  if (it == objects.end()) return;
  if (it->second.interface) out.push_back(*it->second.interface);
  for (std::uint32_t member : it->second.members) {
    const auto m = objects.find(member);
    if (m != objects.end() && m->second.interface) out.push_back(*m->second.interface);
  }
}

// The output interfaces of a default unicast route, one per next hop.
DefaultRouteHops default_route_interfaces_of(const nlmsghdr& msg) {
  if (msg.nlmsg_type != RTM_NEWROUTE || msg.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return {};
  const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(&msg));
  if ((route->rtm_family != AF_INET && route->rtm_family != AF_INET6) || route->rtm_dst_len != 0 ||
      route->rtm_type != RTN_UNICAST) {
    return {};
  }
  std::uint32_t table = route->rtm_table;
  DefaultRouteHops hops;
  std::vector<std::uint32_t>& out = hops.interfaces;
  int left = static_cast<int>(RTM_PAYLOAD(&msg));
  for (const rtattr* attr = RTM_RTA(route); RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
    if (attr->rta_type == RTA_TABLE) table = attribute_u32(attr).value_or(table);
    if (attr->rta_type == RTA_OIF) {
      if (auto index = attribute_u32(attr)) out.push_back(*index);
    }
    if (attr->rta_type == RTA_NH_ID) {
      if (auto id = attribute_u32(attr)) hops.nexthop_ids.push_back(*id);
    }
    if (attr->rta_type == RTA_MULTIPATH) {
      auto hop_left = static_cast<int>(RTA_PAYLOAD(attr));
      // RTNH_OK reads the length before it looks at what is left.
      for (const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(attr));
           hop_left >= static_cast<int>(sizeof(rtnexthop)) && RTNH_OK(hop, hop_left);
           hop_left -= static_cast<int>(RTNH_ALIGN(hop->rtnh_len)), hop = RTNH_NEXT(hop)) {
        out.push_back(static_cast<std::uint32_t>(hop->rtnh_ifindex));
      }
    }
  }
  if (table == RT_TABLE_LOCAL) return {};
  // What the compatibility mode adds beside a next-hop object repeats it.
  if (!hops.nexthop_ids.empty()) hops.interfaces.clear();
  return hops;
}

int family_of(const net::IpAddress& address) { return address.is_v4() ? AF_INET : AF_INET6; }

// Whether an address answer gives `address` to the link `index`. IFA_LOCAL
// is the link's own address where it differs from IFA_ADDRESS (the peer of
// a point-to-point link).
bool holds_address(const nlmsghdr& msg, std::uint32_t index, const net::IpAddress& address) {
  if (msg.nlmsg_type != RTM_NEWADDR || msg.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return false;
  const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(&msg));
  if (info->ifa_index != index || info->ifa_family != family_of(address)) return false;
  const rtattr* own = nullptr;
  int left = static_cast<int>(IFA_PAYLOAD(&msg));
  for (const rtattr* attr = IFA_RTA(info); RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
    if (attr->rta_type == IFA_LOCAL || (attr->rta_type == IFA_ADDRESS && own == nullptr)) own = attr;
  }
  return own != nullptr && RTA_PAYLOAD(own) == address.byte_count() &&
         std::memcmp(RTA_DATA(own), address.bytes.data(), address.byte_count()) == 0;
}

net::IpAddress address_of(int family, const rtattr* attr) {
  net::IpAddress out;
  out.family = family == AF_INET ? net::IpFamily::v4 : net::IpFamily::v6;
  std::memcpy(out.bytes.data(), RTA_DATA(attr), out.byte_count());
  return out;
}

// The link's own address in an address answer for the link `index`.
std::optional<net::IpAddress> own_address(const nlmsghdr& msg, std::uint32_t index) {
  if (msg.nlmsg_type != RTM_NEWADDR || msg.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return std::nullopt;
  const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(&msg));
  if (info->ifa_index != index || (info->ifa_family != AF_INET && info->ifa_family != AF_INET6)) return std::nullopt;
  const std::size_t size = info->ifa_family == AF_INET ? 4 : 16;
  const rtattr* own = nullptr;
  int left = static_cast<int>(IFA_PAYLOAD(&msg));
  for (const rtattr* attr = IFA_RTA(info); RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
    if (attr->rta_type == IFA_LOCAL || (attr->rta_type == IFA_ADDRESS && own == nullptr)) own = attr;
  }
  if (own == nullptr || RTA_PAYLOAD(own) != size) return std::nullopt;
  return address_of(info->ifa_family, own);
}

// The destination of a route answer whose route leaves through `index`.
std::optional<net::IpPrefix> route_destination(const nlmsghdr& msg, std::uint32_t index) {
  if (msg.nlmsg_type != RTM_NEWROUTE || msg.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return std::nullopt;
  const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(&msg));
  if (route->rtm_family != AF_INET && route->rtm_family != AF_INET6) return std::nullopt;
  const std::size_t size = route->rtm_family == AF_INET ? 4 : 16;
  if (route->rtm_dst_len > size * 8) return std::nullopt;
  std::optional<std::uint32_t> oif;
  const rtattr* destination = nullptr;
  int left = static_cast<int>(RTM_PAYLOAD(&msg));
  for (const rtattr* attr = RTM_RTA(route); RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
    if (attr->rta_type == RTA_OIF) oif = attribute_u32(attr);
    if (attr->rta_type == RTA_DST && RTA_PAYLOAD(attr) == size) destination = attr;
  }
  if (oif != index) return std::nullopt;
  net::IpPrefix out;
  out.prefix_length = route->rtm_dst_len;
  if (destination != nullptr) {
    out.address = address_of(route->rtm_family, destination);
  } else {
    // No destination: the default route of its family.
    out.address.family = route->rtm_family == AF_INET ? net::IpFamily::v4 : net::IpFamily::v6;
  }
  return out;
}

// A main-table unicast route without a gateway: its destination and
// output interface.
std::optional<std::pair<net::IpPrefix, std::uint32_t>> on_link_route(const nlmsghdr& msg) {
  if (msg.nlmsg_type != RTM_NEWROUTE || msg.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return std::nullopt;
  const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(&msg));
  if ((route->rtm_family != AF_INET && route->rtm_family != AF_INET6) || route->rtm_type != RTN_UNICAST ||
      route->rtm_dst_len == 0) {
    return std::nullopt;
  }
  const std::size_t size = route->rtm_family == AF_INET ? 4 : 16;
  if (route->rtm_dst_len > size * 8) return std::nullopt;
  std::uint32_t table = route->rtm_table;
  std::optional<std::uint32_t> oif;
  const rtattr* destination = nullptr;
  int left = static_cast<int>(RTM_PAYLOAD(&msg));
  for (const rtattr* attr = RTM_RTA(route); RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
    switch (attr->rta_type) {
      case RTA_TABLE: table = attribute_u32(attr).value_or(table); break;
      case RTA_OIF: oif = attribute_u32(attr); break;
      case RTA_DST:
        if (RTA_PAYLOAD(attr) == size) destination = attr;
        break;
      // Through a gateway (or next hops that may have one): not the LAN.
      case RTA_GATEWAY:
      case RTA_VIA:
      case RTA_MULTIPATH:
      case RTA_NH_ID: return std::nullopt;
      default: break;
    }
  }
  if (table != RT_TABLE_MAIN || !oif || destination == nullptr) return std::nullopt;
  return std::pair{net::IpPrefix{address_of(route->rtm_family, destination), route->rtm_dst_len}, *oif};
}

// The output interface of the kernel's route for `remote`.
Result<std::uint32_t> route_interface(RouteSocket& socket, const net::IpAddress& remote) {
  std::string body(NLMSG_ALIGN(sizeof(rtmsg)) + RTA_SPACE(remote.byte_count()), '\0');
  auto* route = reinterpret_cast<rtmsg*>(body.data());
  route->rtm_family = static_cast<unsigned char>(family_of(remote));
  route->rtm_dst_len = static_cast<unsigned char>(remote.bit_count());
  auto* destination = reinterpret_cast<rtattr*>(body.data() + NLMSG_ALIGN(sizeof(rtmsg)));
  destination->rta_type = RTA_DST;
  destination->rta_len = static_cast<unsigned short>(RTA_LENGTH(remote.byte_count()));
  std::memcpy(RTA_DATA(destination), remote.bytes.data(), remote.byte_count());
  TOVRA_ASSIGN(const std::string answer, socket.ask(RTM_GETROUTE, body));
  const auto& msg = *reinterpret_cast<const nlmsghdr*>(answer.data());
  if (msg.nlmsg_type != RTM_NEWROUTE || msg.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
    return fail(std::string(msg::kNetlinkUnexpectedRouteAnswer));
  }
  int left = static_cast<int>(RTM_PAYLOAD(&msg));
  for (const rtattr* attr = RTM_RTA(static_cast<const rtmsg*>(NLMSG_DATA(&msg))); RTA_OK(attr, left);
       attr = RTA_NEXT(attr, left)) {
    if (attr->rta_type == RTA_OIF) {
      if (auto index = attribute_u32(attr)) return *index;
    }
  }
  return fail(std::string(msg::kNetlinkRouteWithoutInterface));
}

class LinuxNetworkInterfaces final : public NetworkInterfaces {
 public:
  Result<std::vector<NetworkInterface>> list() override {
    TOVRA_ASSIGN(RouteSocket socket, RouteSocket::open());
    return links(socket);
  }

  Result<std::vector<DefaultRouteInterfaceSnapshot>> default_routes() override {
    TOVRA_ASSIGN(RouteSocket socket, RouteSocket::open());
    std::vector<std::uint32_t> indexes;
    std::vector<std::uint32_t> nexthop_ids;
    rtmsg request{};
    request.rtm_family = AF_UNSPEC;
    TOVRA_TRY(socket.dump(RTM_GETROUTE, &request, sizeof request, [&](const nlmsghdr& msg) {
      DefaultRouteHops hops = default_route_interfaces_of(msg);
      indexes.insert(indexes.end(), hops.interfaces.begin(), hops.interfaces.end());
      nexthop_ids.insert(nexthop_ids.end(), hops.nexthop_ids.begin(), hops.nexthop_ids.end());
    }));
    if (!nexthop_ids.empty()) {
      std::map<std::uint32_t, NexthopObject> objects;
      nhmsg nexthops{};
      nexthops.nh_family = AF_UNSPEC;
      TOVRA_TRY(socket.dump(RTM_GETNEXTHOP, &nexthops, sizeof nexthops,
                            [&](const nlmsghdr& msg) { read_nexthop(msg, objects); }));
      for (std::uint32_t id : nexthop_ids) add_nexthop_interfaces(objects, id, indexes);
    }
    if (indexes.empty()) return std::vector<DefaultRouteInterfaceSnapshot>{};
    TOVRA_ASSIGN(const std::vector<NetworkInterface> all, links(socket));
    std::vector<DefaultRouteInterfaceSnapshot> out;
    for (std::uint32_t index : indexes) {
      DefaultRouteInterfaceSnapshot entry{std::to_string(index), ""};
      for (const NetworkInterface& link : all) {
        if (link.index == index) entry = {link.name, link.description};
      }
      out.push_back(std::move(entry));
    }
    return out;
  }

  InterfaceRoute connection_route(std::string_view alias, const net::IpAddress& local,
                                  const net::IpAddress& remote) override {
    auto socket = RouteSocket::open();
    if (!socket) return InterfaceRoute::unavailable;
    const auto all = links(*socket);
    if (!all) return InterfaceRoute::unavailable;
    const auto link = std::find_if(all->begin(), all->end(), [&](const NetworkInterface& l) { return l.name == alias; });
    if (link == all->end()) return InterfaceRoute::unavailable;

    bool held = false;
    ifaddrmsg request{};
    request.ifa_family = static_cast<unsigned char>(family_of(local));
    const Status read = socket->dump(RTM_GETADDR, &request, sizeof request, [&](const nlmsghdr& msg) {
      held = held || holds_address(msg, link->index, local);
    });
    if (!read || !held) return InterfaceRoute::outside;
    const auto best = route_interface(*socket, remote);
    return best && *best == link->index ? InterfaceRoute::inside : InterfaceRoute::outside;
  }

  Result<std::vector<net::IpAddress>> interface_addresses(std::string_view alias) override {
    TOVRA_ASSIGN(RouteSocket socket, RouteSocket::open());
    TOVRA_ASSIGN(const std::uint32_t index, index_of(socket, alias));
    std::vector<net::IpAddress> out;
    ifaddrmsg request{};
    request.ifa_family = AF_UNSPEC;
    TOVRA_TRY(socket.dump(RTM_GETADDR, &request, sizeof request, [&](const nlmsghdr& msg) {
      if (auto address = own_address(msg, index)) out.push_back(*address);
    }));
    return out;
  }

  Result<std::vector<net::OnLinkNetwork>> on_link_networks() override {
    TOVRA_ASSIGN(RouteSocket socket, RouteSocket::open());
    std::vector<std::pair<net::IpPrefix, std::uint32_t>> routes;
    rtmsg request{};
    request.rtm_family = AF_UNSPEC;
    TOVRA_TRY(socket.dump(RTM_GETROUTE, &request, sizeof request, [&](const nlmsghdr& msg) {
      if (auto route = on_link_route(msg)) routes.push_back(*route);
    }));
    std::map<std::uint32_t, std::string> names;
    ifinfomsg links_request{};
    links_request.ifi_family = AF_UNSPEC;
    TOVRA_TRY(socket.dump(RTM_GETLINK, &links_request, sizeof links_request, [&](const nlmsghdr& msg) {
      const auto link = link_of(msg);
      const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(&msg));
      // A tunnel's interface (a tun or WireGuard link) is no LAN.
      if (link && (info->ifi_flags & IFF_LOOPBACK) == 0 && link->description != "tun" && link->description != "wireguard") {
        names[link->index] = link->name;
      }
    }));
    std::vector<net::OnLinkNetwork> out;
    for (const auto& [network, index] : routes) {
      const auto name = names.find(index);
      if (name != names.end()) out.push_back({network, name->second});
    }
    return out;
  }

  Result<std::vector<net::IpPrefix>> interface_routes(std::string_view alias) override {
    TOVRA_ASSIGN(RouteSocket socket, RouteSocket::open());
    TOVRA_ASSIGN(const std::uint32_t index, index_of(socket, alias));
    std::vector<net::IpPrefix> out;
    rtmsg request{};
    request.rtm_family = AF_UNSPEC;
    // A dump without a table asked for answers with every table's routes.
    TOVRA_TRY(socket.dump(RTM_GETROUTE, &request, sizeof request, [&](const nlmsghdr& msg) {
      if (auto prefix = route_destination(msg, index)) out.push_back(*prefix);
    }));
    return out;
  }

 private:
  static Result<std::uint32_t> index_of(RouteSocket& socket, std::string_view alias) {
    TOVRA_ASSIGN(const std::vector<NetworkInterface> all, links(socket));
    for (const NetworkInterface& link : all) {
      if (link.name == alias) return link.index;
    }
    return fail(std::string(msg::kInterfaceMissing));
  }

  static Result<std::vector<NetworkInterface>> links(RouteSocket& socket) {
    std::vector<NetworkInterface> out;
    ifinfomsg request{};
    request.ifi_family = AF_UNSPEC;
    TOVRA_TRY(socket.dump(RTM_GETLINK, &request, sizeof request, [&](const nlmsghdr& msg) {
      if (auto link = link_of(msg)) out.push_back(std::move(*link));
    }));
    return out;
  }
};

}  // namespace

std::unique_ptr<NetworkInterfaces> make_network_interfaces() { return std::make_unique<LinuxNetworkInterfaces>(); }

}  // namespace tovra::platform
