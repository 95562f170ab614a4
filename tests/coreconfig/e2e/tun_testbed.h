#pragma once
// A testbed for TUN mode: the client side is the network namespace the test
// process runs in (its main entered a fresh one before any thread, so every
// core the process starts, from whichever thread, is there too); the server
// side is a second namespace joined to it by a veth pair, holding a sing-box
// Shadowsocks 2022 server and an HTTP target on an address of the server
// side's own loopback. The client side's default route points at the server
// side, which routes nowhere else: nothing can leave the machine.
//
// The target is reachable both ways, and tells them apart: a request that
// bypasses the tunnel arrives from the client's veth address, one carried by
// the tunnel and the server arrives from the server's exit address.
// Neither target is reachable from this machine's own namespace.
//
// Use: create(), import server_link() as the user would, start the client
// core in TUN mode (by hand or through the connection runtime), then
// wait_for_tunnel(), request_target(path, Route::tunnel); with
// use_server_dns() in the settings, resolve_in_client(kTunTargetName) and
// request_target_by_name() as well; the program's health check against
// check_url() trusting check_ca_pem(); after the stop, tunnel_gone(routing
// taken before the start).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "desktop/state/records/settings.h"
#include "tests/coreconfig/e2e/child_process.h"
#include "tests/coreconfig/e2e/dns_query.h"
#include "tests/coreconfig/e2e/http_target.h"
#include "tests/coreconfig/e2e/key_material.h"
#include "tests/support/https_server.h"
#include "tests/support/net_namespace.h"
#include "tests/support/temp_dir.h"

namespace tovra::test::e2e {

inline constexpr const char* kTunClientLink = "tbclient0";        // the client side's veth end
inline constexpr const char* kTunClientAddress = "10.231.0.1";    // on it
inline constexpr const char* kTunServerAddress = "10.231.0.2";    // the server side's end; the server listens here
inline constexpr const char* kTunTargetAddress = "198.51.100.10";  // on the server side's loopback
inline constexpr std::uint16_t kTunServerPort = 8388;
// The target's name. Only the server side's DNS server knows it, and that
// listens on the server side's loopback, which only the server can reach.
inline constexpr const char* kTunTargetName = "target.tovra.test";
inline constexpr const char* kTunDnsAddress = "127.0.0.53";
// Where the client's applications send their DNS questions: an address on
// the far side that nothing answers, so only the tunnel can.
inline constexpr const char* kTunQueryAddress = "198.51.100.53";

// How a request reached the target.
enum class Route { direct, tunnel };

// The client side's routing as `ip` prints it: the policy rules and the
// routes of every table, IPv4 and IPv6.
struct ClientRouting {
  std::string rules;
  std::string routes;
  bool operator==(const ClientRouting&) const = default;
};

class TunTestbed {
 public:
  // Needs root, /dev/net/tun and a process alone in its namespace (only
  // loopback there). Null, with `why_not` said, when the machine or the
  // process lacks one of them; a failure of the test as well when the
  // building itself fails.
  static std::unique_ptr<TunTestbed> create(const std::string& sing_box, std::string& why_not);
  ~TunTestbed();
  TunTestbed(const TunTestbed&) = delete;
  TunTestbed& operator=(const TunTestbed&) = delete;

  // The share link the user imports for the test server.
  const std::string& server_link() const { return server_link_; }
  // An HTTPS check target beside the HTTP one: 204 for ".../generate_204",
  // 404 for anything else, under a certificate for kTunTargetAddress that
  // check_ca_pem() signed.
  std::string check_url(const std::string& path = "/generate_204") const;
  const std::string& check_ca_pem() const;
  // Points the settings' remote DNS at the server side's DNS server, as a
  // user would enter a provider's resolver.
  static void use_server_dns(state::TovraSettings& settings);
  const NetNamespace& client() const { return *client_; }
  const NetNamespace& server_side() const { return *server_side_; }
  // Runs `fn` on a thread of the client side and returns what it returns.
  template <class F>
  auto run_in_client(F&& fn) const {
    return client_->inside(std::forward<F>(fn));
  }

  // Waits until the TUN interface is up and the client side routes the
  // target into it; fails at once when `core_running` says the core ended.
  testing::AssertionResult wait_for_tunnel(const std::function<bool()>& core_running = {},
                                           std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // A plain GET of `path` from the client side, with no proxy settings (sent
  // again when a freshly started core cuts it once). Succeeds when the
  // target answered and every arrival of `path` came by `route`.
  testing::AssertionResult request_target(const std::string& path, Route route) const;
  // The A records of `name` for a question from the client side to
  // kTunQueryAddress (asked again when a freshly started core cuts it once).
  DnsAnswer resolve_in_client(const std::string& name) const;
  // The same GET by kTunTargetName, which the application's resolver found
  // at `address`.
  testing::AssertionResult request_target_by_name(const std::string& path, const std::string& address,
                                                  Route route) const;
  ClientRouting client_routing() const;
  bool tunnel_interface_present() const;
  // The TUN interface is gone and the rules and routes are those `before`.
  testing::AssertionResult tunnel_gone(const ClientRouting& before) const;
  // The test server's output and configuration, for failure messages.
  std::string server_log() const;

 private:
  TunTestbed() = default;
  testing::AssertionResult build(const std::string& sing_box);
  testing::AssertionResult link_local_route_present() const;
  testing::AssertionResult fetched(const std::string& path, const std::string& url, const std::string& resolve,
                                   Route route) const;

  TempDir dir_;
  std::unique_ptr<NetNamespace> client_;
  std::unique_ptr<NetNamespace> server_side_;
  std::unique_ptr<HttpTarget> target_;
  std::unique_ptr<HttpsServer> check_target_;
  std::unique_ptr<ChildProcess> server_;
  std::string server_link_;
};

}  // namespace tovra::test::e2e
