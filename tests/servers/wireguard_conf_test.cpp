#include "desktop/servers/wireguard_conf.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/text/text.h"
#include "tests/servers/wireguard_fixtures.h"

namespace tovra::servers {
namespace {

using test::json_of;
using test::kInterfaceSection;
using test::kMinimalConf;
using test::kPeerSection;
using test::kPresharedKey;
using test::kPresharedKeyUrl;
using test::kPrivateKey;
using test::kPrivateKeyUrl;
using test::kPublicKey;
using test::kPublicKey2;
using test::kPublicKeyUrl;

const std::string kGermanFlag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";

// The peer section with `endpoint` as its Endpoint value.
std::string conf_with_endpoint(const std::string& endpoint) {
  return kInterfaceSection + "[Peer]\nPublicKey = " + kPublicKey + "\nAllowedIPs = 0.0.0.0/0\nEndpoint = " + endpoint +
         "\n";
}

json::Value first_peer(const TovraServer& server) { return server.raw.parse().get("peers")->as_array().at(0); }

TEST(ParseWireGuardConf, ReadsAWireGuardTextIntoTheEndpointRecord) {
  const std::string text =
      "# laptop tunnel\r\n"
      "[Interface]\r\n"
      "PrivateKey = " + kPrivateKey + "\r\n"
      "Address = 10.8.0.2/32\r\n"
      "Address = fd00::2/128\r\n"
      "DNS = 1.1.1.1\r\n"
      "MTU = 1280\r\n"
      "Table = off\r\n"
      "\r\n"
      "[Peer]\r\n"
      "; the only peer\r\n"
      "PublicKey = " + kPublicKey + "\r\n"
      "PresharedKey = " + kPresharedKey + "\r\n"
      "AllowedIPs = 0.0.0.0/0, ::/0\r\n"
      "Endpoint = de1.example.net:51820\r\n"
      "PersistentKeepalive = 25\r\n"
      "Reserved = 1, 2, 3\r\n";
  const Result<TovraServer> server = parse_wireguard_conf(text);
  ASSERT_TRUE(server) << server.error().message;
  EXPECT_EQ(server->id, "srv-1");
  EXPECT_EQ(server->order, 0u);
  EXPECT_EQ(server->protocol, "wireguard");
  EXPECT_EQ(server->name, "WireGuard de1.example.net");
  EXPECT_EQ(server->tag, server->name);
  EXPECT_EQ(server->address, "de1.example.net");
  EXPECT_EQ(server->port, 51820);
  EXPECT_EQ(server->country_code, "DE");
  EXPECT_EQ(server->flag, kGermanFlag);
  EXPECT_FALSE(server->ping);
  EXPECT_TRUE(server->available);
  EXPECT_TRUE(server->provider_route.is_null());
  EXPECT_TRUE(server->provider_rule_set.is_null());
  EXPECT_EQ(server->raw, json_of(R"({
    "type": "wireguard", "tag": "WireGuard de1.example.net", "system": false,
    "address": ["10.8.0.2/32", "fd00::2/128"],
    "private_key": "4Ofu9fwDChEYHyYtNDtCSVBXXmVsc3qBiI+WnaSrsrk=",
    "mtu": 1280,
    "peers": [{
      "address": "de1.example.net", "port": 51820,
      "public_key": "EBceJSwzOkFIT1ZdZGtyeYCHjpWco6qxuL/GzdTb4uk=",
      "pre_shared_key": "cHd+hYyTmqGor7a9xMvS2eDn7vX8AwoRGB8mLTQ7Qkk=",
      "allowed_ips": ["0.0.0.0/0", "::/0"],
      "persistent_keepalive_interval": 25,
      "reserved": [1, 2, 3]
    }]
  })"));
}

TEST(ParseWireGuardConf, ReadsAnAmneziaWgTextWithTwoPeersAndKeepsTheTextAsGiven) {
  // URL-safe unpadded keys: the record carries them in padded standard
  // base64, the stored text keeps them as they were written.
  const std::string text =
      "[Interface]\n"
      "PrivateKey = " + kPrivateKeyUrl + "\n"
      "Address = 10.9.0.2/32\n"
      "Jc = 4\n"
      "Jmin = 40\n"
      "S1 = 15\n"
      "H1 = 1234\n"
      "RekeyTimeout = 5\n"
      "\n"
      "[Peer]\n"
      "PublicKey = " + kPublicKeyUrl + "\n"
      "PresharedKey = " + kPresharedKeyUrl + "\n"
      "AllowedIPs = 10.9.0.0/24\n"
      "Endpoint = [2001:db8::1]:443\n"
      "\n"
      "[Peer]\n"
      "PublicKey = " + kPublicKey2 + "\n"
      "AllowedIPs = 0.0.0.0/0\n"
      "Endpoint = 198.51.100.7:51820\n";
  const Result<TovraServer> server = parse_wireguard_conf(text);
  ASSERT_TRUE(server) << server.error().message;
  EXPECT_EQ(server->protocol, "amneziawg");
  EXPECT_EQ(server->name, "AmneziaWG 2001:db8::1");
  EXPECT_EQ(server->address, "2001:db8::1");
  EXPECT_EQ(server->port, 443);
  EXPECT_EQ(server->country_code, "VPN");
  json::Value expected = json_of(R"({
    "type": "amneziawg", "tag": "AmneziaWG 2001:db8::1", "system": false,
    "address": ["10.9.0.2/32"],
    "private_key": "4Ofu9fwDChEYHyYtNDtCSVBXXmVsc3qBiI+WnaSrsrk=",
    "awg_generation": 3,
    "peers": [
      {"address": "2001:db8::1", "port": 443,
       "public_key": "EBceJSwzOkFIT1ZdZGtyeYCHjpWco6qxuL/GzdTb4uk=",
       "pre_shared_key": "cHd+hYyTmqGor7a9xMvS2eDn7vX8AwoRGB8mLTQ7Qkk=",
       "allowed_ips": ["10.9.0.0/24"]},
      {"address": "198.51.100.7", "port": 51820,
       "public_key": "QEdOVVxjanF4f4aNlJuiqbC3vsXM09rh6O/2/QQLEhk=",
       "allowed_ips": ["0.0.0.0/0"]}
    ]
  })");
  expected.as_object().set("_awg_quick_config", text);
  EXPECT_EQ(server->raw, expected);
}

TEST(ParseWireGuardConf, ReportsTheFirstErrorThatApplies) {
  const std::string hook = "WireGuard hook commands are not allowed";
  const std::string private_key = "WireGuard Interface.PrivateKey is missing or invalid";
  const std::string address = "WireGuard Interface.Address is missing";
  const std::string peers = "WireGuard configuration has no peers";
  const std::string public_key = "WireGuard Peer.PublicKey is missing or invalid";
  const std::string allowed = "WireGuard Peer.AllowedIPs is missing";
  const std::string endpoint = "WireGuard Peer.Endpoint is missing or invalid";
  const std::string peer_start = "[Peer]\nPublicKey = " + kPublicKey + "\n";
  struct Case {
    const char* label;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"PostUp in the peer", kMinimalConf + "PostUp = iptables -A FORWARD\n", hook},
      {"PreDown before any header", "PreDown = rm -rf /\n" + kMinimalConf, hook},
      {"hook keys in any case", kInterfaceSection + "preup = x\n" + kPeerSection, hook},
      {"hook before the key errors", "[Interface]\nPostDown = x\n", hook},
      {"hook in an unknown section", kMinimalConf + "[Extra]\nPOSTUP = x\n", hook},
      {"empty text", "", private_key},
      {"peer but no interface", kPeerSection, private_key},
      {"peer but no private key", "[Interface]\nAddress = 10.0.0.2/32\n" + kPeerSection, private_key},
      {"31-byte private key",
       "[Interface]\nPrivateKey = " + text::base64_encode(test::key_bytes(1, 31)) + "\nAddress = 10.0.0.2/32\n" +
           kPeerSection,
       private_key},
      {"private key with unused bits set",
       "[Interface]\nPrivateKey = " + kPrivateKey.substr(0, 42) + "l=\nAddress = 10.0.0.2/32\n" + kPeerSection,
       private_key},
      {"private key before any header", "PrivateKey = " + kPrivateKey + "\nAddress = 10.0.0.2/32\n" + kPeerSection,
       private_key},
      {"no address and no peer", "[Interface]\nPrivateKey = " + kPrivateKey + "\n", address},
      {"address without items", "[Interface]\nPrivateKey = " + kPrivateKey + "\nAddress = , \n" + kPeerSection,
       address},
      {"complete interface, no peer", kInterfaceSection, peers},
      {"peer without public key", kInterfaceSection + "[Peer]\nAllowedIPs = 0.0.0.0/0\nEndpoint = a.example:1\n",
       public_key},
      {"invalid public key", kInterfaceSection + "[Peer]\nPublicKey = abc\nAllowedIPs = 0.0.0.0/0\n", public_key},
      {"two peer headers in a row", kInterfaceSection + "[Peer]\n" + kPeerSection, public_key},
      {"peer without allowed networks", kInterfaceSection + peer_start + "Endpoint = a.example:1\n", allowed},
      {"allowed networks without items", kInterfaceSection + peer_start + "AllowedIPs = ,\nEndpoint = a.example:1\n",
       allowed},
      {"peer without endpoint", kInterfaceSection + peer_start + "AllowedIPs = 0.0.0.0/0\n", endpoint},
      {"first peer's endpoint before second peer's key",
       kInterfaceSection + peer_start + "AllowedIPs = 0.0.0.0/0\n[Peer]\nAllowedIPs = 0.0.0.0/0\n", endpoint},
      {"second peer checked too", kMinimalConf + "[Peer]\nPublicKey = " + kPublicKey2 + "\n", allowed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Result<TovraServer> server = parse_wireguard_conf(c.text);
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().message, c.error);
  }
}

TEST(ParseWireGuardConf, ReadsEndpointsAndRefusesAmbiguousOnes) {
  struct Case {
    const char* value;
    std::optional<std::string> host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"[2001:db8::1]:51820", "2001:db8::1", 51820},
      {"vpn.example.com:51820", "vpn.example.com", 51820},
      {"203.0.113.9:+443", "203.0.113.9", 443},
      {"vpn.example.com :65535", "vpn.example.com", 65535},
      {"vpn.example.com]:1", "vpn.example.com", 1},
      {"[[2001:db8::1]]:51820", "2001:db8::1", 51820},
      {"vpn.example.com", std::nullopt, 0},
      {"vpn.example.com:0", std::nullopt, 0},
      {"vpn.example.com:65536", std::nullopt, 0},
      {"vpn.example.com: 51820", std::nullopt, 0},
      {"vpn.example.com:51820x", std::nullopt, 0},
      {"vpn.example.com:-1", std::nullopt, 0},
      {"[2001:db8::1]", std::nullopt, 0},
      {"[2001:db8::1]51820", std::nullopt, 0},
      {":51820", std::nullopt, 0},
      {"[]:51820", std::nullopt, 0},
      // A bare IPv6 address is refused rather than split inside the address.
      {"2001:db8::1", std::nullopt, 0},
      {"2001:db8::1:51820", std::nullopt, 0},
      {"vpn:example:51820", std::nullopt, 0},
      // A comma would turn the host into a list in the stored text.
      {"a.example,b.example:51820", std::nullopt, 0},
      {"[a.example,b.example]:51820", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const Result<TovraServer> server = parse_wireguard_conf(conf_with_endpoint(c.value));
    if (!c.host) {
      ASSERT_FALSE(server);
      EXPECT_EQ(server.error().message, "WireGuard Peer.Endpoint is missing or invalid");
      continue;
    }
    ASSERT_TRUE(server) << server.error().message;
    EXPECT_EQ(server->address, *c.host);
    EXPECT_EQ(server->port, c.port);
    EXPECT_EQ(*first_peer(*server).get_string("address"), *c.host);
    EXPECT_EQ(first_peer(*server).get("port")->as_unsigned(), c.port);
  }
}

TEST(ParseWireGuardConf, RecognisesSectionHeadersAndComments) {
  const std::string peer_body =
      "PublicKey = " + kPublicKey + "\nAllowedIPs = 0.0.0.0/0\nEndpoint = vpn.example.com:51820\n";
  struct Case {
    const char* label;
    std::string text;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"lower-case headers",
       "[interface]\nPrivateKey = " + kPrivateKey + "\nAddress = 10.0.0.2/32\n[peer]\n" + peer_body, std::nullopt},
      {"blanks inside and doubled brackets",
       "[ INTERFACE ]\nPrivateKey = " + kPrivateKey + "\nAddress = 10.0.0.2/32\n[[ Peer ]]\n" + peer_body,
       std::nullopt},
      {"indented lines", "  [Interface]\n\tPrivateKey = " + kPrivateKey + "\n  Address = 10.0.0.2/32\n" + kPeerSection,
       std::nullopt},
      {"header with a comment after it is no header", kInterfaceSection + "[Peer] # main\n" + peer_body,
       "WireGuard configuration has no peers"},
      {"commented-out header", kInterfaceSection + "# [Peer]\n" + peer_body, "WireGuard configuration has no peers"},
      {"key lines of an unknown section are ignored",
       "[Interface]\nPrivateKey = " + kPrivateKey + "\n[Other]\nAddress = 10.0.0.2/32\n" + kPeerSection,
       "WireGuard Interface.Address is missing"},
      {"an interface header ends the peer",
       kInterfaceSection + "[Peer]\nPublicKey = " + kPublicKey + "\n[Interface]\nAllowedIPs = 0.0.0.0/0\n",
       "WireGuard Peer.AllowedIPs is missing"},
      {"two interface sections make one interface",
       "[Interface]\nPrivateKey = " + kPrivateKey + "\n" + kPeerSection + "[Interface]\nAddress = 10.0.0.2/32\n",
       std::nullopt},
      {"lines without = are ignored", kInterfaceSection + "just words\n" + kPeerSection, std::nullopt},
      // wg-quick cuts a line at its first "#": the endpoint before the
      // comment is the one the tunnel uses.
      {"comment after a value",
       kInterfaceSection + "[Peer]\nPublicKey = " + kPublicKey +
           " # main\nAllowedIPs = 0.0.0.0/0\nEndpoint = vpn.example.com:51820 # Frankfurt\n",
       std::nullopt},
      {"comment in place of the value", kInterfaceSection + "[Peer]\nPublicKey = # none\nAllowedIPs = 0.0.0.0/0\n",
       "WireGuard Peer.PublicKey is missing or invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Result<TovraServer> server = parse_wireguard_conf(c.text);
    if (c.error) {
      ASSERT_FALSE(server);
      EXPECT_EQ(server.error().message, *c.error);
    } else {
      ASSERT_TRUE(server) << server.error().message;
      EXPECT_EQ(server->address, "vpn.example.com");
    }
  }
}

TEST(ParseWireGuardConf, RepeatedKeysKeepTheLastValueExceptLists) {
  const std::string text = "[Interface]\n"
                           "PrivateKey = not-a-key\n"
                           "PrivateKey = " + kPrivateKey + "\n"
                           "Address = 10.0.0.2/32\n"
                           "address = 10.0.0.3/32, fd00::3/128\n"
                           "MTU = 1400\n"
                           "MTU = 1280\n"
                           "[Peer]\n"
                           "PublicKey = " + kPublicKey2 + "\n"
                           "PublicKey = " + kPublicKey + "\n"
                           "AllowedIPs = 10.0.0.0/8 # lan\n"
                           "AllowedIPs = 192.168.0.0/16; 10.1.0.0/16\n"
                           "Endpoint = old.example.net:1\n"
                           "Endpoint = vpn.example.com:51820\n"
                           "PersistentKeepalive = 10\n"
                           "PersistentKeepalive = 25\n"
                           "Reserved = 1, 2, 3\n"
                           "Reserved = 4, 5, 6\n";
  const Result<TovraServer> server = parse_wireguard_conf(text);
  ASSERT_TRUE(server) << server.error().message;
  EXPECT_EQ(server->address, "vpn.example.com");
  EXPECT_EQ(*server->raw.parse().get("address"), json_of(R"(["10.0.0.2/32", "10.0.0.3/32", "fd00::3/128"])"));
  EXPECT_EQ(*server->raw.parse().get("mtu"), json_of("1280"));
  // A "#" inside a line starts a comment; a ";" there belongs to the value.
  EXPECT_EQ(first_peer(*server), json_of(R"({
    "address": "vpn.example.com", "port": 51820,
    "public_key": "EBceJSwzOkFIT1ZdZGtyeYCHjpWco6qxuL/GzdTb4uk=",
    "allowed_ips": ["10.0.0.0/8", "192.168.0.0/16; 10.1.0.0/16"],
    "persistent_keepalive_interval": 25,
    "reserved": [4, 5, 6]
  })"));

  // The last of two private keys counts even when the first was valid.
  const Result<TovraServer> refused =
      parse_wireguard_conf("[Interface]\nPrivateKey = " + kPrivateKey + "\nPrivateKey = x\n" + kPeerSection);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "WireGuard Interface.PrivateKey is missing or invalid");
}

TEST(ParseWireGuardConf, LeavesOutUnusableOptionalValues) {
  struct Case {
    const char* label;
    std::string interface_line;
    std::string peer_line;
    const char* member;  // in the interface object, or in the first peer
    const char* expected;  // JSON text, or nullptr when the member is left out
  };
  const std::vector<Case> cases = {
      {"mtu", "MTU = 1280", "", "mtu", "1280"},
      {"mtu lowest", "MTU = 576", "", "mtu", "576"},
      {"mtu highest", "MTU = +9000", "", "mtu", "9000"},
      {"mtu too small", "MTU = 500", "", "mtu", nullptr},
      {"mtu too large", "MTU = 9001", "", "mtu", nullptr},
      {"mtu with unit", "MTU = 1280b", "", "mtu", nullptr},
      {"keepalive", "", "PersistentKeepalive = 25", "persistent_keepalive_interval", "25"},
      {"keepalive capped", "", "PersistentKeepalive = 70000", "persistent_keepalive_interval", "65535"},
      {"keepalive with a letter", "", "PersistentKeepalive = 25s", "persistent_keepalive_interval", nullptr},
      {"keepalive negative", "", "PersistentKeepalive = -1", "persistent_keepalive_interval", nullptr},
      {"keepalive beyond 64 bits", "", "PersistentKeepalive = 18446744073709551616",
       "persistent_keepalive_interval", nullptr},
      {"reserved", "", "Reserved = 0,255, +7", "reserved", "[0, 255, 7]"},
      {"reserved of two items", "", "Reserved = 1, 2", "reserved", nullptr},
      {"reserved of four items", "", "Reserved = 1, 2, 3, 4", "reserved", nullptr},
      {"reserved above a byte", "", "Reserved = 1, 2, 300", "reserved", nullptr},
      {"pre-shared key URL-safe", "", "PresharedKey = " + kPresharedKeyUrl, "pre_shared_key",
       R"("cHd+hYyTmqGor7a9xMvS2eDn7vX8AwoRGB8mLTQ7Qkk=")"},
      {"pre-shared key of 33 bytes", "", "PresharedKey = " + text::base64_encode(test::key_bytes(5, 33)),
       "pre_shared_key", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text = kInterfaceSection + c.interface_line + "\n" + kPeerSection + c.peer_line + "\n";
    const Result<TovraServer> server = parse_wireguard_conf(text);
    ASSERT_TRUE(server) << server.error().message;
    const json::Value holder = c.interface_line.empty() ? first_peer(*server) : server->raw.parse();
    const json::Value* value = holder.get(c.member);
    if (c.expected == nullptr) {
      EXPECT_EQ(value, nullptr);
    } else {
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(*value, json_of(c.expected));
    }
  }
}

TEST(ParseWireGuardConf, AnyAmneziaWgParameterMakesTheServerAmneziaWg) {
  struct Case {
    const char* label;
    std::string text;
    std::uint64_t generation;  // 0: a WireGuard server
  };
  const std::vector<Case> cases = {
      {"no parameter", kMinimalConf, 0},
      {"Jc in the interface", kInterfaceSection + "Jc = 3\n" + kPeerSection, 2},
      {"Jc before any header", "Jc = 3\n" + kMinimalConf, 2},
      {"junk_packet_count in the peer", kMinimalConf + "junk_packet_count = 3\n", 2},
      {"H4 in an unknown section", kMinimalConf + "[Extra]\nH4 = 7\n", 2},
      {"RekeyTimeout raises the generation", kInterfaceSection + "Jc = 3\nRekeyTimeout = 5\n" + kPeerSection, 3},
      {"a generation 3 key alone", kMinimalConf + "Disable-Cookies = 1\n", 3},
      {"generation never falls back", kInterfaceSection + "RekeyTimeout = 5\nS1 = 1\n" + kPeerSection, 3},
      {"a key that only looks alike", kInterfaceSection + "Jc2 = 3\n" + kPeerSection, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Result<TovraServer> server = parse_wireguard_conf(c.text);
    ASSERT_TRUE(server) << server.error().message;
    if (c.generation == 0) {
      EXPECT_EQ(server->protocol, "wireguard");
      EXPECT_EQ(*server->raw.parse().get_string("type"), "wireguard");
      EXPECT_EQ(server->raw.parse().get("awg_generation"), nullptr);
      EXPECT_EQ(server->raw.parse().get("_awg_quick_config"), nullptr);
    } else {
      EXPECT_EQ(server->protocol, "amneziawg");
      EXPECT_EQ(server->name, "AmneziaWG vpn.example.com");
      EXPECT_EQ(*server->raw.parse().get_string("type"), "amneziawg");
      EXPECT_EQ(server->raw.parse().get("awg_generation")->as_unsigned(), c.generation);
      EXPECT_EQ(*server->raw.parse().get_string("_awg_quick_config"), c.text);
    }
  }
}

TEST(WireGuardKeys, ValidKeysDecodeToExactly32Bytes) {
  const std::string bytes = test::key_bytes(0xE0);
  std::string standard = text::base64_encode(bytes);
  std::string url_safe = standard;
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  struct Case {
    const char* label;
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"standard padded", standard, true},
      {"standard unpadded", standard.substr(0, 43), true},
      {"URL-safe padded", url_safe, true},
      {"URL-safe unpadded", url_safe.substr(0, 43), true},
      {"with a line break inside", standard.substr(0, 20) + "\r\n" + standard.substr(20), true},
      {"31 bytes", text::base64_encode(test::key_bytes(0xE0, 31)), false},
      {"33 bytes", text::base64_encode(test::key_bytes(0xE0, 33)), false},
      {"mixed alphabets", "+" + url_safe.substr(1), false},
      {"empty", "", false},
  };
  ASSERT_NE(standard, url_safe);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(is_valid_wg_key(c.text), c.valid);
  }
}

}  // namespace
}  // namespace tovra::servers
