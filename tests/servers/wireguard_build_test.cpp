#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/servers/wireguard_conf.h"
#include "tests/servers/wireguard_fixtures.h"

namespace tovra::servers {
namespace {

using test::json_of;
using test::kMinimalConf;
using test::kPresharedKey;
using test::kPresharedKeyUrl;
using test::kPrivateKey;
using test::kPrivateKeyUrl;
using test::kPublicKey;
using test::kPublicKeyUrl;

WireGuardParts minimal_parts(std::string protocol = "amneziawg") {
  WireGuardParts p;
  p.name = "Office";
  p.protocol = std::move(protocol);
  p.host = "vpn.example.com";
  p.port = 51820;
  p.private_key = kPrivateKey;
  p.addresses = {"10.0.0.2/32"};
  p.public_key = kPublicKey;
  return p;
}

// The composed text, which an AmneziaWG server keeps.
std::string composed_text(const TovraServer& server) {
  const json::Value raw = server.raw.parse();
  const std::string* text = raw.get_string("_awg_quick_config");
  return text ? *text : std::string("<no text>");
}

TEST(BuildWireGuardServer, ComposesTheTextInItsFixedOrder) {
  WireGuardParts p;
  p.name = "Frankfurt Germany";
  p.protocol = "amneziawg";
  p.host = "2001:db8::7";
  p.port = 443;
  p.private_key = kPrivateKeyUrl;
  p.addresses = {"10.7.0.2/32", "fd00::2/128"};
  p.public_key = kPublicKeyUrl;
  p.allowed_ips = {"0.0.0.0/0"};
  p.pre_shared_key = kPresharedKeyUrl;
  p.persistent_keepalive = 25;
  p.dns = {"1.1.1.1", "8.8.8.8"};
  p.mtu = 1280;
  p.reserved = {"1", "2", "3"};
  p.awg_parameters = {{"4", "Jc", 2}, {"<b 0x01>", "I1", 2}, {"5", "RekeyTimeout", 3}};
  const std::optional<TovraServer> server = build_wireguard_server(p);
  ASSERT_TRUE(server);
  // Keys go into the text in padded standard base64, the form the tunnel
  // tools read.
  const std::string expected_text =
      "[Interface]\n"
      "PrivateKey = " + kPrivateKey + "\n"
      "Address = 10.7.0.2/32, fd00::2/128\n"
      "DNS = 1.1.1.1, 8.8.8.8\n"
      "MTU = 1280\n"
      "Jc = 4\n"
      "I1 = <b 0x01>\n"
      "RekeyTimeout = 5\n"
      "\n"
      "[Peer]\n"
      "PublicKey = " + kPublicKey + "\n"
      "PresharedKey = " + kPresharedKey + "\n"
      "AllowedIPs = 0.0.0.0/0\n"
      "Endpoint = [2001:db8::7]:443\n"
      "PersistentKeepalive = 25\n"
      "Reserved = 1, 2, 3\n";
  EXPECT_EQ(server->protocol, "amneziawg");
  EXPECT_EQ(server->name, "Frankfurt Germany");
  EXPECT_EQ(server->tag, "Frankfurt Germany");
  EXPECT_EQ(server->address, "2001:db8::7");
  EXPECT_EQ(server->port, 443);
  EXPECT_EQ(server->country_code, "DE");
  EXPECT_EQ(server->id, "srv-1");
  json::Value expected = json_of(R"({
    "type": "amneziawg", "tag": "Frankfurt Germany", "system": false,
    "address": ["10.7.0.2/32", "fd00::2/128"],
    "private_key": "4Ofu9fwDChEYHyYtNDtCSVBXXmVsc3qBiI+WnaSrsrk=",
    "mtu": 1280,
    "awg_generation": 3,
    "peers": [{
      "address": "2001:db8::7", "port": 443,
      "public_key": "EBceJSwzOkFIT1ZdZGtyeYCHjpWco6qxuL/GzdTb4uk=",
      "pre_shared_key": "cHd+hYyTmqGor7a9xMvS2eDn7vX8AwoRGB8mLTQ7Qkk=",
      "allowed_ips": ["0.0.0.0/0"],
      "persistent_keepalive_interval": 25,
      "reserved": [1, 2, 3]
    }]
  })");
  expected.as_object().set("_awg_quick_config", expected_text);
  EXPECT_EQ(server->raw, expected);
}

TEST(BuildWireGuardServer, WritesOptionalLinesOnlyWhenTheyHold) {
  struct Case {
    const char* label;
    std::function<void(WireGuardParts&)> change;
    std::string line;  // a line the text must hold
    bool present;
  };
  const std::vector<Case> cases = {
      {"empty allowed networks", [](WireGuardParts&) {}, "AllowedIPs = 0.0.0.0/0, ::/0\n", true},
      {"no DNS line without servers", [](WireGuardParts&) {}, "DNS", false},
      {"bare IPv6 host in brackets", [](WireGuardParts& p) { p.host = "2001:db8::1"; },
       "Endpoint = [2001:db8::1]:51820\n", true},
      {"bracketed host unchanged", [](WireGuardParts& p) { p.host = "[2001:db8::1]"; },
       "Endpoint = [2001:db8::1]:51820\n", true},
      {"host written untrimmed", [](WireGuardParts& p) { p.host = " vpn.example.com"; },
       "Endpoint =  vpn.example.com:51820\n", true},
      {"keepalive 65535", [](WireGuardParts& p) { p.persistent_keepalive = 65535; }, "PersistentKeepalive = 65535\n",
       true},
      {"keepalive 65536", [](WireGuardParts& p) { p.persistent_keepalive = 65536; }, "PersistentKeepalive", false},
      {"MTU 9000", [](WireGuardParts& p) { p.mtu = 9000; }, "MTU = 9000\n", true},
      {"MTU 500", [](WireGuardParts& p) { p.mtu = 500; }, "MTU", false},
      {"MTU 9001", [](WireGuardParts& p) { p.mtu = 9001; }, "MTU", false},
      {"reserved of two items", [](WireGuardParts& p) { p.reserved = {"1", "2"}; }, "Reserved", false},
      {"reserved above a byte", [](WireGuardParts& p) { p.reserved = {"1", "2", "300"}; }, "Reserved", false},
      {"reserved with a blank", [](WireGuardParts& p) { p.reserved = {"1", " 2", "3"}; }, "Reserved", false},
      {"reserved with plus signs", [](WireGuardParts& p) { p.reserved = {"+1", "2", "3"}; },
       "Reserved = +1, 2, 3\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WireGuardParts p = minimal_parts();
    c.change(p);
    const std::optional<TovraServer> server = build_wireguard_server(p);
    ASSERT_TRUE(server);
    EXPECT_EQ(composed_text(*server).find(c.line) != std::string::npos, c.present) << composed_text(*server);
  }
}

TEST(BuildWireGuardServer, AnAmneziaWgLabelWithoutParametersKeepsTheWireGuardText) {
  const std::optional<TovraServer> server = build_wireguard_server(minimal_parts("amneziawg"));
  ASSERT_TRUE(server);
  EXPECT_EQ(server->protocol, "amneziawg");
  EXPECT_EQ(*server->raw.parse().get_string("type"), "amneziawg");
  EXPECT_EQ(server->raw.parse().get("awg_generation")->as_unsigned(), 2u);
  EXPECT_EQ(composed_text(*server), "[Interface]\nPrivateKey = " + kPrivateKey +
                                        "\nAddress = 10.0.0.2/32\n\n[Peer]\nPublicKey = " + kPublicKey +
                                        "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = vpn.example.com:51820\n");
  EXPECT_EQ(*server->raw.parse().get("peers"), json_of(R"([{"address": "vpn.example.com", "port": 51820,
    "public_key": "EBceJSwzOkFIT1ZdZGtyeYCHjpWco6qxuL/GzdTb4uk=", "allowed_ips": ["0.0.0.0/0", "::/0"]}])"));
}

TEST(BuildWireGuardServer, AWireGuardLabelGivesTheEndpointOnly) {
  WireGuardParts plain = minimal_parts("wireguard");
  const std::optional<TovraServer> server = build_wireguard_server(plain);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->protocol, "wireguard");
  EXPECT_EQ(server->raw, json_of(R"({
    "type": "wireguard", "tag": "Office", "system": false, "address": ["10.0.0.2/32"],
    "private_key": "4Ofu9fwDChEYHyYtNDtCSVBXXmVsc3qBiI+WnaSrsrk=",
    "peers": [{"address": "vpn.example.com", "port": 51820,
      "public_key": "EBceJSwzOkFIT1ZdZGtyeYCHjpWco6qxuL/GzdTb4uk=", "allowed_ips": ["0.0.0.0/0", "::/0"]}]
  })"));

  // AmneziaWG parameters make the text AmneziaWG whatever the label.
  WireGuardParts with_parameter = minimal_parts("wireguard");
  with_parameter.awg_parameters = {{"1", "DisableCookies", 3}};
  const std::optional<TovraServer> awg = build_wireguard_server(with_parameter);
  ASSERT_TRUE(awg);
  EXPECT_EQ(awg->protocol, "amneziawg");
  EXPECT_EQ(awg->raw.parse().get("awg_generation")->as_unsigned(), 3u);
}

TEST(BuildWireGuardServer, RefusesPartsThatFailTheChecks) {
  struct Case {
    const char* label;
    std::function<void(WireGuardParts&)> change;
  };
  const std::vector<Case> cases = {
      {"invalid private key", [](WireGuardParts& p) { p.private_key = "abc"; }},
      {"empty private key", [](WireGuardParts& p) { p.private_key.clear(); }},
      {"invalid public key", [](WireGuardParts& p) { p.public_key = kPrivateKey.substr(4); }},
      {"no interface address", [](WireGuardParts& p) { p.addresses.clear(); }},
      {"only blank interface addresses", [](WireGuardParts& p) { p.addresses = {" ", ""}; }},
      {"blank host", [](WireGuardParts& p) { p.host = " \t"; }},
      {"port 0", [](WireGuardParts& p) { p.port = 0; }},
      {"invalid pre-shared key", [](WireGuardParts& p) { p.pre_shared_key = "short"; }},
      {"empty pre-shared key", [](WireGuardParts& p) { p.pre_shared_key = ""; }},
      {"host with a comma", [](WireGuardParts& p) { p.host = "a.example,b.example"; }},
      {"host opened but not closed", [](WireGuardParts& p) { p.host = "[2001:db8::1"; }},
      // Outside values may not add lines of their own to the text.
      {"line break in the host", [](WireGuardParts& p) { p.host = "vpn.example.com\nPostUp = x"; }},
      {"line break in a key that still decodes",
       [](WireGuardParts& p) { p.private_key = kPrivateKey.substr(0, 20) + "\n" + kPrivateKey.substr(20); }},
      {"carriage return in the pre-shared key", [](WireGuardParts& p) { p.pre_shared_key = kPresharedKey + "\r"; }},
      {"control character in a public key", [](WireGuardParts& p) { p.public_key = kPublicKey + "\x01"; }},
      {"DEL in an address", [](WireGuardParts& p) { p.addresses = {"10.0.0.2/32\x7f"}; }},
      {"section in an address",
       [](WireGuardParts& p) { p.addresses = {"10.0.0.2/32\n[Peer]\nPublicKey = " + kPublicKey}; }},
      {"= in an allowed network", [](WireGuardParts& p) { p.allowed_ips = {"0.0.0.0/0", "Table=off"}; }},
      {"[ in a DNS server", [](WireGuardParts& p) { p.dns = {"[2001:db8::53"}; }},
      {"] in a DNS server", [](WireGuardParts& p) { p.dns = {"1.1.1.1]"}; }},
      {"tab in a DNS server", [](WireGuardParts& p) { p.dns = {"1.1.1.1\t"}; }},
      {"= in a reserved item", [](WireGuardParts& p) { p.reserved = {"1", "2", "3=4"}; }},
      {"line break in a reserved item not written", [](WireGuardParts& p) { p.reserved = {"1", "\n"}; }},
      {"line break in a parameter value",
       [](WireGuardParts& p) { p.awg_parameters = {{"4\nDNS = 9.9.9.9", "Jc", 2}}; }},
      {"control character in a parameter value", [](WireGuardParts& p) { p.awg_parameters = {{"4\x1f", "Jc", 2}}; }},
      {"line break in a parameter name", [](WireGuardParts& p) { p.awg_parameters = {{"4", "Jc\nTable", 2}}; }},
  };
  ASSERT_TRUE(build_wireguard_server(minimal_parts()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WireGuardParts p = minimal_parts();
    c.change(p);
    EXPECT_FALSE(build_wireguard_server(p));
  }

  // The name is not part of the text and may hold anything.
  WireGuardParts named = minimal_parts();
  named.name = "Home\nOffice=[1]";
  const std::optional<TovraServer> server = build_wireguard_server(named);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->name, "Home\nOffice=[1]");
}

TEST(FinishConfServer, AppliesTheLinkMarkAndName) {
  const TovraServer wireguard = *parse_wireguard_conf(kMinimalConf);
  const std::string awg_text = kMinimalConf + "RekeyTimeout = 5\n";
  const TovraServer amneziawg = *parse_wireguard_conf(awg_text);

  const TovraServer marked = finish_conf_server(wireguard, std::nullopt, true, "the text");
  EXPECT_EQ(marked.protocol, "amneziawg");
  EXPECT_EQ(*marked.raw.parse().get_string("type"), "amneziawg");
  EXPECT_EQ(marked.raw.parse().get("awg_generation")->as_unsigned(), 2u);
  EXPECT_EQ(*marked.raw.parse().get_string("_awg_quick_config"), "the text");
  EXPECT_EQ(marked.name, wireguard.name);

  // An AmneziaWG server keeps its own generation and text.
  EXPECT_EQ(finish_conf_server(amneziawg, std::nullopt, true, "other"), amneziawg);
  EXPECT_EQ(finish_conf_server(wireguard, std::nullopt, false, "other"), wireguard);
  EXPECT_EQ(finish_conf_server(wireguard, std::string(" \t"), false, "other"), wireguard);

  const TovraServer named = finish_conf_server(wireguard, std::string(" Berlin Germany "), false, "other");
  EXPECT_EQ(named.name, " Berlin Germany ");
  EXPECT_EQ(named.tag, " Berlin Germany ");
  EXPECT_EQ(*named.raw.parse().get_string("tag"), " Berlin Germany ");
  EXPECT_EQ(named.country_code, "DE");
  EXPECT_EQ(named.protocol, "wireguard");
  EXPECT_EQ(named.raw.parse().get("_awg_quick_config"), nullptr);
}

TEST(WireGuardLinkHelpers, GatherTheParts) {
  EXPECT_EQ(address_or_addresses({{"address", "10.0.0.2/32"}, {"addresses", "10.0.0.3/32"}}), "10.0.0.2/32");
  EXPECT_EQ(address_or_addresses({{"addresses", "10.0.0.3/32"}}), "10.0.0.3/32");
  EXPECT_EQ(address_or_addresses({{"address", ""}, {"addresses", "10.0.0.3/32"}}), "");
  EXPECT_EQ(address_or_addresses({{"addr", "10.0.0.3/32"}}), std::nullopt);

  EXPECT_EQ(default_wireguard_name(std::string("Home"), "amneziawg", "h"), "Home");
  EXPECT_EQ(default_wireguard_name(std::string(), "amneziawg", "h"), "");
  EXPECT_EQ(default_wireguard_name(std::nullopt, "amneziawg", "[2001:db8::1]"), "AmneziaWG [2001:db8::1]");
  EXPECT_EQ(default_wireguard_name(std::nullopt, "wireguard", "vpn.example.com"), "WireGuard vpn.example.com");

  EXPECT_EQ(optional_comma_list(std::nullopt), std::nullopt);
  EXPECT_EQ(optional_comma_list(std::string(" a, ,b ,")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(optional_comma_list(std::string()), std::vector<std::string>{});

  struct NumberCase {
    std::optional<std::string> value;
    std::optional<std::uint64_t> expected;
  };
  const NumberCase numbers[] = {
      {std::nullopt, std::nullopt},
      {"25", 25},
      {"+25", 25},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {" 25", std::nullopt},
      {"25 ", std::nullopt},
      {"25s", std::nullopt},
      {"0x19", std::nullopt},
  };
  for (const NumberCase& c : numbers) {
    SCOPED_TRACE(c.value.value_or("<none>"));
    EXPECT_EQ(parse_optional_u64(c.value), c.expected);
  }
}

}  // namespace
}  // namespace tovra::servers
