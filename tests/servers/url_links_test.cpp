#include "desktop/servers/url_links.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tests/servers/link_test_support.h"

namespace tovra::servers {
namespace {

using test::compact;
using test::expected_raw;
using test::raw_member;

const std::string kGlobe = "\xF0\x9F\x8C\x90";
const std::string kFlagDE = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";

struct WholeLinkCase {
  const char* label;
  std::string link;
  std::uint64_t position;
  const char* id;
  const char* name;
  const char* protocol;
  const char* address;
  std::uint16_t port;
  const char* country;
  std::string flag;
  const char* raw;  // without "_raw_link", which must be the link
};

TEST(ParseUrlLink, BuildsTheWholeServerForEachScheme) {
  const std::vector<WholeLinkCase> cases = {
      {"vless with reality and grpc",
       "vless://uuid-1@example.com:8443?security=reality&sni=www.example.com&fp=chrome&pbk=PUB&sid=ab12"
       "&type=grpc&serviceName=svc&mode=multi&flow=xtls-rprx-vision#My%20Node",
       0, "srv-1", "My Node", "vless", "example.com", 8443, "VPN", kGlobe,
       R"({"type":"vless","tag":"My Node","server":"example.com","server_port":8443,"uuid":"uuid-1",
           "flow":"xtls-rprx-vision",
           "tls":{"enabled":true,"server_name":"www.example.com","utls":{"enabled":true,"fingerprint":"chrome"},
                  "reality":{"enabled":true,"public_key":"PUB","short_id":"ab12","spider_x":""}},
           "transport":{"type":"grpc","service_name":"svc","multi_mode":true}})"},
      {"trojan over ws to an IPv6 host",
       "trojan://pass%40word@[2001:db8::1]:443?type=ws&host=cdn.example.com&path=%2Fws"
       "#%F0%9F%87%A9%F0%9F%87%AA%20Frankfurt",
       6, "srv-7", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA Frankfurt", "trojan", "[2001:db8::1]", 443, "DE", kFlagDE,
       R"({"type":"trojan","tag":"\ud83c\udde9\ud83c\uddea Frankfurt","server":"[2001:db8::1]","server_port":443,
           "password":"pass@word","tls":{"enabled":true,"server_name":"cdn.example.com"},
           "transport":{"type":"ws","path":"/ws","headers":{"Host":"cdn.example.com"}}})"},
      {"socks5 with credentials and the default port", "socks5://user:p%20w@10.0.0.1", 2, "srv-3", "SOCKS #3",
       "socks", "10.0.0.1", 1080, "VPN", kGlobe,
       R"({"type":"socks","tag":"SOCKS #3","server":"10.0.0.1","server_port":1080,"version":"5",
           "username":"user","password":"p w"})"},
      {"http with port 80 written", "http://proxy.example.org:80", 0, "srv-1", "HTTP #1", "http",
       "proxy.example.org", 80, "VPN", kGlobe,
       R"({"type":"http","tag":"HTTP #1","server":"proxy.example.org","server_port":80})"},
      {"tuic with every option",
       "tuic://uuid-2:secret@tuic.example.net:10443?congestion_control=bbr&udp_relay_mode=quic&zero-rtt=ON"
       "&alpn=h3&sni=sni.example.net&insecure=TRUE#T",
       0, "srv-1", "T", "tuic", "tuic.example.net", 10443, "VPN", kGlobe,
       R"({"type":"tuic","tag":"T","server":"tuic.example.net","server_port":10443,"uuid":"uuid-2",
           "password":"secret","congestion_control":"bbr","udp_relay_mode":"quic","zero_rtt_handshake":true,
           "tls":{"enabled":true,"server_name":"sni.example.net","insecure":true,"alpn":["h3"]}})"},
      {"anytls with a token", "anytls://token@any.example.com?sni=x.example.com#A", 0, "srv-1", "A", "anytls",
       "any.example.com", 443, "VPN", kGlobe,
       R"({"type":"anytls","tag":"A","server":"any.example.com","server_port":443,"password":"token",
           "tls":{"enabled":true,"server_name":"x.example.com","insecure":false}})"},
      {"hysteria with xplus obfuscation",
       "hysteria://hy.example.com:36712?auth=secret&upmbps=100%20Mbps&down=200&obfs=xplus&obfsParam=ob"
       "&peer=peer.example.com&alpn=h3#H",
       0, "srv-1", "H", "hysteria", "hy.example.com", 36712, "VPN", kGlobe,
       R"({"type":"hysteria","tag":"H","server":"hy.example.com","server_port":36712,"auth_str":"secret",
           "up_mbps":100,"down_mbps":200,"obfs":"ob",
           "tls":{"enabled":true,"server_name":"peer.example.com","insecure":false,"alpn":["h3"]}})"},
      {"hysteria2 with a port list",
       "hysteria2://user:pw@hy2.example.com:443,8443-8500/?obfs=salamander&obfs-password=op&sni=s.example.com#Hy",
       0, "srv-1", "Hy", "hysteria2", "hy2.example.com", 443, "VPN", kGlobe,
       R"({"type":"hysteria2","tag":"Hy","server":"hy2.example.com","server_port":443,"password":"user:pw",
           "obfs":{"type":"salamander","password":"op"},
           "tls":{"enabled":true,"server_name":"s.example.com","insecure":false}})"},
      {"hy2 without user-info", "hy2://h.example.com", 0, "srv-1", "HYSTERIA2 #1", "hysteria2", "h.example.com",
       443, "VPN", kGlobe,
       R"({"type":"hysteria2","tag":"HYSTERIA2 #1","server":"h.example.com","server_port":443,"password":"",
           "tls":{"enabled":true,"server_name":"h.example.com","insecure":false}})"},
  };
  for (const WholeLinkCase& c : cases) {
    SCOPED_TRACE(c.label);
    const auto server = parse_url_link(c.link, c.position);
    ASSERT_TRUE(server.has_value());
    EXPECT_EQ(server->id, c.id);
    EXPECT_EQ(server->order, c.position);
    EXPECT_EQ(server->name, c.name);
    EXPECT_EQ(server->tag, c.name);
    EXPECT_EQ(server->protocol, c.protocol);
    EXPECT_EQ(server->address, c.address);
    EXPECT_EQ(server->port, c.port);
    EXPECT_EQ(server->country_code, c.country);
    EXPECT_EQ(server->flag, c.flag);
    EXPECT_TRUE(server->available);
    EXPECT_EQ(server->ping, std::nullopt);
    EXPECT_EQ(compact(server->raw.parse()), expected_raw(c.raw, c.link));
  }
}

// One member of the parsed server (or of its raw outbound) per case.
struct MemberCase {
  const char* label;
  std::string link;
  std::string key;  // "name", "port", "protocol", "address", or a raw member
  std::string expected;
};

std::string member_of(const TovraServer& s, const std::string& key) {
  if (key == "name") return s.name;
  if (key == "port") return std::to_string(s.port);
  if (key == "protocol") return s.protocol;
  if (key == "address") return s.address;
  return test::raw_member(s, key);
}

void run_member_cases(const std::vector<MemberCase>& cases, std::uint64_t position = 0) {
  for (const MemberCase& c : cases) {
    SCOPED_TRACE(c.label);
    const auto server = parse_url_link(c.link, position);
    ASSERT_TRUE(server.has_value());
    EXPECT_EQ(member_of(*server, c.key), c.expected);
  }
}

TEST(ParseUrlLink, SchemesPortsAndNames) {
  run_member_cases({
      {"socks5 becomes socks", "socks5://h.example", "protocol", "socks"},
      {"socks5 type", "socks5://h.example", "type", R"("socks")"},
      {"socks5 default name", "socks5://h.example", "name", "SOCKS #1"},
      {"scheme in capitals", "VLESS://u@h.example", "protocol", "vless"},
      {"capital scheme default name", "Trojan://u@h.example", "name", "TROJAN #1"},
      {"hy2 default name", "hy2://h.example", "name", "HYSTERIA2 #1"},
      {"socks default port", "socks://h.example", "port", "1080"},
      {"http default port", "http://h.example", "port", "8080"},
      {"http explicit port 80", "http://h.example:80", "port", "80"},
      {"http explicit port 80 in raw", "http://h.example:80", "server_port", "80"},
      {"vless default port", "vless://u@h.example", "port", "443"},
      {"tuic default port", "tuic://u:p@h.example", "port", "443"},
      {"anytls default port", "anytls://p@h.example", "port", "443"},
      {"hysteria default port", "hysteria://h.example", "port", "443"},
      {"explicit 443", "vless://u@h.example:443", "port", "443"},
      {"http host lower-cased by the URL rules", "http://H.Example", "address", "h.example"},
      {"IPv6 keeps its brackets", "vless://u@[::1]:1", "address", "[::1]"},
      {"no fragment", "vless://u@h.example", "name", "VLESS #1"},
      {"empty fragment", "vless://u@h.example#", "name", ""},
      {"encoded blank in the name", "vless://u@h.example#a%20b", "name", "a b"},
      {"blank in the name", "vless://u@h.example#a b", "name", "a b"},
      {"undecodable name", "vless://u@h.example#%FF", "name", "VLESS #1"},
      {"name is the tag", "vless://u@h.example#N", "tag", R"("N")"},
  });
}

TEST(ParseUrlLink, CountsTheDefaultNameFromThePosition) {
  const auto server = parse_url_link("trojan://pw@h.example", 41);
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(server->name, "TROJAN #42");
  EXPECT_EQ(server->id, "srv-42");
  EXPECT_EQ(server->order, 41u);
}

TEST(ParseUrlLink, CredentialsAndQueryDecoding) {
  run_member_cases({
      {"trojan single word", "trojan://word@h.example", "password", R"("word")"},
      {"trojan user and password", "trojan://user:pass@h.example", "password", R"("user:pass")"},
      {"trojan empty password", "trojan://user:@h.example", "password", R"("user")"},
      {"hysteria2 user and password", "hysteria2://user:pass@h.example", "password", R"("user:pass")"},
      {"hysteria2 single word", "hy2://word@h.example", "password", R"("word")"},
      {"socks without user", "socks://:pw@h.example", "username", "absent"},
      {"socks user without password", "socks://u@h.example", "password", R"("")"},
      {"http user and password", "http://u:p%3Aq@h.example", "password", R"("p:q")"},
      {"http without user", "http://h.example", "username", "absent"},
      {"plus in a value is a blank", "vless://u@h.example?flow=a+b", "flow", R"("a b")"},
      {"encoded plus", "vless://u@h.example?flow=a%2Bb", "flow", R"("a+b")"},
      {"empty flow is kept", "vless://u@h.example?flow=", "flow", R"("")"},
      {"Flow is not flow", "vless://u@h.example?Flow=x", "flow", "absent"},
      {"later value wins", "vless://u@h.example?flow=a&flow=b", "flow", R"("b")"},
      {"anytls password only", "anytls://:pw@h.example", "password", R"("pw")"},
      {"anytls both", "anytls://u:p@h.example", "password", R"("u:p")"},
      {"vless gets stream security", "vless://u@h.example?security=tls&sni=s", "tls",
       R"({"enabled":true,"server_name":"s"})"},
      {"socks ignores stream keys", "socks://h.example?security=tls&type=ws", "tls", "absent"},
      // base64 of "user:p@ss:w" and of "bob:" as some providers write them
      {"socks base64 user information", "socks://dXNlcjpwQHNzOnc=@h.example", "password", R"("p@ss:w")"},
      {"socks base64 user", "socks5://dXNlcjpwQHNzOnc@h.example", "username", R"("user")"},
      {"socks base64 without password", "socks://Ym9iOg==@h.example", "password", R"("")"},
      {"socks plain user stays", "socks://alice@h.example", "username", R"("alice")"},
      // The whole body as base64, as older clients export it: base64 of
      // "user:p@ss@so.example.net:1081" and of "so.example.net:1082".
      {"socks body in base64: host", "socks://dXNlcjpwQHNzQHNvLmV4YW1wbGUubmV0OjEwODE=#n", "address", "so.example.net"},
      {"socks body in base64: port", "socks://dXNlcjpwQHNzQHNvLmV4YW1wbGUubmV0OjEwODE=#n", "port", "1081"},
      {"socks body in base64: password", "socks://dXNlcjpwQHNzQHNvLmV4YW1wbGUubmV0OjEwODE#n", "password",
       R"("p@ss")"},
      {"socks body in base64: name", "socks://dXNlcjpwQHNzQHNvLmV4YW1wbGUubmV0OjEwODE=#n", "name", "n"},
      {"socks body in base64 without user", "socks5://c28uZXhhbXBsZS5uZXQ6MTA4Mg==", "address", "so.example.net"},
      {"socks plain host that is base64 stays", "socks://abcd", "address", "abcd"},
      {"socks user with password is not decoded", "socks://dXNlcjpwYXNz:x@h.example", "username",
       R"("dXNlcjpwYXNz")"},
      {"escaped separators", "vless://u@h.example?security=tls&amp;sni=s&amp;flow=f", "flow", R"("f")"},
      {"escaped separators reach TLS", "vless://u@h.example?security=tls&amp;sni=s", "tls",
       R"({"enabled":true,"server_name":"s"})"},
  });
}

TEST(ParseUrlLink, QuicSchemeOptions) {
  run_member_cases({
      {"tuic cubic by default", "tuic://u:p@h.example", "congestion_control", R"("cubic")"},
      {"tuic empty congestion is copied", "tuic://u:p@h.example?congestion_control=&congestion=bbr",
       "congestion_control", R"("")"},
      {"tuic last congestion key", "tuic://u:p@h.example?congestion=bbr", "congestion_control", R"("bbr")"},
      {"tuic dashed congestion key", "tuic://u:p@h.example?congestion-control=bbr", "congestion_control",
       R"("bbr")"},
      {"tuic relay mode dashed", "tuic://u:p@h.example?udp-relay-mode=native", "udp_relay_mode", R"("native")"},
      {"tuic no relay mode", "tuic://u:p@h.example", "udp_relay_mode", "absent"},
      {"tuic zero-rtt ON", "tuic://u:p@h.example?zero-rtt=ON", "zero_rtt_handshake", "true"},
      {"tuic zero_rtt 0", "tuic://u:p@h.example?zero_rtt=0", "zero_rtt_handshake", "false"},
      {"tuic reduce_rtt with blanks", "tuic://u:p@h.example?reduce_rtt=%20yes%20", "zero_rtt_handshake", "true"},
      {"tuic first zero-rtt key decides", "tuic://u:p@h.example?zero_rtt=no&zero-rtt=1", "zero_rtt_handshake",
       "false"},
      {"tuic no zero-rtt key", "tuic://u:p@h.example", "zero_rtt_handshake", "absent"},
      {"hysteria first up key decides", "hysteria://h.example?upmbps=fast&up=100", "up_mbps", "absent"},
      {"hysteria up with unit", "hysteria://h.example?up=100%20Mbps", "up_mbps", "100"},
      {"hysteria down_mbps", "hysteria://h.example?down_mbps=%2050", "down_mbps", "50"},
      {"hysteria auth wins, even empty", "hysteria://u:p@h.example?auth=", "auth_str", R"("")"},
      {"hysteria auth from credentials", "hysteria://u:p@h.example", "auth_str", R"("u:p")"},
      {"hysteria xplus with obfs-password", "hysteria://h.example?obfs=xplus&obfs-password=pw", "obfs",
       R"("pw")"},
      {"hysteria XPlus without password", "hysteria://h.example?obfs=XPlus", "obfs", "absent"},
      {"hysteria xplus with blank password", "hysteria://h.example?obfs=xplus&obfsParam=%20", "obfs", "absent"},
      {"hysteria other obfs is its own password", "hysteria://h.example?obfs=secret", "obfs", R"("secret")"},
      {"hysteria blank obfs", "hysteria://h.example?obfs=%20&obfsParam=x", "obfs", "absent"},
      {"hysteria2 obfs alone", "hysteria2://h.example?obfs=salamander", "obfs",
       R"({"password":"","type":"salamander"})"},
      {"hysteria2 obfs_password", "hysteria2://h.example?obfs=&obfs_password=x", "obfs",
       R"({"password":"x","type":""})"},
      {"hysteria2 without obfs", "hysteria2://h.example?obfs-password=x", "obfs", "absent"},
      {"hysteria2 single port range", "hysteria2://h.example:8443-8500", "port", "8443"},
      {"hysteria2 rewritten link kept", "hysteria2://h.example:443,8443-8500?sni=s#n", "_raw_link",
       R"("hysteria2://h.example:443,8443-8500?sni=s#n")"},
      {"hysteria2 rewritten IPv6", "hysteria2://[::1]:5000,6000", "address", "[::1]"},
      {"sni wins over peer", "tuic://u:p@h.example?peer=p&sni=s&serverName=n", "tls",
       R"({"enabled":true,"insecure":false,"server_name":"s"})"},
      {"empty peer wins over serverName", "hysteria2://h.example?peer=&serverName=n", "tls",
       R"({"enabled":true,"insecure":false,"server_name":""})"},
      {"insecure TRUE", "anytls://p@h.example?insecure=TRUE", "tls",
       R"({"enabled":true,"insecure":true,"server_name":"h.example"})"},
      {"insecure on is false", "anytls://p@h.example?insecure=on", "tls",
       R"({"enabled":true,"insecure":false,"server_name":"h.example"})"},
      {"alpn list", "hysteria://h.example?alpn=h3,%20,h2", "tls",
       R"({"alpn":["h3","h2"],"enabled":true,"insecure":false,"server_name":"h.example"})"},
  });
}

TEST(ParseUrlLink, GivesNothingForUnusableLinks) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not a URL", "vless://u@h.example:99999"},
      {"no host", "vless:///path"},
      {"opaque path", "vless:u@h"},
      {"unknown scheme", "ftp://h.example"},
      {"no scheme separator", "vless"},
      {"tuic user only", "tuic://u@h.example"},
      {"vless without a user id", "vless://h.example"},
      {"vless://invalid", "vless://invalid"},
      {"trojan without a password", "trojan://h.example:443"},
      {"socks base64 body that is no address", "socks://c28uZXhhbXBsZS5uZXQ="},
      {"host with base64 padding", "socks://aG9zdA==:1080"},
      {"host with a plus", "http://a+b.example:80"},
      {"tuic password only", "tuic://:p@h.example"},
      {"anytls without credentials", "anytls://h.example"},
      {"port list below 1", "hysteria2://h.example:0-10"},
      {"port range backwards", "hysteria2://h.example:500-400"},
      {"port range not numeric", "hysteria2://h.example:80-x"},
      {"port list ending in a comma", "hysteria2://h.example:443,"},
      {"port list above 65535", "hysteria2://h.example:443,70000"},
      {"port list with an empty end", "hysteria2://h.example:443-"},
      {"port list on another scheme", "hysteria://h.example:443,8443"},
      {"broken link that is no port list", "hysteria2://h.example:44x"},
  };
  for (const auto& [label, link] : cases) {
    SCOPED_TRACE(label);
    EXPECT_FALSE(parse_url_link(link, 0).has_value());
  }
}

TEST(ParseLinkQuery, FormDecodesAndKeepsTheLastValue) {
  struct Case {
    const char* label;
    const char* query;
    QueryMap expected;
  };
  const std::vector<Case> cases = {
      {"pairs", "a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"later value wins", "a=1&a=3", {{"a", "3"}}},
      {"key without value", "k", {{"k", ""}}},
      {"only the first = splits", "k=a=b", {{"k", "a=b"}}},
      {"plus and escapes", "p=a+b%2B%20c", {{"p", "a b+ c"}}},
      {"escapes in names", "a%5Fb=1", {{"a_b", "1"}}},
      {"broken escape stays", "x=%ZZ", {{"x", "%ZZ"}}},
      {"invalid UTF-8 is replaced", "n=%FF", {{"n", "\xEF\xBF\xBD"}}},
      {"case kept", "Flow=1&flow=2", {{"Flow", "1"}, {"flow", "2"}}},
      {"empty pieces", "&&a=1&", {{"a", "1"}}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse_link_query(c.query), c.expected);
  }
}

TEST(ApplyTlsQuery, ReplacesAnEarlierTls) {
  json::Object outbound = test::json_of(R"({"tls":{"enabled":false,"x":1}})").as_object();
  apply_tls_query(outbound, {{"serverName", "n"}, {"insecure", "yes"}, {"alpn", ","}}, "[::1]");
  EXPECT_EQ(compact(json::Value(outbound)), R"({"tls":{"enabled":true,"insecure":true,"server_name":"n"}})");
  apply_tls_query(outbound, {}, "[::1]");
  EXPECT_EQ(compact(json::Value(outbound)), R"({"tls":{"enabled":true,"insecure":false,"server_name":"[::1]"}})");
}

TEST(LeadingNumber, ReadsTheDigitsAtTheStart) {
  const std::vector<std::pair<const char*, std::optional<std::uint64_t>>> cases = {
      {"100 Mbps", 100},
      {" 100 Mbps", 100},
      {"\xC2\xA0" "42\xC2\xA0", 42},
      {"007", 7},
      {"12abc", 12},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(leading_number(input), expected);
  }
}

}  // namespace
}  // namespace tovra::servers
