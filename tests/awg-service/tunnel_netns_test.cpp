// The helper's tunnel on Linux, end to end, in two network namespaces of the
// test's own: a WireGuard peer (the same userspace engine) with an HTTP
// server behind it in one, the helper's tunnel service in the other.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <cstring>
#include <thread>

#include "common/text/path_text.h"
#include "common/text/text.h"
#include "platform/hidden_command.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "tests/support/fake_resolved.h"
#include "tests/support/net_namespace.h"
#include "tests/support/protect_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wireguard_peer.h"

namespace tovra::awg::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovra::test::NetNamespace;
using tovra::test::read_all;
using tovra::test::write_all;

using tovra::test::http_get;
using tovra::test::WireGuardPeer;
using KeyPair = tovra::test::WgKeyPair;
constexpr auto key_pair = tovra::test::wg_key_pair;

// The peer's address as the tunnel's endpoint sees it.
constexpr std::string_view kServer = "198.51.100.1";

class TunnelNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    a_ = NetNamespace::create(why);
    if (!a_) GTEST_SKIP() << why;
    b_ = NetNamespace::create(why);
    ASSERT_TRUE(b_) << why;
    const std::string tag = std::to_string(::getpid() % 100000);
    peer_if_ = "wgp" + tag;
    tunnel_ = "Tovra" + tag;
    ASSERT_TRUE(tovra::test::link_veth(*a_, *b_, {"va" + tag, "10.231.0.1/24", "vb" + tag, "10.231.0.2/24"}));
    // The peer's endpoint is a server elsewhere, behind a gateway of b's
    // LAN: a host of the LAN itself is no endpoint.
    ASSERT_TRUE(a_->run({"ip", "address", "add", std::string(kServer) + "/32", "dev", "lo"}));
    ASSERT_TRUE(b_->run({"ip", "route", "add", std::string(kServer) + "/32", "via", "10.231.0.1"}));

    // The peer: the engine in namespace a, with 10.99.0.1 on its interface
    // and 192.0.2.80 (reachable only through the tunnel) on loopback.
    start_peer("");
    ASSERT_TRUE(peer_);
    root_env_.emplace("TOVRA_AWG_TEST_ROOT", text::path_text(dir_ / "root").value());

    // The helper runs as root and installs only what no other user can
    // change: run a copy of it and of the engine beside it from this test's
    // own folder, since the build folder may be another user's.
    const fs::path built = TOVRA_AWG_HELPER;
    const fs::path engine = built.parent_path() / "amneziawg-go";
    fs::create_directories(dir_ / "helper");
    helper_ = dir_ / "helper" / built.filename();
    fs::copy_file(built, helper_);
    fs::copy_file(engine, dir_ / "helper" / engine.filename());
  }

  // The peer with the engine's AmneziaWG lines `obfuscation`; one started
  // before goes first.
  void start_peer(const std::string& obfuscation) {
    peer_.reset();
    WireGuardPeer::Options options;
    options.engine = TOVRA_WIREGUARD_GO;
    options.interface = peer_if_;
    options.keys = server_;
    options.client_public_hex = client_.public_hex;
    options.client_allowed = "10.99.0.2/32";
    options.address = "10.99.0.1/24";
    options.obfuscation = obfuscation;
    peer_ = WireGuardPeer::start(*a_, options);
  }

  void TearDown() override {
    if (!a_) return;
    if (b_) (void)helper({"stop", config_path()});
    peer_.reset();
  }

  std::string config_path() const { return text::path_text(dir_ / "user" / (tunnel_ + ".conf")).value(); }

  void write_config(const std::string& allowed, const std::string& extra = "",
                    const std::string& endpoint = std::string(kServer) + ":51820") {
    write_all(dir_ / "user" / (tunnel_ + ".conf"),
              "[Interface]\nPrivateKey = " + client_.private_b64 + "\nAddress = 10.99.0.2/32\n" + extra +
                  "\n[Peer]\nPublicKey = " + server_.public_b64 + "\nEndpoint = " + endpoint + "\nAllowedIPs = " +
                  allowed + "\nPersistentKeepalive = 25\n");
  }

  // The helper run in namespace b: its exit code and standard output. With
  // `hosts_` set, it (and the service it starts) reads names from that file
  // laid over /etc/hosts in a mount namespace of its own.
  std::pair<std::uint32_t, std::string> helper(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {helper_.string()};
    if (hosts_) {
      argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
              "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts_->string(), helper_.string()};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    argv = b_->command(argv);
    platform::ProcessCommand command;
    command.program = argv[0];
    command.args.assign(argv.begin() + 1, argv.end());
    const auto out = platform::run_hidden_command(command, 40s);
    EXPECT_TRUE(out) << out.error().message;
    if (!out) return {999, ""};
    return {out->status.code, out->stdout_bytes};
  }

  // The age in seconds of the handshake a "status" answer reports; -1
  // without one.
  static long handshake_age(const std::string& status) {
    const std::string key = "running\nlast_handshake_time_sec=";
    if (!status.starts_with(key)) return -1;
    const long at = std::stol(status.substr(key.size()));
    return at == 0 ? -1 : static_cast<long>(::time(nullptr)) - at;
  }

  std::string in_b(const std::vector<std::string>& argv) {
    std::string out;
    EXPECT_TRUE(b_->run(argv, out));
    return out;
  }
  std::string get_from_b(const std::string& ip) { return b_->inside([&] { return http_get(ip, 8080); }); }
  // Every route of every table and every rule, both families, in b, once
  // the link's own IPv6 address has settled (it comes a moment after the
  // link is up, and with it a route).
  std::string routing_in_b() {
    for (int i = 0; i < 100; ++i) {
      const std::string addresses = in_b({"ip", "-6", "address", "show", "scope", "link"});
      if (addresses.find("fe80") != std::string::npos && addresses.find("tentative") == std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    std::string all;
    for (const char* family : {"-4", "-6"}) {
      all += in_b({"ip", family, "route", "show", "table", "all"});
      all += in_b({"ip", family, "rule", "show"});
    }
    return all;
  }
  // validate and install of the text written agree: an accepted one
  // carries the peer's network and is stopped again; a refused one says
  // `refused` in the log and leaves no interface.
  void expect_validate_and_install_agree(const std::string& refused) {
    const std::uint32_t validated = helper({"validate", config_path()}).first;
    const std::uint32_t installed = helper({"install", config_path()}).first;
    EXPECT_EQ(validated, installed) << helper_log();
    if (refused.empty()) {
      EXPECT_EQ(installed, 0u) << helper_log();
      EXPECT_EQ(get_from_b("10.99.0.1"), "through the tunnel") << helper_log();
      EXPECT_EQ(helper({"stop", config_path()}).first, 0u);
      return;
    }
    EXPECT_EQ(installed, 1u);
    EXPECT_NE(helper_log().find(refused), std::string::npos) << helper_log();
    EXPECT_EQ(in_b({"ip", "-o", "link", "show"}).find(tunnel_), std::string::npos);
  }
  std::string helper_log() const {
    std::string all;
    for (const std::string name : {"tovra-awg-service", tunnel_.c_str()}) {
      const fs::path log = dir_ / "root" / "log" / (name + ".log");
      if (fs::exists(log)) all += read_all(log);
    }
    return all;
  }

  tovra::test::TempDir dir_;
  fs::path helper_;
  std::unique_ptr<NetNamespace> a_;
  std::unique_ptr<NetNamespace> b_;
  KeyPair server_ = key_pair(2);
  KeyPair client_ = key_pair(1);
  std::string peer_if_;
  std::string tunnel_;
  std::unique_ptr<WireGuardPeer> peer_;
  std::optional<tovra::test::ScopedEnvVar> root_env_;
  std::optional<fs::path> hosts_;
};

TEST_F(TunnelNetnsTest, SplitTunnelCarriesThePeersNetworkOnly) {
  write_config("10.99.0.0/24");
  ASSERT_EQ(helper({"validate", config_path()}).first, 0u);
  ASSERT_EQ(helper({"install", config_path()}).first, 0u);

  EXPECT_NE(in_b({"ip", "address", "show", "dev", tunnel_}).find("inet 10.99.0.2/32"), std::string::npos);
  EXPECT_NE(in_b({"ip", "route", "show", "dev", tunnel_}).find("10.99.0.0/24"), std::string::npos);
  EXPECT_EQ(get_from_b("10.99.0.1"), "through the tunnel");
  // The status tells the engine's latest handshake, which the request
  // through the tunnel needed: a moment ago.
  const auto [code, status] = helper({"status", config_path()});
  EXPECT_EQ(code, 0u);
  const long age = handshake_age(status);
  EXPECT_TRUE(age >= 0 && age <= 30) << status;
  // Nothing else goes into the tunnel.
  EXPECT_EQ(get_from_b("192.0.2.80"), "");
  // The administrators' copy of the configuration is gone once it runs.
  EXPECT_FALSE(fs::exists(dir_ / "root" / "config" / (tunnel_ + ".conf")));

  ASSERT_EQ(helper({"stop", config_path()}).first, 0u);
  EXPECT_EQ(helper({"status", config_path()}).first, 1u);
  std::string links;
  ASSERT_TRUE(b_->run({"ip", "-o", "link", "show"}, links));
  EXPECT_EQ(links.find(tunnel_), std::string::npos);
  EXPECT_EQ(in_b({"ip", "route", "show", "table", "all", "10.99.0.0/24"}), "");
  // A second stop finds nothing to do.
  EXPECT_EQ(helper({"stop", config_path()}).first, 0u);
}

TEST_F(TunnelNetnsTest, FullTunnelTakesEverythingButTheEnginesOwnPackets) {
  const std::string rules_before = in_b({"ip", "rule", "show"});
  write_config("0.0.0.0/0");
  ASSERT_EQ(helper({"install", config_path()}).first, 0u);
  EXPECT_EQ(get_from_b("192.0.2.80"), "through the tunnel");
  EXPECT_EQ(get_from_b("10.99.0.1"), "through the tunnel");
  EXPECT_NE(in_b({"ip", "route", "show", "table", "51820"}).find("default dev " + tunnel_), std::string::npos);
  EXPECT_NE(in_b({"ip", "rule", "show"}), rules_before);

  // Installing again replaces the running service with the new one.
  ASSERT_EQ(helper({"install", config_path()}).first, 0u);
  EXPECT_EQ(get_from_b("192.0.2.80"), "through the tunnel");

  ASSERT_EQ(helper({"stop", config_path()}).first, 0u);
  EXPECT_EQ(in_b({"ip", "rule", "show"}), rules_before);
  EXPECT_EQ(in_b({"ip", "route", "show", "table", "51820"}), "");
  EXPECT_EQ(get_from_b("192.0.2.80"), "");
}

TEST_F(TunnelNetnsTest, PlainAndObfuscatedTextsRunAndAValueTheEngineCannotReadIsRefused) {
  // AmneziaWG parameters that leave the packets as WireGuard's run.
  for (const char* plain : {"Jc = 0\nS1 = 0\nH1 = 0\n", "Jc = 0\nS1 = 0\nS2 = 0\nH1 = 1\nH2 = 2\nH3 = 3\nH4 = 4\n"}) {
    SCOPED_TRACE(plain);
    write_config("10.99.0.0/24", plain);
    ASSERT_EQ(helper({"validate", config_path()}).first, 0u) << helper_log();
    ASSERT_EQ(helper({"install", config_path()}).first, 0u) << helper_log();
    EXPECT_EQ(get_from_b("10.99.0.1"), "through the tunnel");
    ASSERT_EQ(helper({"stop", config_path()}).first, 0u);
  }

  // Obfuscation, with a peer that obfuscates the same way.
  start_peer("jc=4\njmin=40\njmax=70\ns1=15\ns2=18\ns3=11\ns4=7\nh1=5\nh2=600-700\nh3=9\nh4=10\n");
  ASSERT_TRUE(peer_);
  write_config("10.99.0.0/24",
               "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 15\nS2 = 18\nS3 = 11\nS4 = 7\nH1 = 5\nH2 = 600-700\nH3 = 9\n"
               "H4 = 10\nI1 = <b 0xc2000000><r 8>\n");
  ASSERT_EQ(helper({"validate", config_path()}).first, 0u) << helper_log();
  ASSERT_EQ(helper({"install", config_path()}).first, 0u) << helper_log();
  EXPECT_EQ(get_from_b("10.99.0.1"), "through the tunnel") << helper_log();
  ASSERT_EQ(helper({"stop", config_path()}).first, 0u);

  // Another H1 than the peer's: the service runs, the server answers no
  // handshake, and the status says there was none.
  write_config("10.99.0.0/24",
               "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 15\nS2 = 18\nS3 = 11\nS4 = 7\nH1 = 6\nH2 = 600-700\nH3 = 9\n"
               "H4 = 10\n");
  ASSERT_EQ(helper({"install", config_path()}).first, 0u) << helper_log();
  EXPECT_EQ(get_from_b("10.99.0.1"), "");
  EXPECT_EQ(helper({"status", config_path()}), (std::pair<std::uint32_t, std::string>{0, "running\nlast_handshake_time_sec=0\n"}));
  ASSERT_EQ(helper({"stop", config_path()}).first, 0u);

  // The engine reads a padding as a 16-bit number.
  write_config("10.99.0.0/24", "Jc = 4\nS1 = 70000\n");
  EXPECT_EQ(helper({"validate", config_path()}).first, 1u);
  EXPECT_EQ(helper({"install", config_path()}).first, 1u);
  EXPECT_EQ(helper({"status", config_path()}).first, 1u);
  EXPECT_NE(helper_log().find("[Interface] S1: invalid value: \"70000\""), std::string::npos) << helper_log();
  std::string links;
  ASSERT_TRUE(b_->run({"ip", "-o", "link", "show"}, links));
  EXPECT_EQ(links.find(tunnel_), std::string::npos);
}

// The engine started alone in namespace b and handed `lines` after a key:
// whether it refused them at once (errno other than 0).
bool engine_refuses(const NetNamespace& ns, const std::string& private_hex, const std::string& lines) {
  const std::string name = "awgx" + std::to_string(::getpid() % 100000);
  platform::ProcessCommand command;
  const std::vector<std::string> argv = ns.command({TOVRA_WIREGUARD_GO, "-f", name});
  command.program = argv[0];
  command.args.assign(argv.begin() + 1, argv.end());
  auto engine = platform::start_process(command);
  EXPECT_TRUE(engine) << engine.error().message;
  if (!engine) return false;
  const std::string reply = tovra::test::wg_control(name, "set=1\nprivate_key=" + private_hex + "\n" + lines);
  if (engine->ask_to_end()) (void)engine->wait_for(2s);
  engine->kill_tree();
  EXPECT_NE(reply.find("errno="), std::string::npos) << "no answer from the engine";
  return reply.find("errno=") != std::string::npos && reply.find("errno=0\n") == std::string::npos;
}

// validate and install agree on every text: what the reader passes the
// engine takes at install and runs at its limits (a peer obfuscated alike
// answers through the tunnel); what it refuses, both refuse with the key
// named, before any engine runs. The values that would make the engine
// allocate gigabytes or panic are never handed to it; those it checks at
// install it is shown to refuse itself.
TEST_F(TunnelNetnsTest, ValidateAndInstallAgreeWithTheEnginesOwnLimits) {
  const std::string protection = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  const std::string protection_hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  struct Case {
    const char* label;
    std::string extra;
    // Accepted: the peer's engine lines. Refused: the lines the engine is
    // shown to refuse itself (empty: not handed to it).
    std::string engine_lines;
    std::string refused;  // what the log says; empty: accepted
  };
  const std::vector<Case> cases = {
      {"every limit reached",
       "Jc = 122\nJmin = 1419\nJmax = 1420\nS1 = 1272\nS2 = 1328\nS3 = 1356\nS4 = 564\nH1 = 100-200\nH2 = 201-300\n"
       "H3 = 5\nH4 = 6\nI1 = <b 0xc2000000><r 1400><t>\nI2 = <rc 1420>\nI3 = <rd 0>\nI4 = <b 01ff>\nI5 = <t>\n",
       "s1=1272\ns2=1328\ns3=1356\ns4=564\nh1=100-200\nh2=201-300\nh3=5\nh4=6\n", ""},
      {"header protection with its paddings",
       "S1 = 12\nS2 = 12\nS3 = 12\nS4 = 12\nHeaderProtectionKey = " + protection + "\n",
       "s1=12\ns2=12\ns3=12\ns4=12\nheader_protection_key=" + protection_hex + "\n", ""},
      {"junk sizes backwards", "Jc = 3\nJmin = 65000\nJmax = 10\n", "", "[Interface] Jmin: Jmin = 65000 is above Jmax = 10"},
      {"gigabyte junk", "Jc = 1\nJmin = 4000000000\nJmax = 4000000001\n", "",
       "[Interface] Jmax: Jmax = 4000000001: a junk packet of that size does not fit"},
      {"the most junk packets", "Jc = 4294967295\n", "", "[Interface] Jc: Jc = 4294967295: one handshake would send"},
      {"more junk than one batch", "Jc = 20000\n", "", "[Interface] Jc: Jc = 20000: one handshake would send 20001"},
      {"a random run of 1.5 GB", "I1 = <r 1500000000>\n", "", "[Interface] I1: <r> needs a size from 0 to 65535"},
      {"a negative random run", "I1 = <r -1>\n", "", "[Interface] I1: <r> needs a size from 0 to 65535"},
      {"equal headers", "H1 = 7\nH2 = 7\n", "h1=7\nh2=7\n", "[Interface] H2: H2 = 7 overlaps H1 = 7"},
      {"overlapping headers", "H1 = 100-200\nH2 = 150-250\n", "h1=100-200\nh2=150-250\n",
       "[Interface] H2: H2 = 150-250 overlaps H1 = 100-200"},
      {"an unknown tag", "I1 = <x 12>\n", "i1=<x 12>\n", "[Interface] I1: unknown tag <x>"},
      {"a counter tag", "I1 = <b 0x01><c>\n", "i1=<b 0x01><c>\n", "[Interface] I1: unknown tag <c>"},
      {"bytes that are no hex", "I1 = <b 0xZZ>\n", "i1=<b 0xZZ>\n", "[Interface] I1: <b> needs whole bytes in hex"},
      {"header protection with a small padding",
       "S1 = 11\nS2 = 12\nS3 = 12\nS4 = 12\nHeaderProtectionKey = " + protection + "\n",
       "s1=11\ns2=12\ns3=12\ns4=12\nheader_protection_key=" + protection_hex + "\n",
       "[Interface] S1: S1 = 11 is below 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    write_config("10.99.0.0/24", c.extra);
    if (c.refused.empty()) {
      start_peer(c.engine_lines);
      ASSERT_TRUE(peer_);
    }
    expect_validate_and_install_agree(c.refused);
    if (!c.refused.empty() && !c.engine_lines.empty()) {
      EXPECT_TRUE(engine_refuses(*b_, client_.private_hex, c.engine_lines));
    }
  }
}

// An endpoint is a server elsewhere: a host of b's LAN, given as an address
// or as a name that resolves to one, or this machine itself is refused by
// validate and install alike, naming it; a remote one, by address or by
// name, carries the tunnel.
TEST_F(TunnelNetnsTest, AnEndpointOnThisMachineOrItsLanIsRefused) {
  hosts_ = dir_ / "hosts";
  write_all(*hosts_, "127.0.0.1 localhost\n10.231.0.5 lan.provider.test\n" + std::string(kServer) +
                         " vpn.provider.test\n");
  const std::string lan = "lies inside 10.231.0.0/24, the local network this machine reaches directly on vb";
  const struct Case {
    std::string endpoint;
    std::string refused;  // what the log says; empty: the tunnel runs
  } cases[] = {
      {std::string(kServer) + ":51820", ""},
      {"vpn.provider.test:51820", ""},
      {"10.231.0.1:51820", "Endpoint 10.231.0.1:51820 " + lan},
      {"lan.provider.test:161", "Endpoint lan.provider.test:161 (10.231.0.5) " + lan},
      {"127.0.0.1:51820", "Endpoint 127.0.0.1:51820 lies inside the loopback range 127.0.0.0/8"},
      {"127.0.0.53:53", "Endpoint 127.0.0.53:53 lies inside the loopback range 127.0.0.0/8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    write_config("10.99.0.0/24", "I1 = <b 0x4c414e2d53455256494345>\n", c.endpoint);
    expect_validate_and_install_agree(c.refused);
  }
}

// The tunnel adds its routes beside the machine's and never in place of one:
// a text that names a table of the system's own or would take the machine's
// own networks is refused before anything is set up, a route or rule that
// exists already fails the start, and whatever happens the routing tables
// after the stop are those before the start.
TEST_F(TunnelNetnsTest, RoutesAreAddedBesideTheMachinesAndRemovedExactly) {
  // A route to a network behind a gateway of the LAN, and the rule a
  // running wg-quick full tunnel holds.
  ASSERT_TRUE(b_->run({"ip", "route", "add", "10.77.0.0/16", "via", "10.231.0.1"}));
  // An IPv6 LAN beside the IPv4 one, on the same link.
  const std::string lan_link = "vb" + tunnel_.substr(5);
  ASSERT_TRUE(b_->run({"ip", "-6", "address", "add", "fd31:231::2/64", "dev", lan_link, "nodad"}));
  struct Case {
    const char* label;
    std::string allowed;
    std::string extra;
    std::vector<std::string> before;  // run in b first
    std::uint32_t validated;
    std::string logged;  // empty: the tunnel runs
  };
  const std::vector<Case> cases = {
      {"a full tunnel", "0.0.0.0/0, ::/0", "", {}, 0, ""},
      {"a split tunnel beside a wider route", "10.99.0.0/24, 10.0.0.0/8", "", {}, 0, ""},
      {"the main table named", "0.0.0.0/0", "Table = 254\n", {}, 1, "Table = 254 names the system's main (254) table"},
      {"the local table named", "127.0.0.0/8", "Table = 255\n", {}, 1,
       "Table = 255 names the system's local (255) table"},
      {"a mark naming the main table", "0.0.0.0/0", "FwMark = 254\n", {}, 1,
       "FwMark = 254 would put the full tunnel's routes into the system's main (254) table"},
      {"the LAN's own network", "10.99.0.0/24, 10.231.0.0/24", "", {}, 1,
       "AllowedIPs 10.231.0.0/24 lies inside 10.231.0.0/24, the local network this machine reaches directly on vb"},
      {"an address taking half the LAN", "10.0.0.0/8", "Address = 10.231.0.130/25\n", {}, 1,
       "Address 10.231.0.130/25 lies inside 10.231.0.0/24, the local network this machine reaches directly on vb"},
      {"an address inside the IPv6 LAN", "10.99.0.0/24, ::/0", "Address = fd31:231::80/65\n", {}, 1,
       "Address fd31:231::80/65 lies inside fd31:231::/64, the local network this machine reaches directly on vb"},
      {"an address inside the LAN without routes", "10.99.0.0/24", "Table = off\nAddress = 10.231.0.9/32\n", {}, 1,
       "Address 10.231.0.9/32 lies inside 10.231.0.0/24, the local network this machine reaches directly on vb"},
      {"a route that exists already", "10.99.0.0/24, 10.77.0.0/16", "", {}, 0,
       "a route to 10.77.0.0/16 exists already in table main (254); the tunnel adds its routes beside the machine's "
       "and replaces none"},
      {"a rule that exists already",
       "0.0.0.0/0",
       "",
       {"ip", "rule", "add", "not", "fwmark", "51820", "lookup", "51820", "priority", "32765"},
       0,
       "a policy rule of the full tunnel (mark 51820) exists already; the tunnel replaces none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.before.empty()) {
      ASSERT_TRUE(b_->run(c.before));
    }
    const std::string before = routing_in_b();
    write_config(c.allowed, c.extra);
    EXPECT_EQ(helper({"validate", config_path()}).first, c.validated) << helper_log();
    const std::uint32_t installed = helper({"install", config_path()}).first;
    if (c.logged.empty()) {
      ASSERT_EQ(installed, 0u) << helper_log();
      EXPECT_EQ(get_from_b("10.99.0.1"), "through the tunnel");
      EXPECT_NE(routing_in_b(), before);
      ASSERT_EQ(helper({"stop", config_path()}).first, 0u);
    } else {
      EXPECT_EQ(installed, 1u);
      EXPECT_NE(helper_log().find(c.logged), std::string::npos) << helper_log();
    }
    EXPECT_EQ(routing_in_b(), before);
    if (!c.before.empty()) {
      std::vector<std::string> undo = c.before;
      undo[2] = "del";
      ASSERT_TRUE(b_->run(undo));
    }
  }
}

// A tunnel service killed outright runs no teardown: its engine and the
// interface go with it, and the next stop (the program's clean-up at its
// start) removes the rules the run's record lists, and nothing else.
TEST_F(TunnelNetnsTest, AKilledServiceLeavesNothingAfterTheNextStop) {
  const std::string before = routing_in_b();
  write_config("0.0.0.0/0, ::/0");
  ASSERT_EQ(helper({"install", config_path()}).first, 0u) << helper_log();
  EXPECT_EQ(get_from_b("192.0.2.80"), "through the tunnel");
  auto manager = platform::connect_service_manager(dir_ / "root" / "state");
  ASSERT_TRUE(manager);
  auto service = (*manager)->open("AmneziaWGTunnel$" + tunnel_);
  ASSERT_TRUE(service);
  const auto running = (*service)->query();
  ASSERT_TRUE(running && running->process_id != 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(running->process_id), SIGKILL), 0);
  for (int i = 0; i < 100 && in_b({"ip", "-o", "link", "show"}).find(tunnel_) != std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(routing_in_b(), before) << "the rules outlive the killed run";

  ASSERT_EQ(helper({"stop", config_path()}).first, 0u) << helper_log();
  EXPECT_EQ(routing_in_b(), before);
  EXPECT_FALSE(fs::exists(dir_ / "root" / "state" / (tunnel_ + ".added")));
}

TEST_F(TunnelNetnsTest, TheServiceRunsOnlyTheCopiesAndConfigurationsItWasGiven) {
  write_config("10.99.0.0/24");
  ASSERT_EQ(helper({"install", config_path()}).first, 0u);
  ASSERT_EQ(helper({"stop", config_path()}).first, 0u);
  const fs::path root = dir_ / "root";
  const std::string helper_copy = text::path_text(root / "bin" / fs::path(TOVRA_AWG_HELPER).filename()).value();

  struct Case {
    const char* label;
    std::function<void()> change;
    std::string config;  // the service's configuration path
    std::string logged;
  };
  const std::string own_config = text::path_text(root / "config" / (tunnel_ + ".conf")).value();
  const std::vector<Case> cases = {
      {"a configuration outside the helper's folder", [] {}, config_path(),
       "the configuration is outside the helper's folder"},
      {"an engine changed after the copy",
       [&] {
         write_all(root / "config" / (tunnel_ + ".conf"), read_all(config_path()));
         write_all(root / "bin" / "amneziawg-go", "#!/bin/sh\nexit 0\n");
       },
       own_config, "amneziawg-go differs from the copy made at install"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.change();
    auto manager = platform::connect_service_manager(root / "state");
    ASSERT_TRUE(manager);
    auto service = (*manager)->create(
        platform::ServiceSpec{"AmneziaWGTunnel$" + tunnel_, "t", {helper_copy, "/tunnelservice", c.config}, {}, {}});
    ASSERT_TRUE(service);
    ASSERT_TRUE(b_->inside([&] { return static_cast<bool>((*service)->start()); }));
    platform::ServiceStatus st;
    for (int i = 0; i < 200; ++i) {
      st = *(*service)->query();
      if (st.state == platform::ServiceState::stopped) break;
      std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(st.state, platform::ServiceState::stopped);
    EXPECT_EQ(st.win32_exit_code, platform::kErrorServiceSpecificError);
    EXPECT_EQ(st.service_exit_code, 1u);
    EXPECT_NE(read_all(root / "log" / (tunnel_ + ".log")).find(c.logged), std::string::npos);
    ASSERT_TRUE((*service)->remove());
  }
  std::string links;
  ASSERT_TRUE(b_->run({"ip", "-o", "link", "show"}, links));
  EXPECT_EQ(links.find(tunnel_), std::string::npos);
}

// The tunnel's DNS servers go to systemd-resolved for its link (with every
// query routed there for a full tunnel) and are dropped at the stop. Where
// resolved is not on the system bus, a split tunnel runs and the service's
// log says they were not applied; a full tunnel does not run (every lookup
// would leave beside it) and leaves nothing behind. /etc/resolv.conf is
// never touched.
TEST_F(TunnelNetnsTest, DnsServersGoToSystemdResolvedAndAFullTunnelDoesNotRunWithoutThem) {
  const std::string resolv_before = fs::exists("/etc/resolv.conf") ? read_all("/etc/resolv.conf") : "";
  const fs::path tunnel_log = dir_ / "root" / "log" / (tunnel_ + ".log");
  {
    tovra::test::ScopedEnvVar bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string());
    write_config("10.99.0.0/24", "DNS = 10.99.0.1\n");
    ASSERT_EQ(helper({"install", config_path()}).first, 0u);
    EXPECT_EQ(get_from_b("10.99.0.1"), "through the tunnel");
    ASSERT_EQ(helper({"stop", config_path()}).first, 0u);
    EXPECT_NE(read_all(tunnel_log).find("DNS servers 10.99.0.1 of " + tunnel_ + " were not applied: the system bus "
                                        "cannot be reached"),
              std::string::npos)
        << read_all(tunnel_log);

    const std::string routing_before = routing_in_b();
    write_config("0.0.0.0/0", "DNS = 10.99.0.1, corp.example\n");
    EXPECT_NE(helper({"install", config_path()}).first, 0u);
    EXPECT_NE(read_all(tunnel_log).find("the DNS servers of the full tunnel " + tunnel_ +
                                        " could not be set, so the tunnel was taken down: the system bus cannot be "
                                        "reached"),
              std::string::npos)
        << read_all(tunnel_log);
    EXPECT_EQ(in_b({"ip", "-o", "link", "show"}).find(tunnel_), std::string::npos);
    EXPECT_EQ(routing_in_b(), routing_before);
    EXPECT_EQ(get_from_b("192.0.2.80"), "");
  }
  std::string why;
  const auto resolved = tovra::test::FakeResolved::start(dir_ / "resolved", why);
  if (!resolved) GTEST_SKIP() << why;
  tovra::test::ScopedEnvVar bus("DBUS_SYSTEM_BUS_ADDRESS", resolved->address());
  ASSERT_EQ(helper({"install", config_path()}).first, 0u);
  const std::string link = in_b({"ip", "-o", "link", "show", "dev", tunnel_});
  const std::string index = link.substr(0, link.find(':'));
  ASSERT_FALSE(index.empty());
  ASSERT_EQ(helper({"stop", config_path()}).first, 0u);
  EXPECT_EQ(resolved->calls(), (std::vector<std::string>{"SetLinkDNS " + index + " 2:10.99.0.1",
                                                         "SetLinkDomains " + index + " corp.example:0 .:1",
                                                         "SetLinkDefaultRoute " + index + " 1",
                                                         "RevertLink " + index}));
  EXPECT_NE(read_all(tunnel_log).find("DNS servers 10.99.0.1 set for " + tunnel_ + " through systemd-resolved"),
            std::string::npos);
  EXPECT_EQ(fs::exists("/etc/resolv.conf") ? read_all("/etc/resolv.conf") : "", resolv_before);
}

}  // namespace
}  // namespace tovra::awg::test
