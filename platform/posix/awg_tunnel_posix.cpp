// The Linux tunnel body: the userspace WireGuard engine for one interface,
// configured through its control socket, with the interface's addresses,
// routes and (for a full tunnel) policy rules set through rtnetlink.
//
// A full tunnel of a family (a /0 among the peers' networks, routes on, no
// table of its own) follows wg-quick's way: the engine marks its own packets
// (fwmark), the peers' routes go into a table numbered like the mark, a rule
// sends unmarked packets to that table, and a rule before it keeps every
// more specific route of the main table (suppress_prefixlength 0), so the
// engine's packets to the endpoint still leave by the way they always did.

#include <linux/fib_rules.h>
#include <net/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "common/net/ip_address.h"
#include "common/text/path_text.h"
#include "common/text/text.h"
#include "platform/awg_tunnel.h"
#include "platform/platform.h"
#include "platform/posix/link_dns.h"
#include "platform/posix/unique_fd.h"
#include "platform/process.h"

namespace tovra::platform {
namespace {

constexpr std::uint32_t kFullTunnelMark = 51820;
constexpr std::uint32_t kSuppressRulePriority = 32764;
constexpr std::uint32_t kMarkRulePriority = 32765;
constexpr std::uint16_t kDefaultMtu = 1420;

// ---- rtnetlink ------------------------------------------------------------------

class Rtnl {
 public:
  static Result<Rtnl> open() {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd.valid()) return fail("netlink: " + os_error_text(errno));
    return Rtnl(std::move(fd));
  }

  // One request; its acknowledgement's error, if any.
  Status request(std::uint16_t type, std::uint16_t flags, const void* header, std::size_t header_size,
                 const std::vector<std::pair<std::uint16_t, std::string>>& attributes) {
    std::vector<char> buf(NLMSG_LENGTH(header_size));
    std::memcpy(NLMSG_DATA(reinterpret_cast<nlmsghdr*>(buf.data())), header, header_size);
    buf.resize(NLMSG_ALIGN(buf.size()));
    for (const auto& [kind, payload] : attributes) {
      const std::size_t at = buf.size();
      buf.resize(at + RTA_SPACE(payload.size()));
      auto* rta = reinterpret_cast<rtattr*>(buf.data() + at);
      rta->rta_type = kind;
      rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(payload.size()));
      std::memcpy(RTA_DATA(rta), payload.data(), payload.size());
    }
    auto* nlh = reinterpret_cast<nlmsghdr*>(buf.data());
    nlh->nlmsg_len = static_cast<std::uint32_t>(buf.size());
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = static_cast<std::uint16_t>(flags | NLM_F_REQUEST | NLM_F_ACK);
    nlh->nlmsg_seq = ++seq_;
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    if (::sendto(fd_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      return fail("netlink: " + os_error_text(errno));
    }
    char reply[8192];
    while (true) {
      const ssize_t n = ::recv(fd_.get(), reply, sizeof reply, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("netlink: " + os_error_text(errno));
      int len = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_seq != seq_ || h->nlmsg_type != NLMSG_ERROR) continue;
        const int error = -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
        if (error == 0) return ok();
        return fail(os_error_text(error));
      }
    }
  }

 private:
  explicit Rtnl(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
  std::uint32_t seq_ = 0;
};

template <class T>
std::string raw(const T& value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string address_bytes(const net::IpAddress& a) {
  std::string out;
  if (a.is_v4()) {
    const std::uint32_t v = a.v4_value();
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
  } else {
    for (std::size_t i = 0; i < 8; ++i) {
      out.push_back(static_cast<char>(a.group(i) >> 8));
      out.push_back(static_cast<char>(a.group(i) & 0xFF));
    }
  }
  return out;
}

unsigned char family_of(const net::IpAddress& a) { return a.is_v4() ? AF_INET : AF_INET6; }

Status set_link(Rtnl& nl, int index, std::uint16_t mtu) {
  ifinfomsg info{};
  info.ifi_family = AF_UNSPEC;
  info.ifi_index = index;
  info.ifi_flags = IFF_UP;
  info.ifi_change = IFF_UP;
  return nl.request(RTM_NEWLINK, 0, &info, sizeof info, {{IFLA_MTU, raw(static_cast<std::uint32_t>(mtu))}});
}

Status add_address(Rtnl& nl, int index, const net::IpPrefix& p) {
  ifaddrmsg msg{};
  msg.ifa_family = family_of(p.address);
  msg.ifa_prefixlen = p.prefix_length;
  msg.ifa_index = static_cast<unsigned>(index);
  const std::string bytes = address_bytes(p.address);
  return nl.request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, &msg, sizeof msg,
                    {{IFA_LOCAL, bytes}, {IFA_ADDRESS, bytes}});
}

Status add_route(Rtnl& nl, int index, const net::IpPrefix& p, std::uint32_t table) {
  rtmsg msg{};
  msg.rtm_family = family_of(p.address);
  msg.rtm_dst_len = p.prefix_length;
  msg.rtm_table = static_cast<unsigned char>(table < 256 ? table : std::uint32_t{RT_TABLE_UNSPEC});
  msg.rtm_protocol = RTPROT_BOOT;
  msg.rtm_scope = RT_SCOPE_LINK;
  msg.rtm_type = RTN_UNICAST;
  return nl.request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, &msg, sizeof msg,
                    {{RTA_DST, address_bytes(p.address)},
                     {RTA_OIF, raw(static_cast<std::uint32_t>(index))},
                     {RTA_TABLE, raw(table)}});
}

// The two rules of a full tunnel for one family; `add` false deletes them.
Status full_tunnel_rules(Rtnl& nl, unsigned char family, std::uint32_t mark, bool add) {
  const std::uint16_t type = add ? std::uint16_t{RTM_NEWRULE} : std::uint16_t{RTM_DELRULE};
  const std::uint16_t flags = add ? (NLM_F_CREATE | NLM_F_EXCL) : 0;
  fib_rule_hdr suppress{};
  suppress.family = family;
  suppress.action = FR_ACT_TO_TBL;
  suppress.table = RT_TABLE_MAIN;
  Status a = nl.request(type, flags, &suppress, sizeof suppress,
                        {{FRA_PRIORITY, raw(kSuppressRulePriority)},
                         {FRA_TABLE, raw(static_cast<std::uint32_t>(RT_TABLE_MAIN))},
                         {FRA_SUPPRESS_PREFIXLEN, raw(static_cast<std::uint32_t>(0))}});
  fib_rule_hdr marked{};
  marked.family = family;
  marked.action = FR_ACT_TO_TBL;
  marked.flags = FIB_RULE_INVERT;
  Status b = nl.request(type, flags, &marked, sizeof marked,
                        {{FRA_PRIORITY, raw(kMarkRulePriority)},
                         {FRA_FWMARK, raw(mark)},
                         {FRA_TABLE, raw(mark)}});
  return !a ? a : b;
}

// ---- the engine's control socket -------------------------------------------------

std::string hex_key(const wgconf::WgKey& key) {
  return text::hex_lower(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

std::filesystem::path control_socket(std::string_view name) {
  return std::filesystem::path("/var/run/wireguard") / (std::string(name) + ".sock");
}

// One "set" operation; the engine answers "errno=0" on success.
Status uapi_set(std::string_view name, const std::string& body) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail("control socket: " + os_error_text(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = control_socket(name).string();
  std::memcpy(addr.sun_path, path.c_str(), std::min(path.size(), sizeof addr.sun_path - 1));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail("control socket: " + os_error_text(errno));
  }
  const std::string request = "set=1\n" + body + "\n";
  for (std::size_t at = 0; at < request.size();) {
    const ssize_t n = ::write(fd.get(), request.data() + at, request.size() - at);
    if (n <= 0) return fail("control socket: " + os_error_text(errno));
    at += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buf[512];
  while (reply.find("\n\n") == std::string::npos) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  if (reply.find("errno=0\n") == std::string::npos) {
    return fail("the engine refused the configuration: " + std::string(text::trim(reply)));
  }
  return ok();
}

bool socket_listens(std::string_view name) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = control_socket(name).string();
  std::memcpy(addr.sun_path, path.c_str(), std::min(path.size(), sizeof addr.sun_path - 1));
  return fd.valid() && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// The endpoint as the engine takes it: an address literal and the port.
Result<std::string> resolve_endpoint(const wgconf::PeerEndpoint& e) {
  std::optional<net::IpAddress> address = net::parse_ip_address(e.host);
  if (!address) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(e.host.c_str(), nullptr, &hints, &found); rc != 0) {
      return fail("cannot resolve " + e.host + ": " + ::gai_strerror(rc));
    }
    char text[INET6_ADDRSTRLEN] = {};
    for (addrinfo* a = found; a != nullptr && !address; a = a->ai_next) {
      if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
        address = net::parse_ip_address(text);
      }
    }
    ::freeaddrinfo(found);
    if (!address) return fail("cannot resolve " + e.host);
  }
  const std::string host = net::address_text(*address);
  return (address->is_v4() ? host : "[" + host + "]") + ":" + std::to_string(e.port);
}

struct Plan {
  std::string uapi;
  std::vector<std::pair<net::IpPrefix, std::uint32_t>> routes;  // network, table
  std::vector<unsigned char> rule_families;
  std::uint32_t mark = 0;
};

Result<Plan> plan_for(const wgconf::TunnelConfig& c) {
  Plan plan;
  const wgconf::TunnelInterface& in = c.interface;
  bool full[2] = {false, false};  // IPv4, IPv6
  for (const wgconf::TunnelPeer& peer : c.peers) {
    for (const net::IpPrefix& p : peer.allowed_ips) {
      if (p.prefix_length == 0) full[p.address.is_v4() ? 0 : 1] = true;
    }
  }
  const bool policy = in.routes_enabled && !in.table && (full[0] || full[1]);
  plan.mark = in.fwmark.value_or(policy ? kFullTunnelMark : 0);
  std::string& u = plan.uapi;
  u += "private_key=" + hex_key(in.private_key) + "\n";
  if (in.listen_port) u += "listen_port=" + std::to_string(*in.listen_port) + "\n";
  if (plan.mark != 0) u += "fwmark=" + std::to_string(plan.mark) + "\n";
  u += "replace_peers=true\n";
  for (const wgconf::TunnelPeer& peer : c.peers) {
    u += "public_key=" + hex_key(peer.public_key) + "\n";
    if (peer.preshared_key) u += "preshared_key=" + hex_key(*peer.preshared_key) + "\n";
    if (peer.endpoint) {
      TOVRA_ASSIGN(const std::string endpoint, resolve_endpoint(*peer.endpoint));
      u += "endpoint=" + endpoint + "\n";
    }
    u += "persistent_keepalive_interval=" + std::to_string(peer.persistent_keepalive) + "\n";
    u += "replace_allowed_ips=true\n";
    for (const net::IpPrefix& p : peer.allowed_ips) u += "allowed_ip=" + net::prefix_text(p) + "\n";
    if (!in.routes_enabled) continue;
    for (const net::IpPrefix& p : peer.allowed_ips) {
      const bool family_full = full[p.address.is_v4() ? 0 : 1];
      const std::uint32_t table = in.table ? *in.table : (policy && family_full) ? plan.mark : RT_TABLE_MAIN;
      plan.routes.emplace_back(p, table);
    }
  }
  if (policy) {
    if (full[0]) plan.rule_families.push_back(AF_INET);
    if (full[1]) plan.rule_families.push_back(AF_INET6);
  }
  return plan;
}

// The tunnel's DNS servers for its link; what happened goes to the
// service's log. Whether they were applied.
bool apply_dns(const TunnelRun& run, int ifindex) {
  const wgconf::TunnelInterface& in = run.config.interface;
  if (in.dns_servers.empty()) return false;
  std::string listed;
  for (const net::IpAddress& server : in.dns_servers) listed += (listed.empty() ? "" : ", ") + net::address_text(server);
  LinkDns dns{in.dns_servers, in.dns_search, false};
  for (const wgconf::TunnelPeer& peer : run.config.peers) {
    for (const net::IpPrefix& p : peer.allowed_ips) dns.all_queries = dns.all_queries || (in.routes_enabled && p.prefix_length == 0);
  }
  const Status applied = apply_link_dns(ifindex, dns);
  if (run.note) {
    run.note(applied ? "DNS servers " + listed + " set for " + run.name + " through systemd-resolved"
                     : "DNS servers " + listed + " of " + run.name + " were not applied: " + applied.error().message +
                           "; without systemd-resolved the system's resolver settings are left as they are");
  }
  return applied.has_value();
}

}  // namespace

std::string_view tunnel_engine_file_name() { return "wireguard-go"; }

Status tunnel_engine_supports(const wgconf::TunnelConfig& config) {
  if (config.needs_awg_engine()) {
    return fail(
        "this configuration uses AmneziaWG obfuscation, which needs the AmneziaWG engine; this system's helper "
        "carries the WireGuard engine and runs plain WireGuard configurations only");
  }
  return ok();
}

Status run_tunnel(const TunnelRun& run, ServiceSession& session) {
  if (run.name.size() >= IFNAMSIZ) return fail("the tunnel name " + run.name + " is too long for an interface name here");
  TOVRA_ASSIGN(const Plan plan, plan_for(run.config));

  // The engine in the foreground, so that it ends with this service.
  TOVRA_ASSIGN(ExecutableFile engine_file, ExecutableFile::open(run.engine));
  ProcessCommand command;
  command.program = run.engine;
  command.args = {"-f", run.name};
  command.out = OutputTarget::inherit();
  command.err = OutputTarget::inherit();
  TOVRA_ASSIGN(ChildProcess engine, start_process(command, engine_file));
  const auto engine_ended = [&engine] {
    const auto st = engine.try_wait();
    return !st || st->has_value();
  };
  const auto take_down = [&](Rtnl* nl) {
    if (nl != nullptr) {
      for (const unsigned char family : plan.rule_families) (void)full_tunnel_rules(*nl, family, plan.mark, false);
    }
    // The interface goes with the engine, and its addresses and routes with it.
    if (engine.ask_to_end()) (void)engine.wait_for(std::chrono::seconds(5));
    engine.kill_tree();
  };

  // Up to 5 s for the control socket.
  bool listening = false;
  for (int i = 0; i < 250 && !listening; ++i) {
    if (engine_ended()) break;
    listening = socket_listens(run.name);
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!listening) {
    take_down(nullptr);
    return fail("the WireGuard engine did not open its control socket");
  }

  const auto bring_up = [&](Rtnl& nl) -> Status {
    TOVRA_TRY(uapi_set(run.name, plan.uapi));
    const unsigned index = ::if_nametoindex(run.name.c_str());
    if (index == 0) return fail("the interface " + run.name + " is missing: " + os_error_text(errno));
    const int ifindex = static_cast<int>(index);
    TOVRA_TRY(set_link(nl, ifindex, run.config.interface.mtu.value_or(kDefaultMtu)));
    for (const net::IpPrefix& a : run.config.interface.addresses) {
      if (const Status s = add_address(nl, ifindex, a); !s) return fail("address " + net::prefix_text(a) + ": " + s.error().message);
    }
    for (const auto& [p, table] : plan.routes) {
      if (const Status s = add_route(nl, ifindex, p, table); !s) return fail("route " + net::prefix_text(p) + ": " + s.error().message);
    }
    for (const unsigned char family : plan.rule_families) {
      // Rules a crashed run left behind would make the additions fail.
      (void)full_tunnel_rules(nl, family, plan.mark, false);
      if (const Status s = full_tunnel_rules(nl, family, plan.mark, true); !s) return fail("policy rule: " + s.error().message);
    }
    return ok();
  };
  Result<Rtnl> nl = Rtnl::open();
  if (!nl) {
    take_down(nullptr);
    return fail(nl.error());
  }
  if (const Status up = bring_up(*nl); !up) {
    take_down(&*nl);
    return up;
  }
  const int ifindex = static_cast<int>(::if_nametoindex(run.name.c_str()));
  const bool dns_applied = apply_dns(run, ifindex);
  session.report_running();
  const bool asked = session.wait_for_stop(engine_ended);
  session.report_stopping();
  if (dns_applied) revert_link_dns(ifindex);
  take_down(&*nl);
  if (!asked) return fail("the WireGuard engine ended by itself");
  return ok();
}

}  // namespace tovra::platform
