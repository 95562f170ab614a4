/*
 * Builds a small two-sided network on one machine and judges, by the peer address the target
 * recorded, which way a request travelled. create() checks what the machine offers, makes the
 * namespaces and hands over to build(), which links them, starts the proxy server and then opens
 * the two targets. The later checks run their socket calls or `ip` on the client side and return
 * gtest results that carry the evidence. Two things are kept across calls: the target's request
 * log, which grows as the bed is used, and the routing snapshot that the caller takes before
 * starting a core and hands back to tunnel_gone().
 */
#include "tests/coreconfig/e2e/tun_testbed.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "common/json/value.h"
#include "desktop/coreconfig/sing_box_config.h"
#include "platform/posix/unique_fd.h"
#include "tests/coreconfig/e2e/proxy_fetch.h"
#include "tests/coreconfig/e2e/test_servers.h"

namespace tovra::test::e2e {
namespace {

using Clock = std::chrono::steady_clock;
const std::string kTunName(coreconfig::kTunInterfaceName);

// The calling thread's interfaces. if_nameindex asks the kernel over
// netlink, which answers for the thread's namespace (/sys/class/net would
// show the namespace sysfs was mounted in).
std::vector<std::string> interface_names() {
  // A failed enumeration leaves the list empty, which create() refuses just as it does a list with
  // extra interfaces.
  std::vector<std::string> names;
  if (struct if_nameindex* list = ::if_nameindex()) {
    // The array ends with an entry of index 0 whose name is null, so the loop tests the index and
    // never builds a string from that entry. The names are copied out before the list is freed.
    for (const struct if_nameindex* i = list; i->if_index != 0; ++i) names.emplace_back(i->if_name);
    ::if_freenameindex(list);
  }
  return names;
}

// IFF_UP and the IPv4 address of `name` in the calling thread's namespace;
// nothing when there is no such interface.
struct InterfaceState {
  bool up = false;
  std::optional<in_addr> address;
};
std::optional<InterfaceState> interface_state(const std::string& name) {
  // The socket carries no traffic. It is a handle for the ioctls, and it belongs to the namespace
  // of the thread that opens it, so callers must already be on a thread of the side they ask
  // about.
  const platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::nullopt;
  ifreq request{};
  // The request starts zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
  // terminated.
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) return std::nullopt;
  InterfaceState state;
  state.up = (request.ifr_flags & IFF_UP) != 0;
  // The request can be used again because the name lies outside the union that the flags were
  // written to. An interface without an IPv4 address fails here, which leaves `address` empty but
  // still reports the interface.
  if (::ioctl(fd.get(), SIOCGIFADDR, &request) == 0) {
    state.address = reinterpret_cast<const sockaddr_in*>(&request.ifr_addr)->sin_addr;
  }
  return state;
}

// The source address the kernel picks for a TCP-less flow to address:port:
// the address of the interface its route leaves by.
std::optional<in_addr> route_source(const std::string& address, std::uint16_t port) {
  const platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  // Connecting a UDP socket sends nothing: the kernel looks up the route and fixes the local
  // address, which getsockname then reads. With no route the connect fails and the result is
  // empty.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return std::nullopt;
  sockaddr_in from{};
  socklen_t size = sizeof from;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&from), &size) != 0) return std::nullopt;
  return from.sin_addr;
}

std::string address_text(const std::optional<in_addr>& address) {
  if (!address) return "none";
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &*address, text, sizeof text);
  return text;
}

const TestCertificates& check_certificates() {
  // Made on first use and kept for the process. The HTTPS target and check_ca_pem() must share
  // this one set, or a client trusting the CA would reject the server's certificate.
  static const TestCertificates made = make_test_certificates({"check.tovra.test", kTunTargetAddress});
  return made;
}

}  // namespace

// A missing privilege, device or namespace just fills `why_not` and returns null, so the caller
// can skip. A failure in build() also records a test failure, which the caller tells apart with
// HasFailure().
std::unique_ptr<TunTestbed> TunTestbed::create(const std::string& sing_box, std::string& why_not) {
  if (::geteuid() != 0) {
    why_not = "the TUN testbed needs root (CAP_NET_ADMIN for the veth pair and the TUN interface)";
    return nullptr;
  }
  // A probe: opening the device creates no interface, so closing it leaves nothing behind.
  if (const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC); tun >= 0) {
    ::close(tun);
  } else {
    why_not = std::string("/dev/net/tun cannot be opened: ") + std::strerror(errno);
    return nullptr;
  }
  // The client side gets a default route: it must be a namespace of the
  // test's own, never the machine's.
  if (const std::vector<std::string> names = interface_names(); names != std::vector<std::string>{"lo"}) {
    why_not = "the test process is not alone in a network namespace of its own (it sees " +
              std::to_string(names.size()) + " interfaces); its main enters one before any thread";
    return nullptr;
  }
  // The constructor is private, so std::make_unique cannot be used. From here on every early
  // return destroys a half-built bed, which is why the destructor tests `client_` first.
  std::unique_ptr<TunTestbed> bed(new TunTestbed());
  bed->client_ = NetNamespace::current(why_not);
  if (!bed->client_) return nullptr;
  bed->server_side_ = NetNamespace::create(why_not);
  if (!bed->server_side_) return nullptr;
  if (testing::AssertionResult built = bed->build(sing_box); !built) {
    ADD_FAILURE() << built.message();
    why_not = built.message();
    return nullptr;
  }
  return bed;
}

// The steps depend on each other: the link must exist before the default route can name its far
// end, and the target's address must be on the server side's loopback before the targets bind to
// it. The first step that fails ends the build with its own message.
testing::AssertionResult TunTestbed::build(const std::string& sing_box) {
  const VethPair pair{kTunClientLink, std::string(kTunClientAddress) + "/24", "tbserver0",
                      std::string(kTunServerAddress) + "/24"};
  // The client end's IPv6 link-local address gets its local route once it
  // is no longer tentative; without duplicate address detection that is at
  // once, and it is waited for, so that the routing taken before a start is
  // settled.
  if (auto no_dad = client_->run({"sysctl", "-q", "-w", "net.ipv6.conf.default.accept_dad=0"}); !no_dad) {
    return no_dad;
  }
  if (auto linked = link_veth(*client_, *server_side_, pair); !linked) return linked;
  if (auto settled = link_local_route_present(); !settled) return settled;
  if (auto routed = client_->run({"ip", "route", "add", "default", "via", kTunServerAddress}); !routed) return routed;
  // Linux accepts packets for any address the host holds, whichever interface they come in by.
  // Requests arriving over the veth therefore reach this loopback address without forwarding,
  // which is what makes the direct route work.
  if (auto added = server_side_->run({"ip", "address", "add", std::string(kTunTargetAddress) + "/32", "dev", "lo"});
      !added) {
    return added;
  }

  const KeyMaterial& keys = key_material(sing_box);
  if (!keys.error.empty()) return testing::AssertionFailure() << keys.error;
  const auto config = dir_ / "server.json";
  // The DNS server: a plain DNS listener whose questions the server's own
  // DNS answers from a fixed table.
  json::Object dns_in{{"type", "direct"}, {"tag", "dns-in"}, {"listen", kTunDnsAddress},
                      {"listen_port", 53u},   {"network", "udp"}};
  json::Object answer_dns{{"inbound", json::Array{"dns-in"}}, {"action", "hijack-dns"}};
  json::Value server = sing_box_server(
      json::Array{shadowsocks_inbound(keys, kTunServerPort, kTunServerAddress), std::move(dns_in)},
      json::Array{std::move(answer_dns)});
  json::Object hosts{{"type", "hosts"}, {"tag", "hosts"},
                     {"predefined", json::Object{{kTunTargetName, kTunTargetAddress}}}};
  server.as_object().set("dns", json::Object{{"servers", json::Array{std::move(hosts)}}});
  server.as_object().find("route")->as_object().set("default_domain_resolver", "hosts");
  write_all(config, json::to_indented(server));
  std::vector<std::string> line = server_side_->command({sing_box, "run", "-c", config.string()});
  // ChildProcess takes the program apart from its arguments, so the first word is copied out
  // before it is erased from the list.
  const std::string program = line.front();
  line.erase(line.begin());
  server_ = std::make_unique<ChildProcess>(program, line, dir_ / "server.log");
  if (auto up = server_side_->inside([&] { return wait_for_listener(*server_, kTunServerAddress, kTunServerPort); });
      !up) {
    return up;
  }
  server_link_ = shadowsocks_link(keys, kTunServerAddress, kTunServerPort);

  // A socket stays in the namespace of the thread that opened it. Constructing the target inside
  // the server side puts its listener there, while the test's own threads can still ask the object
  // for its port and requests.
  target_ = server_side_->inside(
      [] { return std::make_unique<HttpTarget>(kTunTargetAddress, "tovra TUN testbed target\n"); });
  if (!target_->listening()) return testing::AssertionFailure() << "the HTTP target could not listen";
  check_target_ = server_side_->inside([] {
    return std::make_unique<HttpsServer>(
        check_certificates(),
        [](const test::SeenRequest& r) {
          ScriptedResponse answer;
          // The end of the path decides: "/a/generate_204" gets 204, "/" gets 404.
          answer.status = r.target.ends_with("/generate_204") ? 204 : 404;
          return answer;
        },
        kTunTargetAddress);
  });
  return testing::AssertionSuccess();
}

// Looks every 20 ms for up to 5 s. A failing `ip` command is returned at once rather than retried,
// and `routes` keeps the last listing for the timeout message.
testing::AssertionResult TunTestbed::link_local_route_present() const {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  std::string routes;
  while (Clock::now() < deadline) {
    if (auto shown = client_->run({"ip", "-6", "route", "show", "table", "local", "dev", kTunClientLink}, routes);
        !shown) {
      return shown;
    }
    if (routes.find("local fe80:") != std::string::npos) return testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return testing::AssertionFailure() << "no local route for the link-local address of " << kTunClientLink
                                     << " within 5 s:\n"
                                     << routes;
}

// The body runs while the client namespace still exists. The members then go in reverse order of
// declaration: the server process and the targets before the namespaces, and the directory with
// the server's files last.
TunTestbed::~TunTestbed() {
  // Deleting one end deletes both: the client side is left with loopback
  // only, ready for the next testbed of the process.
  if (client_) (void)client_->run({"ip", "link", "del", kTunClientLink});
}

testing::AssertionResult TunTestbed::wait_for_tunnel(const std::function<bool()>& core_running,
                                                     std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  std::optional<InterfaceState> tun;
  std::optional<in_addr> source;
  while (Clock::now() < deadline) {
    // Asked before each look at the interface, so a core that died is reported without waiting for
    // the limit. An empty function skips the question.
    if (core_running && !core_running()) return testing::AssertionFailure() << "the core ended before " << kTunName << " was up";
    // The interface comes up before sing-box installs its routes: the
    // route to the target must lead into it too.
    run_in_client([&] {
      tun = interface_state(kTunName);
      source = route_source(kTunTargetAddress, target_->port());
    });
    if (tun && tun->up && tun->address && source && tun->address->s_addr == source->s_addr) {
      return testing::AssertionSuccess();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return testing::AssertionFailure() << "within " << limit.count() << " ms " << kTunName << " was "
                                     << (!tun ? "not there" : tun->up ? "up" : "down") << " with address "
                                     << address_text(tun ? tun->address : std::nullopt)
                                     << ", and the route to the target left from " << address_text(source);
}

std::string TunTestbed::check_url(const std::string& path) const {
  return std::string("https://") + kTunTargetAddress + ":" + std::to_string(check_target_->port()) + path;
}

const std::string& TunTestbed::check_ca_pem() const { return check_certificates().ca_pem; }

void TunTestbed::use_server_dns(state::TovraSettings& settings) { settings.remote_dns = kTunDnsAddress; }

DnsAnswer TunTestbed::resolve_in_client(const std::string& name) const {
  return run_in_client([&] {
    std::string errors;
    // Up to three questions. Any answer ends the loop, whatever its rcode. The errors of earlier
    // attempts are put in front of the last one's, so `error` can hold text even when `answered`
    // is true: an answer at the second attempt still carries "attempt 1: ...".
    for (int attempt = 1;; ++attempt) {
      DnsAnswer answer = query_a_records(kTunQueryAddress, 53, name);
      if (answer.answered || attempt == 3) {
        answer.error = errors + answer.error;
        return answer;
      }
      errors += "attempt " + std::to_string(attempt) + ": " + answer.error + "\n";
    }
  });
}

testing::AssertionResult TunTestbed::request_target(const std::string& path, Route route) const {
  return fetched(path, target_->url(path), {}, route);
}

testing::AssertionResult TunTestbed::request_target_by_name(const std::string& path, const std::string& address,
                                                            Route route) const {
  const std::string port = std::to_string(target_->port());
  return fetched(path, std::string("http://") + kTunTargetName + ":" + port + path,
                 std::string(kTunTargetName) + ":" + port + ":" + address, route);
}

testing::AssertionResult TunTestbed::fetched(const std::string& path, const std::string& url,
                                             const std::string& resolve, Route route) const {
  const FetchOutcome got = run_in_client([&] { return fetch_with_retries("", url, 3, resolve); });
  if (!got.transferred) return testing::AssertionFailure() << "GET " << url << " failed:\n" << got.error;
  // Comparing the body as well as the status rules out a 200 from something other than the target.
  if (got.status != 200 || got.body != target_->body()) {
    return testing::AssertionFailure() << "GET " << url << " answered " << got.status << ": " << got.body;
  }
  const std::string expected = route == Route::tunnel ? kExitAddress : kTunClientAddress;
  int seen = 0;
  // Goes through every request recorded so far for this path, retries and earlier calls included.
  // One arrival by the other way fails the check, so a path asked for directly must not be used
  // again for the tunnel; callers give each request its own.
  for (const SeenRequest& r : target_->requests()) {
    if (r.path != path) continue;
    ++seen;
    if (r.peer != expected) {
      return testing::AssertionFailure() << "GET " << path << " arrived from " << r.peer << ", not from " << expected
                                         << (route == Route::tunnel ? " (the test server's exit)"
                                                                    : " (the client side itself)");
    }
  }
  if (seen == 0) return testing::AssertionFailure() << "GET " << path << " answered, but never reached the target";
  return testing::AssertionSuccess();
}

ClientRouting TunTestbed::client_routing() const {
  ClientRouting routing;
  // The families are always taken in the same order, so two snapshots can be compared as plain
  // text. A failing `ip` marks the test as failed but does not stop the snapshot.
  for (const char* family : {"-4", "-6"}) {
    std::string rules;
    std::string routes;
    EXPECT_TRUE(client_->run({"ip", family, "rule", "show"}, rules));
    EXPECT_TRUE(client_->run({"ip", family, "route", "show", "table", "all"}, routes));
    routing.rules += rules;
    routing.routes += routes;
  }
  return routing;
}

bool TunTestbed::tunnel_interface_present() const {
  // The lookup answers for the calling thread's namespace, hence the client-side thread; 0 means
  // there is no such interface.
  return run_in_client([] { return ::if_nametoindex(kTunName.c_str()) != 0; });
}

// Looks once and does not wait, so the core must have ended before the call. The interface's
// absence is not enough: its routes vanish with it, but policy rules stay until someone deletes
// them. The comparison is of exact text, so a changed order also counts as a difference.
testing::AssertionResult TunTestbed::tunnel_gone(const ClientRouting& before) const {
  if (tunnel_interface_present()) return testing::AssertionFailure() << kTunName << " is still there";
  const ClientRouting after = client_routing();
  if (after.rules != before.rules) {
    return testing::AssertionFailure() << "rules left behind; before:\n" << before.rules << "after:\n" << after.rules;
  }
  if (after.routes != before.routes) {
    return testing::AssertionFailure() << "routes left behind; before:\n"
                                       << before.routes << "after:\n"
                                       << after.routes;
  }
  return testing::AssertionSuccess();
}

std::string TunTestbed::server_log() const {
  // Also works for a bed whose server was never started, since the log is added only when there is
  // a process.
  std::string text = "--- test server (" + (server_ ? server_->command() : std::string("not started")) + "):\n";
  if (server_) text += server_->log_text();
  return text + "--- server.json:\n" + read_all(dir_ / "server.json");
}

}  // namespace tovra::test::e2e
