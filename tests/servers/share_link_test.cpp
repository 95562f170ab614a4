/*
 * Turns share links into server records through parse_share_link and compares them with what the
 * narrower functions give for the same input: the VMess, Shadowsocks and URL parsers,
 * parse_wireguard_conf and build_wireguard_server. Links of the WireGuard family come in three
 * shapes here: a whole configuration text in the body, such a text in a query value, or separate
 * fields spread over user name, host and query. The shapes are tested one after another, mostly as
 * tables whose rows run under a SCOPED_TRACE. The last test calls parse_normalized_query alone,
 * since its folding of key names is what lets a field be spelled in several ways.
 */
#include "desktop/servers/share_link.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/text/text.h"
#include "common/url/url.h"
#include "desktop/servers/url_links.h"
#include "desktop/servers/vmess_ss_links.h"
#include "desktop/servers/wireguard_conf.h"
#include "tests/servers/wireguard_fixtures.h"

namespace tovra::servers {
namespace {

using test::json_of;
using test::kMinimalConf;
using test::kPresharedKey;
using test::kPrivateKey;
using test::kPrivateKeyUrl;
using test::kPublicKey;
using test::kPublicKey2;
using test::kPublicKeyUrl;

// Encodes with the standard alphabet first, then drops the padding and swaps the characters a URL
// gives a meaning to. One input byte gives two characters and "==", so two remain. Empty input
// stays empty: the emptiness test comes first, because back() must not be called on an empty
// string.
std::string url_safe_unpadded(std::string_view bytes) {
  std::string out = text::base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  // Left as it is, a "+" would be read as a blank in a query and a "/" would start the path of a
  // link.
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// Needed where a standard base64 key or a whole configuration text goes into a link: their "+",
// "/", "=" and line breaks would otherwise be read as part of the link's syntax.
std::string component(std::string_view s) { return url::percent_encode(s, url::PercentEncodeSet::component); }

// A minimal text whose only peer is at `host`.
std::string conf_at(const std::string& host) {
  // The text ends in a line break so that a caller can append a further line to it.
  return test::kInterfaceSection + "[Peer]\nPublicKey = " + kPublicKey + "\nAllowedIPs = 0.0.0.0/0\nEndpoint = " +
         host + ":51820\n";
}

// The field-by-field link of the minimal tunnel, with `extra` query pairs.
std::string field_link(std::string_view scheme, std::string_view extra = "") {
  // `extra` is pasted straight after the last pair, so it has to bring its own "&", or a "#" when
  // it adds a name.
  return std::string(scheme) + "://" + kPrivateKeyUrl + "@vpn.example.com?publickey=" + kPublicKeyUrl +
         "&address=10.0.0.2/32" + std::string(extra);
}

// Calls the dispatcher and the parser expected for the scheme with the same link and the same
// position, 6. A link sent to the wrong parser then shows up as a different record, or as one side
// giving a value and the other none.
TEST(ParseShareLink, HandsEachSchemeFamilyToItsParser) {
  using Parser = std::function<LinkResult(std::string_view, std::uint64_t, ImportCheck)>;
  const std::string vmess_json = R"({"v":"2","ps":"vm","add":"vm.example.net","port":"443",)"
                                 R"("id":"2d4c3b6a-1e0f-4a5b-9c8d-7e6f5a4b3c2d","net":"tcp"})";
  // The prefix is eight characters long, so substr(8) in the second row keeps just the base64
  // body, which then gets the mixed-case scheme.
  const std::string vmess = "vmess://" + text::base64_encode(vmess_json);
  const std::string ss_user = url_safe_unpadded("aes-256-gcm:secret");
  struct Case {
    std::string link;
    Parser parser;
    // Nothing here means that both the dispatcher and the parser must refuse the link.
    std::optional<std::string> protocol;
  };
  // Several schemes share one protocol: "SOCKS5" ends as socks and "Hy2" as hysteria2. Capitals in
  // the scheme do no harm outside the VMess row.
  const std::vector<Case> cases = {
      {vmess, parse_vmess_link, "vmess"},
      // The VMess parser itself only strips a lower-case prefix.
      {"VMess://" + vmess.substr(8), parse_vmess_link, std::nullopt},
      {"ss://" + ss_user + "@ss.example.net:8388#ss", parse_shadowsocks_link, "shadowsocks"},
      {"SS://" + ss_user + "@ss.example.net:8388#ss", parse_shadowsocks_link, "shadowsocks"},
      {"vless://2d4c3b6a-1e0f-4a5b-9c8d-7e6f5a4b3c2d@vl.example.net:443?security=tls#vl", parse_url_link, "vless"},
      {"Trojan://pw@tr.example.net:443", parse_url_link, "trojan"},
      {"socks://so.example.net:1080", parse_url_link, "socks"},
      {"SOCKS5://so.example.net:1080", parse_url_link, "socks"},
      {"HTTP://pr.example.net:8080", parse_url_link, "http"},
      {"hysteria://hy.example.net:443?auth=x", parse_url_link, "hysteria"},
      {"hysteria2://pw@hy.example.net:443", parse_url_link, "hysteria2"},
      {"Hy2://pw@hy.example.net:443", parse_url_link, "hysteria2"},
      {"tuic://2d4c3b6a-1e0f-4a5b-9c8d-7e6f5a4b3c2d:pw@tu.example.net:443", parse_url_link, "tuic"},
      {"AnyTLS://pw@at.example.net:443", parse_url_link, "anytls"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const std::optional<TovraServer> server = parse_share_link(c.link, 6);
    const LinkResult direct = c.parser(c.link, 6, ImportCheck::skip);
    EXPECT_EQ(server.has_value(), direct.has_value());
    // The EXPECT before this does not stop the row, so both results have to be tested again before
    // they are dereferenced.
    if (server && direct) {
      EXPECT_EQ(*server, *direct);
    }
    if (!c.protocol) {
      EXPECT_FALSE(server);
      continue;
    }
    // A failed ASSERT leaves the whole test, not just this row. It is needed because the checks
    // after it dereference the server.
    ASSERT_TRUE(server);
    EXPECT_EQ(server->protocol, *c.protocol);
    EXPECT_EQ(server->order, 6u);
    // The link is stored exactly as it came in, with the capitals of its scheme and its fragment.
    EXPECT_EQ(*server->raw.parse().get_string("_raw_link"), c.link);
  }
}

TEST(ParseShareLink, GivesNothingForOtherTexts) {
  // Near misses of valid links. The separator has to be a complete "://", so "vmess:/" and
  // "vmess:" both fail. The schemes https and socks4 are refused although http and socks5 are
  // taken, and a leading blank is not trimmed off the vless link.
  const std::string texts[] = {
      "",
      "ss:/",
      "wg:/",
      "abcd",
      "vmess:/eyJhZGQiOiJ4In0=",
      "vmess:eyJhZGQiOiJ4In0=",
      "https://example.com/sub",
      "ftp://files.example.com",
      "socks4://so.example.net:1080",
      "wireguard:/" + kPrivateKeyUrl,
      " vless://2d4c3b6a-1e0f-4a5b-9c8d-7e6f5a4b3c2d@vl.example.net:443",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(parse_share_link(t, 0));
  }
}

// The body may be base64 in either alphabet, percent-encoded text or the bare text. The expected
// server comes from parsing the same text directly, so the test isolates what the link itself
// adds: the name and, through its scheme, possibly the protocol.
TEST(ParseShareLink, ReadsAConfigurationTextCarriedInTheLinkBody) {
  // The added line lands in the [Peer] section, after Endpoint, and must still make the server an
  // amneziawg one under the plain wg scheme.
  const std::string awg_conf = conf_at("awg.example.net") + "Jc = 4\n";
  struct Case {
    const char* label;
    std::string link;
    std::string text;  // the text the server comes from
    std::string name;
    std::string protocol;
  };
  // A fragment names the server if it decodes to something that is not blank: "Caf%C3%A9" does,
  // while "%FF" is not valid UTF-8 and "%20" is a lone blank, so both leave the name built from
  // the host. In the last row the scheme alone turns the minimal text into an amneziawg server.
  const std::vector<Case> cases = {
      {"URL-safe unpadded base64 with a name", "wg://" + url_safe_unpadded(kMinimalConf) + "#Home", kMinimalConf,
       "Home", "wireguard"},
      {"standard base64, mixed-case scheme", "WireGuard://" + text::base64_encode(kMinimalConf), kMinimalConf,
       "WireGuard vpn.example.com", "wireguard"},
      {"percent-encoded text, encoded name", "wg://" + component(kMinimalConf) + "#Caf%C3%A9", kMinimalConf,
       "Caf\xC3\xA9", "wireguard"},
      {"the text itself", "wg://" + kMinimalConf, kMinimalConf, "WireGuard vpn.example.com", "wireguard"},
      {"name that does not decode keeps the text's name", "wg://" + url_safe_unpadded(kMinimalConf) + "#%FF",
       kMinimalConf, "WireGuard vpn.example.com", "wireguard"},
      {"blank name keeps the text's name", "wg://" + url_safe_unpadded(kMinimalConf) + "#%20", kMinimalConf,
       "WireGuard vpn.example.com", "wireguard"},
      {"an AmneziaWG text", "wg://" + url_safe_unpadded(awg_conf), awg_conf, "AmneziaWG awg.example.net",
       "amneziawg"},
      {"a query after the body is not part of it", "amnezia-wg://" + url_safe_unpadded(kMinimalConf) + "?x=1#Home",
       kMinimalConf, "Home", "amneziawg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::optional<TovraServer> server = parse_share_link(c.link, 3);
    ASSERT_TRUE(server);
    // Dereferenced without a test, so the text of a new row must be one that parse_wireguard_conf
    // accepts.
    const TovraServer parsed = *parse_wireguard_conf(c.text);
    EXPECT_EQ(server->protocol, c.protocol);
    EXPECT_EQ(server->name, c.name);
    // The name is held in three places, the name, the tag and the "tag" of the raw JSON, and a
    // fragment has to reach them all.
    EXPECT_EQ(server->tag, c.name);
    EXPECT_EQ(*server->raw.parse().get_string("tag"), c.name);
    EXPECT_EQ(server->address, parsed.address);
    // Address and peers are compared instead of the whole record, because the link may change the
    // name, the tag and the protocol.
    EXPECT_EQ(*server->raw.parse().get("peers"), *parsed.raw.parse().get("peers"));
    // Servers of configuration texts do not take the link position.
    EXPECT_EQ(server->id, "srv-1");
    EXPECT_EQ(server->order, 0u);
    if (c.protocol == "amneziawg") {
      // An amneziawg server keeps its text word for word, even when the text holds no AmneziaWG
      // parameter, as in the last row. A wireguard server has no such key at all.
      EXPECT_EQ(*server->raw.parse().get_string("_awg_quick_config"), c.text);
      EXPECT_EQ(server->raw.parse().get("awg_generation")->as_unsigned(), 2u);
    } else {
      EXPECT_EQ(server->raw.parse().get("_awg_quick_config"), nullptr);
    }
  }
}

// The keys are tried in the order config, conf, data, wherever they stand in the link:
// "data=A&conf=B" gives B. A value that does not parse, such as "junk", hands over to the next key
// instead of ending the search.
TEST(ParseShareLink, ReadsAConfigurationTextCarriedInTheQuery) {
  // The two texts differ just in their host, so the address of the result tells which query value
  // was read.
  const std::string a = url_safe_unpadded(conf_at("a.example.net"));
  const std::string b = url_safe_unpadded(conf_at("b.example.net"));
  struct Case {
    const char* label;
    std::string link;
    std::optional<std::string> address;
  };
  const std::vector<Case> cases = {
      {"config", "wg://import?config=" + a, "a.example.net"},
      {"conf before data", "wg://import?data=" + a + "&conf=" + b, "b.example.net"},
      {"config before conf", "wg://import?conf=" + b + "&Config=" + a, "a.example.net"},
      {"a refused text is passed over", "wg://import?config=junk&data=" + b, "b.example.net"},
      {"the text form-encoded", "wg://import?conf=" + component(conf_at("c.example.net")), "c.example.net"},
      {"other keys carry no text", "wg://import?text=" + a, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The fragment is added after the query, which checks along the way that it also names a
    // server found there.
    const std::optional<TovraServer> server = parse_share_link(c.link + "#Named", 0);
    ASSERT_EQ(server.has_value(), c.address.has_value());
    if (!server) continue;
    EXPECT_EQ(server->address, *c.address);
    EXPECT_EQ(server->name, "Named");
  }
}

// Compares two field links with records built from hand-filled parts, so a mismatch points at how
// the link was read. The first link has the bare minimum, the second sets many fields at once.
TEST(ParseShareLink, BuildsAFieldByFieldLinkThroughTheParts) {
  WireGuardParts minimal;
  minimal.name = "WireGuard vpn.example.com";
  minimal.protocol = "wireguard";
  minimal.host = "vpn.example.com";
  // The link gives no port; 51820 is what it gets then.
  minimal.port = 51820;
  // The parts take the key in the URL-safe spelling of the link. The record holds the standard
  // spelling, as checked further down.
  minimal.private_key = kPrivateKeyUrl;
  minimal.addresses = {"10.0.0.2/32"};
  minimal.public_key = kPublicKeyUrl;
  const std::optional<TovraServer> plain = parse_share_link(field_link("wg"), 4);
  ASSERT_TRUE(plain);
  // The builder is not told the position 4, and still the two results have to be equal.
  EXPECT_EQ(plain, build_wireguard_server(minimal));
  EXPECT_EQ(plain->port, 51820);
  EXPECT_EQ(plain->protocol, "wireguard");
  EXPECT_EQ(*plain->raw.parse().get_string("private_key"), kPrivateKey);

  // The private key in the query takes precedence over the user name "ignored". Key names vary in
  // case, "-" and "_" on purpose of the folding. The "+" before fd00 decodes to a blank that is
  // trimmed from the list entry, and "%2B25" decodes to "+25", which counts as 25.
  const std::string link = "AWG://ignored@[2001:db8::1]:443?Private_Key=" + component(kPrivateKey) +
                           "&Public-Key=" + component(kPublicKey) +
                           "&addresses=10.0.0.2/32,+fd00::2/128&allowed_ips=0.0.0.0/0&pre-shared-key=" +
                           component(kPresharedKey) +
                           "&persistent_keepalive=%2B25&DNS=1.1.1.1&mtu=1280&reserved=1,2,3&s_1=15&JC=4#My%20Tunnel";
  WireGuardParts full;
  full.name = "My Tunnel";
  full.protocol = "amneziawg";
  // The parts keep the brackets of an IPv6 host, while the address in the record has none.
  full.host = "[2001:db8::1]";
  full.port = 443;
  full.private_key = kPrivateKey;
  full.addresses = {"10.0.0.2/32", "fd00::2/128"};
  full.public_key = kPublicKey;
  full.allowed_ips = {"0.0.0.0/0"};
  full.pre_shared_key = kPresharedKey;
  full.persistent_keepalive = 25;
  full.dns = {"1.1.1.1"};
  full.mtu = 1280;
  full.reserved = {"1", "2", "3"};
  // The link's "s_1" and "JC" become "S1" and "Jc", and Jc comes first although the link gives it
  // last.
  full.awg_parameters = {{"4", "Jc", 2}, {"15", "S1", 2}};
  const std::optional<TovraServer> server = parse_share_link(link, 4);
  ASSERT_TRUE(server);
  EXPECT_EQ(server, build_wireguard_server(full));
  EXPECT_EQ(server->address, "2001:db8::1");
  EXPECT_EQ(server->name, "My Tunnel");
  // Spelled out as a literal, since a comparison with the builder alone would not notice a mistake
  // made in the builder. The reserved values are strings in the parts but numbers here.
  EXPECT_EQ(*server->raw.parse().get("peers"), json_of(R"([{"address": "2001:db8::1", "port": 443,
    "public_key": "EBceJSwzOkFIT1ZdZGtyeYCHjpWco6qxuL/GzdTb4uk=",
    "pre_shared_key": "cHd+hYyTmqGor7a9xMvS2eDn7vX8AwoRGB8mLTQ7Qkk=",
    "allowed_ips": ["0.0.0.0/0"], "persistent_keepalive_interval": 25, "reserved": [1, 2, 3]}])"));
  EXPECT_NE(server->raw.parse().get_string("_awg_quick_config")->find("\nJc = 4\nS1 = 15\n"), std::string::npos);
}

TEST(ParseShareLink, FieldByFieldLinkVariants) {
  struct Case {
    const char* label;
    std::string link;
    bool accepted;
    std::function<void(const TovraServer&)> check;
  };
  // Makes a check for the interval in the first peer. "25" and "+25" must give 25; for "25s" and
  // an empty value the key has to be absent, while the link is still accepted. `expected` is
  // captured by value because the returned check outlives this call.
  const auto keepalive = [](std::optional<std::uint64_t> expected) {
    return [expected](const TovraServer& s) {
      // Kept in a local because `v` points into it and is used after this statement.
      const json::Value raw = s.raw.parse();
      const json::Value* v = raw.get("peers")->as_array().at(0).get("persistent_keepalive_interval");
      ASSERT_EQ(v != nullptr, expected.has_value());
      if (v) {
        EXPECT_EQ(v->as_unsigned(), *expected);
      }
    };
  };
  const auto none = [](const TovraServer&) {};
  const std::string pub = "publickey=" + kPublicKeyUrl;
  // Missing host, address or key refuses the link, as does port 99999, which is above 65535. The
  // user name "%FF" yields no key, yet a privatekey in the query makes up for it. A bare "#" gives
  // an empty name here, unlike "#%FF", which falls back to the name made from the host.
  const std::vector<Case> cases = {
      {"explicit port", "wg://" + kPrivateKeyUrl + "@vpn.example.com:51821?" + pub + "&address=10.0.0.2/32", true,
       [](const TovraServer& s) { EXPECT_EQ(s.port, 51821); }},
      {"no public key", "wg://" + kPrivateKeyUrl + "@vpn.example.com?address=10.0.0.2/32", false, none},
      {"no host", "wg://?privatekey=" + kPrivateKeyUrl + "&" + pub + "&address=10.0.0.2/32", false, none},
      {"no address", "wg://" + kPrivateKeyUrl + "@vpn.example.com?" + pub, false, none},
      {"no private key at all", "wg://vpn.example.com?" + pub + "&address=10.0.0.2/32", false, none},
      {"not a URL", "wg://" + kPrivateKeyUrl + "@vpn.example.com:99999?" + pub + "&address=10.0.0.2/32", false,
       none},
      {"user name that does not decode", "wg://%FF@vpn.example.com?" + pub + "&address=10.0.0.2/32", false, none},
      {"query key instead of the user name",
       "wg://%FF@vpn.example.com?" + pub + "&address=10.0.0.2/32&privatekey=" + kPrivateKeyUrl, true, none},
      {"key written Public_Key",
       "wg://" + kPrivateKeyUrl + "@vpn.example.com?Public_Key=" + kPublicKeyUrl + "&address=10.0.0.2/32", true,
       none},
      {"key written public-key",
       "wg://" + kPrivateKeyUrl + "@vpn.example.com?public-key=" + kPublicKeyUrl + "&address=10.0.0.2/32", true,
       none},
      {"key written PUBLICKEY",
       "wg://" + kPrivateKeyUrl + "@vpn.example.com?PUBLICKEY=" + kPublicKeyUrl + "&address=10.0.0.2/32", true,
       none},
      {"the later public key wins", field_link("wg", "&PublicKey=" + component(kPublicKey2)), true,
       [](const TovraServer& s) {
         // Both spellings fold to one key, so the later value replaces the first. The next row
         // shows that there is no way back: "abc" replaces a good key and the link is refused.
         EXPECT_EQ(*s.raw.parse().get("peers")->as_array().at(0).get_string("public_key"), kPublicKey2);
       }},
      {"a later invalid public key wins", field_link("wg", "&public_key=abc"), false, none},
      {"awg scheme without parameters", field_link("awg"), true,
       [](const TovraServer& s) {
         // The scheme alone decides here, with no AmneziaWG parameter in the link.
         EXPECT_EQ(s.protocol, "amneziawg");
         EXPECT_EQ(s.name, "AmneziaWG vpn.example.com");
         EXPECT_EQ(s.raw.parse().get("awg_generation")->as_unsigned(), 2u);
       }},
      {"wg scheme with a parameter", field_link("Wg", "&j_c=4"), true,
       [](const TovraServer& s) {
         // The reverse case: the scheme is plain, but "j_c" folds to the parameter Jc, and one
         // parameter is enough to change the protocol and the name.
         EXPECT_EQ(s.protocol, "amneziawg");
         EXPECT_EQ(s.name, "AmneziaWG vpn.example.com");
         EXPECT_NE(s.raw.parse().get_string("_awg_quick_config")->find("\nJc = 4\n"), std::string::npos);
       }},
      // A "+" of a base64 AmneziaWG key written as it is, and a blank of a
      // packet tag written as "+", each read as meant.
      {"a header protection key with a plus", field_link("awg", "&HeaderProtectionKey=" + kPresharedKey), true,
       [](const TovraServer& s) {
         EXPECT_NE(s.raw.parse().get_string("_awg_quick_config")->find("\nHeaderProtectionKey = " + kPresharedKey + "\n"),
                   std::string::npos)
             << *s.raw.parse().get_string("_awg_quick_config");
       }},
      {"a packet tag with its blank as a plus", field_link("awg", "&I1=%3Cb+0xc0ffee%3E%3Cr+16%3E"), true,
       [](const TovraServer& s) {
         // Here the decoded blank has to stay: "%3Cb+0xc0ffee%3E" becomes "<b 0xc0ffee>". What
         // happens to a "+" thus depends on the field it belongs to.
         EXPECT_NE(s.raw.parse().get_string("_awg_quick_config")->find("\nI1 = <b 0xc0ffee><r 16>\n"), std::string::npos)
             << *s.raw.parse().get_string("_awg_quick_config");
       }},
      {"keepalive 25", field_link("wg", "&persistentkeepalive=25"), true, keepalive(25)},
      {"keepalive +25", field_link("wg", "&persistentkeepalive=%2B25"), true, keepalive(25)},
      {"keepalive 25s", field_link("wg", "&persistentkeepalive=25s"), true, keepalive(std::nullopt)},
      {"keepalive empty", field_link("wg", "&persistentkeepalive="), true, keepalive(std::nullopt)},
      {"empty name", field_link("wg", "#"), true, [](const TovraServer& s) { EXPECT_EQ(s.name, ""); }},
      {"name that does not decode", field_link("wg", "#%FF"), true,
       [](const TovraServer& s) { EXPECT_EQ(s.name, "WireGuard vpn.example.com"); }},
      {"bare IPv6 host name", "wg://" + kPrivateKeyUrl + "@[2001:db8::1]?" + pub + "&address=10.0.0.2/32", true,
       [](const TovraServer& s) {
         EXPECT_EQ(s.name, "WireGuard [2001:db8::1]");
         EXPECT_EQ(s.address, "2001:db8::1");
       }},
      {"DNS server that would start a section", field_link("wg", "&dns=%5BPeer%5D"), false, none},
      {"address that would add a line", field_link("wg", "&address=10.0.0.2/32%0APostUp%3Dx"), false, none},
  };
  // In the last two rows the decoded values, "[Peer]" and an address followed by a line break and
  // "PostUp=x", would change the structure of the configuration text. The whole link is refused
  // rather than the value dropped.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::optional<TovraServer> server = parse_share_link(c.link, 0);
    ASSERT_EQ(server.has_value(), c.accepted);
    if (server) c.check(*server);
  }
}

// Keys are decoded, lower-cased and stripped of blanks, "-" and "_", so "Pre+Shared" becomes
// "preshared". Keys that fold together overwrite one another: with "X-1=a&x1=b" the value b
// remains.
TEST(ParseNormalizedQuery, ReducesKeysAndKeepsTheLaterValue) {
  struct Case {
    const char* query;
    QueryMap expected;
  };
  // Values are form-decoded, so "a+b" becomes "a b" and "%2B" a real plus. A byte that is not
  // valid UTF-8 turns into U+FFFD instead of dropping the pair. A piece without "=" gets an empty
  // value, empty pieces are skipped, and the split is at the first "=", so "k==v" gives "=v".
  const Case cases[] = {
      {"", {}},
      {"PrivateKey=a&private_key=b&private-key=c", {{"privatekey", "c"}}},
      {"Pre+Shared=a+b&x=%41%2B%3d", {{"preshared", "a b"}, {"x", "A+="}}},
      {"flag&X-1=a&x1=b", {{"flag", ""}, {"x1", "b"}}},
      {"bad=%FF", {{"bad", "\xEF\xBF\xBD"}}},
      {"&&k==v&", {{"k", "=v"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(parse_normalized_query(c.query), c.expected);
  }
}

}  // namespace
}  // namespace tovra::servers
