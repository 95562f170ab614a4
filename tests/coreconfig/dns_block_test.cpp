#include "desktop/coreconfig/dns_block.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json/reader.h"
#include "desktop/coreconfig/route_block.h"

namespace tovra::coreconfig {
namespace {

json::Value parsed(std::string_view text) {
  Result<json::Value> v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

const json::Array& servers_of(const json::Value& dns) { return dns.get("servers")->as_array(); }

TEST(DnsEndpointTest, HostAndPortOfEveryForm) {
  struct Case {
    const char* text;
    const char* host;
    std::uint16_t port;  // with default 53
  };
  const Case cases[] = {
      {"", "1.1.1.1", 53},
      {"  9.9.9.9  ", "9.9.9.9", 53},
      {"9.9.9.9:5353", "9.9.9.9", 5353},
      {"2001:db8::1", "2001:db8::1", 53},  // a bare IPv6 literal has no port
      {"[2001:db8::1]", "2001:db8::1", 53},
      {"[2001:db8::1]:853", "2001:db8::1", 853},
      {"[2001:db8::1]x853", "2001:db8::1", 53},  // no ':' right after ']'
      {"[]", "1.1.1.1", 53},
      {"dns.example", "dns.example", 53},
      {"dns.example:+5300", "dns.example", 5300},
      {"dns.example:-5", "dns.example", 53},
      {"dns.example:", "dns.example", 53},
      {"dns.example:+", "dns.example", 53},
      {"dns.example:65535", "dns.example", 65535},
      {"dns.example:65536", "dns.example", 53},
      {"dns.example:99999", "dns.example", 53},
      {"dns.example:abc", "dns.example", 53},
      {"a:b:5300", "a", 5300},  // host before the first ':', port after the last
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dns_endpoint_host(c.text), c.host);
    EXPECT_EQ(dns_endpoint_port(c.text, 53), c.port);
  }
}

TEST(DnsEndpointTest, ServerObjectPerScheme) {
  struct Case {
    const char* text;
    const char* detour;  // nullptr: none
    const char* expected;
  };
  const Case cases[] = {
      {"https://1.1.1.1/dns-query", "proxy",
       R"({"type":"https","tag":"t","server":"1.1.1.1","server_port":443,"path":"/dns-query","detour":"proxy"})"},
      {" https://dns.example:8443 ", nullptr,
       R"({"type":"https","tag":"t","server":"dns.example","server_port":8443,"path":"/"})"},
      {"https://[2001:db8::1]/q?x=1#f", nullptr,
       R"({"type":"https","tag":"t","server":"2001:db8::1","server_port":443,"path":"/q"})"},
      // Not a URL: the fixed fallback, keeping the detour.
      {"https://[::1/dns", "proxy", R"({"type":"udp","tag":"t","server":"1.1.1.1","server_port":53,"detour":"proxy"})"},
      {"tls://dns.example:8853/ignored", nullptr, R"({"type":"tls","tag":"t","server":"dns.example","server_port":8853})"},
      {"tls://9.9.9.9", nullptr, R"({"type":"tls","tag":"t","server":"9.9.9.9","server_port":853})"},
      {"quic://[2001:db8::2]:8853", nullptr, R"({"type":"quic","tag":"t","server":"2001:db8::2","server_port":8853})"},
      // Prefixes are matched in lower case only.
      {"TLS://9.9.9.9", nullptr, R"({"type":"udp","tag":"t","server":"TLS","server_port":53})"},
      {"8.8.4.4:5353", nullptr, R"({"type":"udp","tag":"t","server":"8.8.4.4","server_port":5353})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<std::string_view> detour;
    if (c.detour) detour = c.detour;
    EXPECT_EQ(parse_dns_endpoint("t", c.text, detour), parsed(c.expected));
  }
}

TEST(DnsBlockTest, DefaultSettings) {
  const json::Value dns = build_dns_block(state::default_settings(), "proxy");
  EXPECT_EQ(dns, parsed(R"({
    "servers": [
      {"type":"https","tag":"dns-local","server":"8.8.8.8","server_port":443,"path":"/dns-query"},
      {"type":"https","tag":"dns-remote","server":"1.1.1.1","server_port":443,"path":"/dns-query","detour":"proxy"},
      {"type":"udp","tag":"dns-remote-fallback","server":"8.8.8.8","server_port":53,"detour":"proxy"},
      {"type":"udp","tag":"dns-bootstrap","server":"1.1.1.1","server_port":53}
    ],
    "rules": [],
    "final": "dns-remote",
    "strategy": "ipv4_only"
  })"));
}

TEST(DnsBlockTest, HostNamesGoThroughTheBootstrapResolver) {
  state::TovraSettings s = state::default_settings();
  s.remote_dns = "tls://dns.example:8853";
  s.local_dns = "   ";                    // blank: made from dns_secondary
  s.dns_secondary = "[2001:db8::1]:5353";  // an address, so no resolver
  s.dns_strategy = "prefer_ipv6";
  const json::Value dns = build_dns_block(s, "provider-exit");
  const json::Array& servers = servers_of(dns);
  ASSERT_EQ(servers.size(), 4u);
  EXPECT_EQ(servers[0], parsed(R"({"type":"udp","tag":"dns-local","server":"2001:db8::1","server_port":5353})"));
  EXPECT_EQ(servers[1], parsed(R"({"type":"tls","tag":"dns-remote","server":"dns.example","server_port":8853,
                                   "detour":"provider-exit","domain_resolver":"dns-bootstrap"})"));
  EXPECT_EQ(servers[2], parsed(R"({"type":"udp","tag":"dns-remote-fallback","server":"2001:db8::1",
                                   "server_port":5353,"detour":"provider-exit"})"));
  EXPECT_EQ(*dns.get_string("strategy"), "prefer_ipv6");

  s.remote_dns = "";
  s.dns_primary = "9.9.9.9";
  EXPECT_EQ(servers_of(build_dns_block(s, "proxy"))[1],
            parsed(R"({"type":"udp","tag":"dns-remote","server":"9.9.9.9","server_port":53,"detour":"proxy"})"));
}

TEST(DnsBlockTest, RulesFollowLanProfileAndFakeDns) {
  const json::Value lan_suffixes = parsed(R"({"domain_suffix":["local","localhost","lan","home.arpa"],"server":"dns-local"})");
  const json::Value private_ips = parsed(R"({"ip_is_private":true,"server":"dns-local"})");
  const json::Value fake = parsed(R"({"query_type":["A","AAAA"],"server":"dns-fake"})");
  json::Object ru_rule;
  ru_rule.set("domain_suffix", ru_direct_domain_suffixes());
  ru_rule.set("server", json::Value("dns-local"));

  struct Case {
    const char* name;
    bool bypass_lan;
    const char* profile;
    bool fake_dns;
    json::Array rules;
  };
  const Case cases[] = {
      {"bypass_lan", true, "global", false, {lan_suffixes, private_ips}},
      // The provider profile adds its own private-address rule even when
      // bypass_lan already did.
      {"provider and bypass_lan", true, "provider", false, {lan_suffixes, private_ips, private_ips}},
      {"provider_custom", false, "provider_custom", false, {private_ips}},
      {"provider with fake dns", false, "provider", true, {fake}},
      {"ru_direct", false, "ru_direct", false, {json::Value(ru_rule)}},
      {"Provider is not a profile", false, "Provider", false, {}},
      {"fake dns and bypass_lan", true, "global", true, {lan_suffixes, fake}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state::TovraSettings s = state::default_settings();
    s.bypass_lan = c.bypass_lan;
    s.routing_profile = c.profile;
    s.fake_dns = c.fake_dns;
    const json::Value dns = build_dns_block(s, "proxy");
    EXPECT_EQ(*dns.get("rules"), json::Value(c.rules));
    const json::Array& servers = servers_of(dns);
    if (c.fake_dns) {
      ASSERT_EQ(servers.size(), 5u);
      EXPECT_EQ(servers.back(), parsed(R"({"type":"fakeip","tag":"dns-fake","inet4_range":"198.18.0.0/15",
                                           "inet6_range":"fc00::/18"})"));
    } else {
      EXPECT_EQ(servers.size(), 4u);
    }
  }
}

}  // namespace
}  // namespace tovra::coreconfig
