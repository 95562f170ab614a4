// The parts of the server probes that need no network: the method names,
// the HEAD probe's address, the choice of the physical adapter, the DNS
// question, what an Xray log says went wrong, and the dispatch up to the
// first network call or core.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/json/compact_value.h"
#include "common/text/path_text.h"
#include "desktop/runtime/probes/core_http_ping.h"
#include "desktop/runtime/probes/dns_message.h"
#include "desktop/runtime/probes/probe_path.h"
#include "desktop/runtime/probes/server_probe.h"
#include "desktop/servers/share_link.h"
#include "desktop/state/records/engine_choice.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

// Read trimmed and lower-cased, as normalisation would leave them (a stored
// settings.json is loaded as it stands): the family, and the road a probe
// takes. An AmneziaWG server is measured only by a light method.
TEST(ServerProbeTest, MethodNamesAreReadTrimmedInAnyCase) {
  state::TovraServer awg;
  awg.protocol = "amneziawg";
  awg.address = "192.0.2.1";
  awg.port = 51820;
  PhysicalPath path;
  ProbeCores none;
  none.physical_path = &path;
  struct Case {
    const char* method;
    bool light;
    bool http;
  };
  for (const Case& c : std::vector<Case>{{"tcp", true, false},
                                         {"icmp", true, false},
                                         {"http_head", true, true},
                                         {"http_get", false, true},
                                         {"http", false, true},
                                         {"core", false, true},
                                         {" ICMP\t", true, false},
                                         {" tcp ", true, false},
                                         {"Http_Head", true, true},
                                         {"HTTP", false, true},
                                         {"", false, false},
                                         {"udp", false, false},
                                         {"http-get", false, false}}) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(is_light_ping_method(c.method), c.light);
    EXPECT_EQ(is_http_ping_method(c.method), c.http);
    state::TovraSettings s = state::default_settings();
    s.ping_method = c.method;
    EXPECT_EQ(probe_possible(awg, s, none).has_value(), c.light);
  }
}

TEST(ServerProbeTest, TheHeadProbeAddressIsBuiltFromAValidHostOnly) {
  struct Case {
    const char* address;
    std::uint16_t port;
    const char* url;  // null: refused
  };
  for (const Case& c : std::vector<Case>{
           {"example.test", 80, "http://example.test/"},
           {" Example.TEST. ", 443, "https://example.test/"},
           {"example.test", 8443, "https://example.test:8443/"},
           {"203.0.113.7", 8080, "https://203.0.113.7:8080/"},
           // A host of number labels is the IPv4 address it means.
           {"127.1", 443, "https://127.0.0.1/"},
           {"2130706433", 8080, "https://127.0.0.1:8080/"},
           {"0x7F.0.0.1", 80, "http://127.0.0.1/"},
           {"203.0.113.7.", 443, "https://203.0.113.7/"},
           {"999.1.1.1", 443, nullptr},
           {"example.7", 443, nullptr},
           {"2001:db8::1", 443, "https://[2001:db8::1]/"},
           {"[2001:DB8::1]", 80, "http://[2001:db8::1]/"},
           {"under_score.test", 443, "https://under_score.test/"},
           {"evil.test/path?x=", 443, nullptr},
           {"user@evil.test", 443, nullptr},
           {"evil.test:99", 443, nullptr},
           {"-dash.test", 443, nullptr},
           {"a..b", 443, nullptr},
           {"", 443, nullptr},
           {"[example.test]", 443, nullptr},
       }) {
    const Result<std::string> got = head_probe_url(c.address, c.port);
    if (c.url == nullptr) {
      EXPECT_FALSE(got) << c.address << " gave " << got.value_or("");
    } else {
      ASSERT_TRUE(got) << c.address << ": " << got.error().message;
      EXPECT_EQ(*got, c.url);
    }
  }
}

platform::AdapterRecord adapter(const char* name, platform::AdapterKind kind, std::vector<const char*> addresses,
                                std::uint32_t metric, bool gateway = true, bool up = true) {
  platform::AdapterRecord a;
  a.name = name;
  a.up = up;
  a.kind = kind;
  a.has_ipv4_gateway = gateway;
  for (const char* text : addresses) a.ipv4_unicast.push_back(*net::parse_ipv4(text));
  a.ipv4_dns = {*net::parse_ipv4("192.0.2.53"), *net::parse_ipv4("0.0.0.0"), *net::parse_ipv4("192.0.2.53"),
                *net::parse_ipv4("192.0.2.54")};
  a.ipv4_metric = metric;
  return a;
}

TEST(ServerProbeTest, ThePhysicalAdapterIsTheLowestMetricUsableOne) {
  using platform::AdapterKind;
  const std::vector<platform::AdapterRecord> listed = {
      adapter("tun0", AdapterKind::other, {"172.19.0.1"}, 1),
      adapter("link-local", AdapterKind::ethernet, {"169.254.3.4"}, 2),
      adapter("no-gateway", AdapterKind::ethernet, {"10.0.0.2"}, 3, false),
      adapter("down", AdapterKind::ethernet, {"10.0.0.3"}, 4, true, false),
      adapter("wifi", AdapterKind::wireless, {"0.0.0.0", "192.168.1.20"}, 35),
      adapter("ethernet", AdapterKind::ethernet, {"127.0.0.9", "10.1.2.3"}, 25),
      adapter("second-ethernet", AdapterKind::ethernet, {"10.9.9.9"}, 25),
  };
  const std::optional<PhysicalAdapter> chosen = choose_physical_adapter(listed);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->address, *net::parse_ipv4("10.1.2.3"));
  EXPECT_EQ(chosen->dns, (std::vector<net::IpAddress>{*net::parse_ipv4("192.0.2.53"), *net::parse_ipv4("192.0.2.54")}));
  EXPECT_FALSE(choose_physical_adapter(std::span(listed).first(4)));
}

TEST(ServerProbeTest, TheDnsQuestionTakesOnlyPlainNames) {
  const std::optional<std::string> q = encode_dns_question(" a-b.Example_1.test. ");
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, std::string("\x03" "a-b\x09" "Example_1\x04" "test\0\0\x01\0\x01", 24));
  const std::string query = dns_query(0xBEEF, *q);
  EXPECT_EQ(query.substr(0, 12), std::string("\xBE\xEF\x01\0\0\x01\0\0\0\0\0\0", 12));
  for (const std::string& bad : {std::string(), std::string("."), std::string("a..b"), std::string(64, 'x') + ".test",
                                std::string("sp ace.test"), std::string(254, 'a')}) {
    EXPECT_FALSE(encode_dns_question(bad)) << bad;
  }
  EXPECT_TRUE(encode_dns_question(std::string(63, 'x') + ".test"));
}

TEST(ServerProbeTest, AnXrayLogIsReadForTheFirstCategoryThatMatches) {
  struct Case {
    const char* log;
    const char* category;
  };
  for (const Case& c : std::vector<Case>{
           {"", "no-core-warning"},
           {" \n\t", "no-core-warning"},
           {"x509: certificate signed by unknown authority; status 503", "tls"},
           {"transport: Status: 503 while reading", "http-503"},
           {"status: 99, then 404", "http-404"},
           {"got 502 Bad Gateway from upstream", "http-502"},
           {"unexpected status", "http-status"},
           {"dial tcp: lookup server.test: no such host", "dns"},
           {"context deadline exceeded", "timeout"},
           {"read: connection reset by peer", "connection-closed"},
           {"failed to dial server", "upstream-connect"},
           {"something else entirely", "core-warning"},
       }) {
    EXPECT_EQ(xray_runtime_category(c.log), c.category) << c.log;
  }
}

TEST(ServerProbeTest, ATemporaryCoreRunsOnDefaultsWhateverTheUserChose) {
  const state::TovraSettings s = temporary_core_settings(31000);
  EXPECT_EQ(s.connection_mode, "proxy");
  EXPECT_EQ(s.proxy_port, 31000);
  EXPECT_FALSE(s.clash_api_enabled);
  EXPECT_FALSE(s.socks_auth_required);
  EXPECT_FALSE(s.health_check_enabled);
  EXPECT_FALSE(s.allow_lan);
  EXPECT_TRUE(s.socks_username.empty());
}

}  // namespace
}  // namespace tovra::runtime

namespace tovra::runtime {
namespace {

// What is decided before any network or core: a server with an unsupported
// data plane, an AmneziaWG server on a core method, an address that is no
// host for the HEAD probe.
TEST(ServerProbeTest, RefusalsComeBeforeAnyNetworkOrCore) {
  state::TovraServer awg;
  awg.protocol = "amneziawg";
  awg.address = "192.0.2.1";
  awg.port = 51820;
  state::TovraServer unsupported;
  unsupported.protocol = "vless";
  unsupported.address = "192.0.2.1";
  unsupported.port = 443;
  unsupported.raw = json::Value(json::Object{{"_unsupported_transport", "grpc-multi"}});
  state::TovraServer odd_host = unsupported;
  odd_host.raw = json::Value();
  odd_host.address = "evil.test/x";

  PhysicalPath path;
  ProbeCores none;
  none.physical_path = &path;
  state::TovraSettings s = state::default_settings();
  s.ping_method = " HTTP_GET ";
  const Result<std::uint64_t> awg_got = probe_server(awg, s, std::chrono::milliseconds(1000), none);
  ASSERT_FALSE(awg_got);
  EXPECT_EQ(awg_got.error().message, "HTTP GET requires a running AmneziaWG tunnel");
  // That is no answer of the server's: the probe is not made.
  EXPECT_EQ(probe_possible(awg, s, none), Status(fail(awg_got.error())));
  s.ping_method = "tcp";
  EXPECT_TRUE(probe_possible(awg, s, none));

  for (const char* method : {"tcp", "http_get", "icmp"}) {
    s.ping_method = method;
    const Result<std::uint64_t> got = probe_server(unsupported, s, std::chrono::milliseconds(1000), none);
    ASSERT_FALSE(got) << method;
    EXPECT_EQ(got.error().message, state::server_probe_flags_error(unsupported).error().message) << method;
  }

  s.ping_method = "http_head";
  const Result<std::uint64_t> head = probe_server(odd_host, s, std::chrono::milliseconds(1000), none);
  ASSERT_FALSE(head);
  EXPECT_TRUE(head.error().message.starts_with("server address is neither a host name nor an IP address")) << head.error().message;
}

}  // namespace
}  // namespace tovra::runtime


namespace tovra::runtime {
namespace {

// Each HTTP ping runs the one core its server needs, located as a connect
// locates it: with none installed, the missing core is named.
TEST(ServerProbeTest, AnHttpPingRunsTheCoreItsServerNeeds) {
  test::TempDir dir;
  CoreLocators locators;
  ProbeCores cores;
  cores.locators = &locators;
  cores.roots.core_dir = dir / "core";
  cores.config_dir = dir / "config";
  state::TovraSettings s = state::default_settings();
  s.ping_method = "http_get";
  struct Case {
    const char* link;
    const char* program;
  };
  for (const Case& c : {Case{"vless://11111111-1111-4111-8111-111111111111@192.0.2.2:443?security=none&type=tcp#v", "sing-box"},
                        Case{"vless://11111111-1111-4111-8111-111111111111@192.0.2.2:443?type=kcp&security=none#k", "xray"},
                        Case{"hysteria2://secret@192.0.2.2:443?sni=hy.test#h", "hysteria"}}) {
    auto server = servers::parse_share_link(c.link, 0);
    ASSERT_TRUE(server) << c.link;
    // The server's raw is read once for the road and the ping alike.
    const std::uint64_t trees_before = json::CompactValue::parse_tally().trees;
    const Result<std::uint64_t> got = probe_server(*server, s, std::chrono::milliseconds(1000), cores);
    EXPECT_EQ(json::CompactValue::parse_tally().trees - trees_before, 1u) << c.link;
    ASSERT_FALSE(got) << c.link;
    EXPECT_TRUE(got.error().message.starts_with(std::string(c.program))) << got.error().message;
    EXPECT_NE(got.error().message.find("not found"), std::string::npos) << got.error().message;
    // Known before the probe: without its core it measures nothing.
    const std::uint64_t trees_before_check = json::CompactValue::parse_tally().trees;
    const Status possible = probe_possible(*server, s, cores);
    EXPECT_EQ(json::CompactValue::parse_tally().trees - trees_before_check, 1u) << c.link;
    ASSERT_FALSE(possible) << c.link;
    EXPECT_TRUE(possible.error().message.starts_with(std::string(c.program))) << possible.error().message;
    EXPECT_NE(possible.error().message.find(" not found: " + text::shown_path(cores.roots.core_dir)), std::string::npos)
        << possible.error().message;
  }
  // A light method needs no core.
  s.ping_method = "tcp";
  EXPECT_TRUE(probe_possible(*servers::parse_share_link(
                                 "vless://11111111-1111-4111-8111-111111111111@192.0.2.2:443?security=none&type=tcp#v", 0),
                             s, cores));
  EXPECT_FALSE(std::filesystem::exists(cores.config_dir)) << "nothing was written before a core was found";
}

}  // namespace
}  // namespace tovra::runtime
