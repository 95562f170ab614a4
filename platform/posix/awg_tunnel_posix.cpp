// The Linux tunnel body: the userspace AmneziaWG engine (amneziawg-go) for one
// interface, configured through its control socket with the keys, the peers
// and every obfuscation parameter of the text, with the interface's addresses,
// routes and (for a full tunnel) policy rules set through rtnetlink, after
// the plan of common/wgconf/tunnel_routes.h.
//
// Every route is added with NLM_F_EXCL: one that exists already fails the
// start, and the machine's own stays as it was. Routes and addresses go with
// the interface, which goes with the engine (a child that dies with this
// process); the policy rules outlive both, so each one added is written to
// the run's record first thing after, and only what the record lists is
// ever deleted: at the teardown, or by clean_up_tunnel after a killed run.
// A record from an earlier boot lists nothing that still exists.

#include <linux/fib_rules.h>
#include <net/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "common/net/ip_address.h"
#include "common/text/path_text.h"
#include "common/text/text.h"
#include "common/wgconf/awg_rules.h"
#include "common/wgconf/tunnel_routes.h"
#include "platform/awg_tunnel.h"
#include "platform/platform.h"
#include "platform/posix/link_dns.h"
#include "platform/posix/unique_fd.h"
#include "platform/process.h"

namespace tovra::platform {
namespace {

constexpr std::uint32_t kSuppressRulePriority = 32764;
constexpr std::uint32_t kMarkRulePriority = 32765;
// The helper sets the same default the text's checks assume.
constexpr std::uint16_t kDefaultMtu = wgconf::kDefaultTunnelMtu;

// ---- rtnetlink ------------------------------------------------------------------

class Rtnl {
 public:
  static Result<Rtnl> open() {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd.valid()) return fail("netlink: " + os_error_text(errno));
    return Rtnl(std::move(fd));
  }

  // One request; its acknowledgement's error, if any. `refused` gets the
  // kernel's error number (0 when it accepted).
  Status request(std::uint16_t type, std::uint16_t flags, const void* header, std::size_t header_size,
                 const std::vector<std::pair<std::uint16_t, std::string>>& attributes, int* refused = nullptr) {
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
        if (refused != nullptr) *refused = error;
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

// Error: route_exists_text for a route that is there already.
Status add_route(Rtnl& nl, int index, const wgconf::TunnelRoute& route) {
  const net::IpPrefix& p = route.network;
  rtmsg msg{};
  msg.rtm_family = family_of(p.address);
  msg.rtm_dst_len = p.prefix_length;
  msg.rtm_table = static_cast<unsigned char>(route.table < 256 ? route.table : std::uint32_t{RT_TABLE_UNSPEC});
  msg.rtm_protocol = RTPROT_BOOT;
  msg.rtm_scope = RT_SCOPE_LINK;
  msg.rtm_type = RTN_UNICAST;
  int refused = 0;
  const Status added = nl.request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, &msg, sizeof msg,
                                  {{RTA_DST, address_bytes(p.address)},
                                   {RTA_OIF, raw(static_cast<std::uint32_t>(index))},
                                   {RTA_TABLE, raw(route.table)}},
                                  &refused);
  if (!added && refused == EEXIST) return fail(route_exists_text(p, route.table));
  if (!added) return fail("route " + net::prefix_text(p) + ": " + added.error().message);
  return ok();
}

// The two rules of a full tunnel of one family: the main table's more
// specific routes first, then every packet without the engine's mark to the
// tunnel's table.
enum class RuleKind { keep_main, to_tunnel };

Status change_rule(Rtnl& nl, unsigned char family, RuleKind kind, std::uint32_t mark, bool add, int* refused = nullptr) {
  const std::uint16_t type = add ? std::uint16_t{RTM_NEWRULE} : std::uint16_t{RTM_DELRULE};
  const std::uint16_t flags = add ? (NLM_F_CREATE | NLM_F_EXCL) : 0;
  fib_rule_hdr rule{};
  rule.family = family;
  rule.action = FR_ACT_TO_TBL;
  if (kind == RuleKind::keep_main) {
    rule.table = RT_TABLE_MAIN;
    return nl.request(type, flags, &rule, sizeof rule,
                      {{FRA_PRIORITY, raw(kSuppressRulePriority)},
                       {FRA_TABLE, raw(static_cast<std::uint32_t>(RT_TABLE_MAIN))},
                       {FRA_SUPPRESS_PREFIXLEN, raw(static_cast<std::uint32_t>(0))}},
                      refused);
  }
  rule.flags = FIB_RULE_INVERT;
  return nl.request(type, flags, &rule, sizeof rule,
                    {{FRA_PRIORITY, raw(kMarkRulePriority)}, {FRA_FWMARK, raw(mark)}, {FRA_TABLE, raw(mark)}}, refused);
}

// ---- the run's record ------------------------------------------------------------

// "boot ID", then one line per rule added: "rule FAMILY KIND MARK".
struct AddedRule {
  unsigned char family = AF_INET;
  RuleKind kind = RuleKind::keep_main;
  std::uint32_t mark = 0;
};

std::string boot_id() {
  const Result<std::string> id = read_file("/proc/sys/kernel/random/boot_id");
  return id ? std::string(text::trim(*id)) : std::string();
}

Status write_record(const std::filesystem::path& record, const std::vector<AddedRule>& rules) {
  std::string out = "boot " + boot_id() + "\n";
  for (const AddedRule& r : rules) {
    out += "rule " + std::to_string(r.family) + " " + (r.kind == RuleKind::keep_main ? "keep-main" : "to-tunnel") + " " +
           std::to_string(r.mark) + "\n";
  }
  return write_file_replacing(record, out, FileAccess::OwnerOnly);
}

// The rules a record lists; none from another boot (they went with it).
std::vector<AddedRule> read_record(const std::string& text) {
  std::vector<AddedRule> out;
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != "boot " + boot_id()) return out;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string word, kind;
    unsigned family = 0;
    std::uint32_t mark = 0;
    if (!(fields >> word >> family >> kind >> mark) || word != "rule" || (family != AF_INET && family != AF_INET6)) continue;
    out.push_back({static_cast<unsigned char>(family), kind == "keep-main" ? RuleKind::keep_main : RuleKind::to_tunnel, mark});
  }
  return out;
}

// Deletes the rules (a rule already gone is fine); the first other failure.
Status delete_rules(Rtnl& nl, const std::vector<AddedRule>& rules) {
  Status result = ok();
  for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
    int refused = 0;
    const Status s = change_rule(nl, it->family, it->kind, it->mark, false, &refused);
    if (!s && refused != ENOENT && result) result = fail("policy rule: " + s.error().message);
  }
  return result;
}

// ---- the engine's control socket -------------------------------------------------

std::filesystem::path control_socket(std::string_view name) {
  return std::filesystem::path("/var/run/amneziawg") / (std::string(name) + ".sock");
}

// One request on the control socket and the engine's answer, which ends
// with an empty line.
Result<std::string> uapi_exchange(std::string_view name, const std::string& request) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail("control socket: " + os_error_text(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = control_socket(name).string();
  std::memcpy(addr.sun_path, path.c_str(), std::min(path.size(), sizeof addr.sun_path - 1));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail("control socket: " + os_error_text(errno));
  }
  for (std::size_t at = 0; at < request.size();) {
    const ssize_t n = ::write(fd.get(), request.data() + at, request.size() - at);
    if (n <= 0) return fail("control socket: " + os_error_text(errno));
    at += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buf[4096];
  while (reply.find("\n\n") == std::string::npos) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  return reply;
}

// One "set" operation; the engine answers "errno=0" on success.
Status uapi_set(std::string_view name, const std::string& body) {
  TOVRA_ASSIGN(const std::string reply, uapi_exchange(name, "set=1\n" + body + "\n"));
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

// The tunnel's DNS servers for its link; what happened goes to the
// service's log. Whether they were applied; error: a full tunnel's servers
// could not be set. Its names would then go to the LAN's resolver beside
// the tunnel, so it does not run (as on Windows); a split tunnel's names
// are the machine's own business and it runs without them.
Result<bool> apply_dns(const TunnelRun& run, int ifindex) {
  const wgconf::TunnelInterface& in = run.config.interface;
  if (in.dns_servers.empty()) return false;
  std::string listed;
  for (const net::IpAddress& server : in.dns_servers) listed += (listed.empty() ? "" : ", ") + net::address_text(server);
  LinkDns dns{in.dns_servers, in.dns_search, false};
  for (const wgconf::TunnelPeer& peer : run.config.peers) {
    for (const net::IpPrefix& p : peer.allowed_ips) dns.all_queries = dns.all_queries || (in.routes_enabled && p.prefix_length == 0);
  }
  const Status applied = apply_link_dns(ifindex, dns);
  if (!applied && dns.all_queries) {
    if (run.note) run.note("DNS servers " + listed + " of " + run.name + " were not applied: " + applied.error().message);
    return fail("the DNS servers of the full tunnel " + run.name + " could not be set, so the tunnel was taken down: " +
                applied.error().message);
  }
  if (run.note) {
    run.note(applied ? "DNS servers " + listed + " set for " + run.name + " through systemd-resolved"
                     : "DNS servers " + listed + " of " + run.name + " were not applied: " + applied.error().message +
                           "; without systemd-resolved the system's resolver settings are left as they are");
  }
  return applied.has_value();
}

}  // namespace

std::string_view tunnel_engine_file_name() { return "amneziawg-go"; }

std::string_view tunnel_adapter_library_name() { return {}; }

wgconf::RoutingTables tunnel_routing_tables() { return wgconf::RoutingTables::numbered; }

Result<std::optional<std::uint64_t>> tunnel_latest_handshake(std::string_view name) {
  TOVRA_ASSIGN(const std::string reply, uapi_exchange(name, "get=1\n\n"));
  if (reply.find("errno=0\n") == std::string::npos) {
    return fail("the engine did not report its peers: " + std::string(text::trim(reply)));
  }
  std::uint64_t latest = 0;
  constexpr std::string_view kKey = "last_handshake_time_sec=";
  for (std::size_t at = reply.find(kKey); at != std::string::npos; at = reply.find(kKey, at + 1)) {
    if (at != 0 && reply[at - 1] != '\n') continue;
    std::uint64_t seconds = 0;
    const char* begin = reply.data() + at + kKey.size();
    if (std::from_chars(begin, reply.data() + reply.size(), seconds).ec == std::errc()) latest = std::max(latest, seconds);
  }
  return std::optional<std::uint64_t>(latest);
}

Status tunnel_dns_settable() { return link_dns_available(); }

Status clean_up_tunnel(const std::filesystem::path& record) {
  std::error_code ec;
  if (!std::filesystem::exists(record, ec)) return ok();
  TOVRA_ASSIGN(const std::string text, read_file(record));
  const std::vector<AddedRule> rules = read_record(text);
  if (!rules.empty()) {
    TOVRA_ASSIGN(Rtnl nl, Rtnl::open());
    TOVRA_TRY(delete_rules(nl, rules));
  }
  std::filesystem::remove(record, ec);
  return ok();
}

Status run_tunnel(const TunnelRun& run, ServiceSession& session) {
  if (run.name.size() >= IFNAMSIZ) return fail("the tunnel name " + run.name + " is too long for an interface name here");
  // What a killed run of this tunnel left goes first.
  TOVRA_TRY(clean_up_tunnel(run.record));
  const wgconf::TunnelRoutePlan plan = wgconf::plan_tunnel_routes(run.config);
  TOVRA_ASSIGN(const std::string uapi, engine_configuration(run.config, plan.mark, run.name));

  if (run.engine_file == nullptr) return fail("the WireGuard engine was not checked before the run");
  // The engine in the foreground, so that it ends with this service.
  ProcessCommand command;
  command.program = run.engine;
  command.args = {"-f", run.name};
  command.out = OutputTarget::inherit();
  command.err = OutputTarget::inherit();
  command.network_admin = true;  // it makes the tunnel interface
  TOVRA_ASSIGN(ChildProcess engine, start_process(command, *run.engine_file));
  const auto engine_ended = [&engine] {
    const auto st = engine.try_wait();
    return !st || st->has_value();
  };
  std::vector<AddedRule> added;
  const auto take_down = [&](Rtnl* nl) -> Status {
    Status result = ok();
    if (nl != nullptr && !added.empty()) result = delete_rules(*nl, added);
    // The interface goes with the engine, and its addresses and routes with it.
    if (engine.ask_to_end()) (void)engine.wait_for(std::chrono::seconds(5));
    engine.kill_tree();
    std::error_code ec;
    if (result) std::filesystem::remove(run.record, ec);
    return result;
  };

  // Up to 5 s for the control socket.
  bool listening = false;
  for (int i = 0; i < 250 && !listening; ++i) {
    if (engine_ended()) break;
    listening = socket_listens(run.name);
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!listening) {
    (void)take_down(nullptr);
    return fail("the WireGuard engine did not open its control socket");
  }

  const auto bring_up = [&](Rtnl& nl) -> Status {
    TOVRA_TRY(uapi_set(run.name, uapi));
    const unsigned index = ::if_nametoindex(run.name.c_str());
    if (index == 0) return fail("the interface " + run.name + " is missing: " + os_error_text(errno));
    const int ifindex = static_cast<int>(index);
    TOVRA_TRY(set_link(nl, ifindex, run.config.interface.mtu.value_or(kDefaultMtu)));
    for (const net::IpPrefix& a : run.config.interface.addresses) {
      if (const Status s = add_address(nl, ifindex, a); !s) return fail("address " + net::prefix_text(a) + ": " + s.error().message);
    }
    for (const wgconf::TunnelRoute& route : plan.routes) TOVRA_TRY(add_route(nl, ifindex, route));
    for (const auto& [wanted, family] : {std::pair{plan.rules_v4, AF_INET}, std::pair{plan.rules_v6, AF_INET6}}) {
      if (!wanted) continue;
      for (const RuleKind kind : {RuleKind::keep_main, RuleKind::to_tunnel}) {
        int refused = 0;
        const auto f = static_cast<unsigned char>(family);
        if (const Status s = change_rule(nl, f, kind, plan.mark, true, &refused); !s) {
          return fail(refused == EEXIST ? "a policy rule of the full tunnel (mark " + std::to_string(plan.mark) +
                                              ") exists already; the tunnel replaces none"
                                        : "policy rule: " + s.error().message);
        }
        added.push_back({f, kind, plan.mark});
        TOVRA_TRY(write_record(run.record, added));
      }
    }
    return ok();
  };
  Result<Rtnl> nl = Rtnl::open();
  if (!nl) {
    (void)take_down(nullptr);
    return fail(nl.error());
  }
  if (const Status up = bring_up(*nl); !up) {
    (void)take_down(&*nl);
    return up;
  }
  const int ifindex = static_cast<int>(::if_nametoindex(run.name.c_str()));
  const Result<bool> dns_applied = apply_dns(run, ifindex);
  if (!dns_applied) {
    (void)take_down(&*nl);
    return fail(dns_applied.error());
  }
  session.report_running();
  const bool asked = session.wait_for_stop(engine_ended);
  session.report_stopping();
  if (*dns_applied) revert_link_dns(ifindex);
  const Status down = take_down(&*nl);
  if (!asked) return fail("the WireGuard engine ended by itself");
  return down;
}

}  // namespace tovra::platform
