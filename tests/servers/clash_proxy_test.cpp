/*
 * Checks how proxy entries written as JSON become server records with a raw outbound, and which
 * entries are dropped. Most tests send an entry's text through one conversion helper and compare
 * the outbound, or a single member of it, as compact JSON. Expected texts pass through the same
 * parser and printer, so their line breaks and spacing do not matter. A dropped entry turns into a
 * plain word, which lets one text comparison cover both outcomes. The last tests call the entry
 * counter, the value helpers, the richness score and the path lookup directly.
 */
#include "desktop/servers/clash_proxy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/servers/link_decoding.h"
#include "tests/servers/link_test_support.h"
#include "tests/servers/wireguard_fixtures.h"

namespace tovra::servers {
namespace {

using test::compact;
using test::json_of;

// n is the entry's position counted from zero, while the record's id counts from one: 6 gives
// order 6 and the id "srv-7".
std::optional<TovraServer> convert(std::string_view entry, std::uint64_t n = 0) {
  return convert_clash_proxy(json_of(entry), n);
}

// The compact raw outbound, or "skipped".
std::string raw_of(std::string_view entry) {
  auto s = convert(entry);
  return s ? compact(s->raw.parse()) : "skipped";
}

// One member of the raw outbound, or "absent" / "skipped".
std::string member_of(std::string_view entry, std::string_view key) {
  // A dropped entry and a missing member give different words, so an entry that failed to convert
  // cannot pass for one that merely lacks the member.
  auto s = convert(entry);
  return s ? test::raw_member(*s, key) : "skipped";
}

// Extra keys after a base VLESS entry, and the expected member as JSON text
// or "absent".
struct MemberCase {
  // Begins with a comma unless it is empty, because it is pasted into a JSON object that is still
  // open.
  std::string extra;
  const char* member;
};

// The base entry is left without its closing brace, which is added after the extra keys. It has
// neither a name nor a TLS server name, so a default taken from the address shows up as
// "a.example" in the expected members.
void expect_members(std::string_view key, const std::vector<MemberCase>& cases) {
  const std::string vless = R"({"type":"vless","server":"a.example","port":443,"uuid":"u")";
  for (const MemberCase& c : cases) {
    SCOPED_TRACE(c.extra);
    // The word "absent" is not JSON and is compared as it stands; everything else is parsed and
    // printed again so that only the content counts.
    const std::string expected = std::string_view(c.member) == "absent" ? "absent" : compact(json_of(c.member));
    EXPECT_EQ(member_of(vless + c.extra + "}", key), expected);
  }
}

struct RawCase {
  const char* entry;
  const char* raw;
};

// Trojan, hysteria, hysteria2, tuic and anytls get a TLS block without asking for one, with the
// server's address as server name unless sni gives another. The vless, vmess, shadowsocks, socks
// and http entries here do not ask for TLS and get none.
TEST(ClashProxy, EachTypeBecomesItsOutbound) {
  // Type words match in any letter case and have short forms such as ss and hy2. A value that
  // cannot be read is left out and does not cost the entry: "30 Mbps" gives up_mbps 30, "fast"
  // gives no up_mbps, and a reduce-rtt of "maybe" gives no zero_rtt_handshake. Other gaps are
  // filled: vmess without a cipher gets "auto", and hysteria2 obfs without a password gets an
  // empty one. The anytls idle settings come out as text, so the number 30 becomes "30".
  const RawCase cases[] = {
      {R"({"type":"VLESS","name":"A","server":"a.example","port":"443","uuid":"u1","flow":"xtls-rprx-vision"})",
       R"({"flow":"xtls-rprx-vision","server":"a.example","server_port":443,"tag":"A","type":"vless","uuid":"u1"})"},
      {R"({"type":"vmess","server":"v.example","port":80,"uuid":"u2","alterId":0})",
       R"({"alter_id":0,"security":"auto","server":"v.example","server_port":80,"tag":"v.example","type":"vmess",
           "uuid":"u2"})"},
      {R"({"type":"vmess","server":"v.example","port":80,"id":"u2","cipher":"aes-128-gcm","aid":"2"})",
       R"({"alter_id":2,"security":"aes-128-gcm","server":"v.example","server_port":80,"tag":"v.example",
           "type":"vmess","uuid":"u2"})"},
      {R"({"type":"trojan","server":"t.example","port":443,"password":"pw"})",
       R"({"password":"pw","server":"t.example","server_port":443,"tag":"t.example",
           "tls":{"enabled":true,"insecure":false,"server_name":"t.example"},"type":"trojan"})"},
      {R"({"type":"ss","server":"s.example","port":8388,"cipher":"aes-128-gcm","password":"p","plugin":"obfs",
           "plugin-opts":"obfs=http;obfs-host=x"})",
       R"({"method":"aes-128-gcm","password":"p","plugin":"obfs","plugin_opts":"obfs=http;obfs-host=x",
           "server":"s.example","server_port":8388,"tag":"s.example","type":"shadowsocks"})"},
      // Options given as a mapping have no text form; without a plugin none are carried.
      {R"({"type":"shadowsocks","server":"s.example","port":8388,"method":"chacha20-ietf-poly1305","password":"p",
           "plugin":"v2ray-plugin","plugin-opts":{"mode":"websocket"}})",
       R"({"method":"chacha20-ietf-poly1305","password":"p","plugin":"v2ray-plugin","server":"s.example",
           "server_port":8388,"tag":"s.example","type":"shadowsocks"})"},
      {R"({"type":"ss","server":"s.example","port":8388,"security":"none","password":"p","plugin-opts":"x"})",
       R"({"method":"none","password":"p","server":"s.example","server_port":8388,"tag":"s.example",
           "type":"shadowsocks"})"},
      {R"({"type":"socks5","server":"k.example","port":1080,"username":"u","password":"p"})",
       R"({"password":"p","server":"k.example","server_port":1080,"tag":"k.example","type":"socks","username":"u",
           "version":"5"})"},
      {R"({"type":"http","server":"h.example","port":8080,"user":"u"})",
       R"({"server":"h.example","server_port":8080,"tag":"h.example","type":"http","username":"u"})"},
      // Bandwidth with a unit reads its leading number.
      {R"({"type":"hysteria","server":"hy.example","port":443,"auth-str":"secret","up":"30 Mbps","down":100,
           "obfs":"o"})",
       R"({"auth_str":"secret","down_mbps":100,"obfs":"o","server":"hy.example","server_port":443,
           "tag":"hy.example","tls":{"enabled":true,"insecure":false,"server_name":"hy.example"},"type":"hysteria",
           "up_mbps":30})"},
      {R"({"type":"hysteria","server":"hy.example","port":443,"password":"p","up-mbps":"fast","down_mbps":"20"})",
       R"({"auth_str":"p","down_mbps":20,"server":"hy.example","server_port":443,"tag":"hy.example",
           "tls":{"enabled":true,"insecure":false,"server_name":"hy.example"},"type":"hysteria"})"},
      {R"({"type":"hy2","server":"h2.example","port":443,"password":"p","obfs":"salamander","sni":"sni.example",
           "skip-cert-verify":true})",
       R"({"obfs":{"password":"","type":"salamander"},"password":"p","server":"h2.example","server_port":443,
           "tag":"h2.example","tls":{"enabled":true,"insecure":true,"server_name":"sni.example"},
           "type":"hysteria2"})"},
      {R"({"type":"hysteria2","server":"h2.example","port":443,"auth":"p","obfs":"salamander",
           "obfs-password":"op"})",
       R"({"obfs":{"password":"op","type":"salamander"},"password":"p","server":"h2.example","server_port":443,
           "tag":"h2.example","tls":{"enabled":true,"insecure":false,"server_name":"h2.example"},
           "type":"hysteria2"})"},
      {R"({"type":"tuic","server":"tu.example","port":443,"uuid":"u","password":"p","reduce-rtt":"Yes",
           "alpn":["h3"]})",
       R"({"congestion_control":"cubic","password":"p","server":"tu.example","server_port":443,"tag":"tu.example",
           "tls":{"alpn":["h3"],"enabled":true,"insecure":false,"server_name":"tu.example"},"type":"tuic",
           "uuid":"u","zero_rtt_handshake":true})"},
      {R"({"type":"tuic","server":"tu.example","port":443,"uuid":"u","password":"p","reduce-rtt":"maybe",
           "congestion-controller":"bbr","udp-relay-mode":"native"})",
       R"({"congestion_control":"bbr","password":"p","server":"tu.example","server_port":443,"tag":"tu.example",
           "tls":{"enabled":true,"insecure":false,"server_name":"tu.example"},"type":"tuic","udp_relay_mode":"native",
           "uuid":"u"})"},
      {R"({"type":"anytls","server":"an.example","port":443,"password":"p","idle-session-timeout":30,
           "min-idle-session":"2","client-fingerprint":"chrome"})",
       R"({"idle_session_timeout":"30","min_idle_session":"2","password":"p","server":"an.example",
           "server_port":443,"tag":"an.example","tls":{"enabled":true,"insecure":false,"server_name":"an.example",
           "utls":{"enabled":true,"fingerprint":"chrome"}},"type":"anytls"})"},
  };
  for (const RawCase& c : cases) {
    SCOPED_TRACE(c.entry);
    // The whole outbound is compared, so a member too many fails a case just as a missing one
    // does.
    EXPECT_EQ(raw_of(c.entry), compact(json_of(c.raw)));
  }
}

TEST(ClashProxy, TheRecordCarriesNameServerAndPosition) {
  // Position 6 and a name with spaces around it: the id must come out one higher than the
  // position, and name and tag must both be trimmed.
  auto s = convert(R"({"type":"VLESS","name":"  Frankfurt Germany ","server":"de.example","port":443,"uuid":"u"})",
                   6);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, "srv-7");
  EXPECT_EQ(s->order, 6u);
  EXPECT_EQ(s->name, "Frankfurt Germany");
  EXPECT_EQ(s->tag, "Frankfurt Germany");
  EXPECT_EQ(s->protocol, "vless");
  EXPECT_EQ(s->address, "de.example");
  EXPECT_EQ(s->port, 443);
  // The expected country is worked out from the trimmed name and the address instead of being
  // written down, so this checks that the record uses the guess, not what the guess is.
  const CountryGuess guess = guess_country("Frankfurt Germany", "de.example");
  EXPECT_EQ(s->country_code, guess.country_code);
  EXPECT_EQ(s->flag, guess.flag);
  // A new record counts as available before any ping has been measured, and without provider data
  // its route and rule set are null.
  EXPECT_TRUE(s->available);
  EXPECT_FALSE(s->ping);
  EXPECT_TRUE(s->provider_route.is_null());
  EXPECT_TRUE(s->provider_rule_set.is_null());

  // Without a name, name and tag are the server text.
  auto unnamed = convert(R"({"type":"trojan","server":"t.example","port":443,"password":"p"})");
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->name, "t.example");
  EXPECT_EQ(unnamed->tag, "t.example");
}

TEST(ClashProxy, EntriesWithoutAnEssentialFieldAreSkipped) {
  // The entries fall into groups: not an object, a missing or unknown type, no usable server, no
  // usable port, and a missing credential or cipher. The ports lie just outside 1 to 65535 (0,
  // 65536, -1), are not whole numbers (443.5, "443/tcp", "4 43"), have a sign and no digits, or
  // have too many digits for a 64-bit number.
  const char* skipped[] = {
      R"([])",
      R"("vless")",
      R"({"server":"a.example","port":443,"uuid":"u"})",
      R"({"type":"snell","server":"a.example","port":443,"psk":"p"})",
      R"({"type":"vless","port":443,"uuid":"u"})",
      R"({"type":"vless","server":"  ","port":443,"uuid":"u"})",
      R"({"type":"vless","server":"a.example","uuid":"u"})",
      R"({"type":"vless","server":"a.example","port":0,"uuid":"u"})",
      R"({"type":"vless","server":"a.example","port":65536,"uuid":"u"})",
      R"({"type":"vless","server":"a.example","port":-1,"uuid":"u"})",
      R"({"type":"vless","server":"a.example","port":"443/tcp","uuid":"u"})",
      R"({"type":"vless","server":"a.example","port":443.5,"uuid":"u"})",
      R"({"type":"vless","server":"a.example","port":"4 43","uuid":"u"})",
      R"({"type":"vless","server":"a.example","port":"-443","uuid":"u"})",
      R"({"type":"vless","server":"a.example","port":"+","uuid":"u"})",
      R"({"type":"vless","server":"a.example","port":"99999999999999999999","uuid":"u"})",
      R"({"type":"vless","server":"a.example","port":443})",
      R"({"type":"vmess","server":"a.example","port":443,"uuid":""})",
      R"({"type":"trojan","server":"a.example","port":443})",
      R"({"type":"ss","server":"a.example","port":443,"password":"p"})",
      R"({"type":"ss","server":"a.example","port":443,"cipher":"aes-128-gcm"})",
      R"({"type":"hysteria","server":"a.example","port":443})",
      R"({"type":"hysteria2","server":"a.example","port":443})",
      R"({"type":"tuic","server":"a.example","port":443,"uuid":"u"})",
      R"({"type":"anytls","server":"a.example","port":443})",
      // The alias that sorts first decides, even when it is unusable.
      R"({"type":"vless","add":"","server":"a.example","port":443,"uuid":"u"})",
  };
  for (const char* entry : skipped) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(raw_of(entry), "skipped");
  }
  // Each port is pasted in as JSON, so 1 is a number and "0443" a text. Both ends of the range are
  // accepted, and a text may have spaces around it, a leading plus or a leading zero.
  const std::pair<const char*, std::uint16_t> accepted_ports[] = {
      {R"(" +443 ")", 443}, {"1", 1}, {"65535", 65535}, {R"("0443")", 443}};
  for (const auto& [port, expected] : accepted_ports) {
    SCOPED_TRACE(port);
    auto s = convert(std::string(R"({"type":"vless","server":"a.example","uuid":"u","port":)") + port + "}");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->port, expected);
  }
}

// Clash files and their variants spell keys differently, so letter case does not matter, nor does
// a hyphen in place of an underscore.
TEST(ClashProxy, KeysAreFoundWhateverTheirSpelling) {
  auto spelled = convert(R"({"Type":"vless","Server":"a.example","SERVER-PORT":443,"UUID":"u","Name":"n"})");
  ASSERT_TRUE(spelled);
  EXPECT_EQ(spelled->address, "a.example");
  EXPECT_EQ(spelled->port, 443);
  EXPECT_EQ(spelled->name, "n");

  // Both keys name the server. "add" wins because it sorts before "server", not because it comes
  // first in the entry.
  auto add_first = convert(R"({"type":"vless","add":"first.example","server":"second.example","port":443,"uuid":"u"})");
  ASSERT_TRUE(add_first);
  EXPECT_EQ(add_first->address, "first.example");

  // Where one text is expected, a list gives its first element.
  auto listed = convert(R"({"type":"vless","server":["list.example","other.example"],"server_port":443,"uuid":"u"})");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->address, "list.example");
}

TEST(ClashProxy, TlsIsAddedWhenTheEntryAsksForIt) {
  // TLS comes from an explicit yes, or from a server name or reality key when nothing says no. The
  // flag is read loosely, so " Yes " counts as true. The alpn text is split at commas and blank
  // parts are dropped: "h2, ,http/1.1" gives two protocols. Reality needs its public key: with
  // only a short id, TLS is on but has no reality block, while a key without a short id gets an
  // empty one.
  expect_members("tls", {
      {"", "absent"},
      {R"(,"tls":false,"security":"none")", "absent"},
      // An explicit "no TLS" wins over a server name or a fingerprint.
      {R"(,"tls":false,"servername":"sn.example","client-fingerprint":"chrome")", "absent"},
      {R"(,"security":"none","sni":"sn.example")", "absent"},
      {R"(,"servername":"sn.example")", R"({"enabled":true,"insecure":false,"server_name":"sn.example"})"},
      {R"(,"tls":true)", R"({"enabled":true,"insecure":false,"server_name":"a.example"})"},
      {R"(,"tls":" Yes ")", R"({"enabled":true,"insecure":false,"server_name":"a.example"})"},
      {R"(,"security":"TLS","skip-cert-verify":"true","alpn":"h2, ,http/1.1")",
       R"({"alpn":["h2","http/1.1"],"enabled":true,"insecure":true,"server_name":"a.example"})"},
      {R"(,"tls":true,"reality-opts":{"public-key":"pk","short-id":"sid"},"client-fingerprint":"chrome")",
       R"({"enabled":true,"insecure":false,"reality":{"enabled":true,"public_key":"pk","short_id":"sid"},
           "server_name":"a.example","utls":{"enabled":true,"fingerprint":"chrome"}})"},
      // A reality key alone turns TLS on; the keys may stand on the entry.
      {R"(,"reality-opts":{},"pbk":"pk")",
       R"({"enabled":true,"insecure":false,"reality":{"enabled":true,"public_key":"pk","short_id":""},
           "server_name":"a.example"})"},
      {R"(,"security":"reality","reality-opts":{"short-id":"sid"})",
       R"({"enabled":true,"insecure":false,"server_name":"a.example"})"},
  });
}

TEST(ClashProxy, TransportsOfVlessVmessAndTrojan) {
  // Values are taken from the transport's own options first and from the entry itself where those
  // lack them: empty ws-opts headers stay an empty object, while the path beside them comes from
  // the entry. Several network words lead to one type, such as splithttp to xhttp. The xhttp extra
  // is JSON inside a text and is carried parsed; when it cannot be parsed it is left out, and a
  // missing path and host become "/" and null.
  expect_members("transport", {
      {"", "absent"},
      {R"(,"network":"WebSocket","ws-opts":{"path":"/ws","headers":{"Host":"cdn.example"}})",
       R"({"headers":{"Host":"cdn.example"},"path":"/ws","type":"ws"})"},
      {R"(,"network":"ws","path":"/p","host":"h.example")", R"({"headers":{"Host":"h.example"},"path":"/p","type":"ws"})"},
      {R"(,"network":"ws","ws-opts":{"headers":{}},"path":"/entry")", R"({"headers":{},"path":"/entry","type":"ws"})"},
      {R"(,"network":"grpc","grpc-opts":{"grpc-service-name":"svc"})", R"({"service_name":"svc","type":"grpc"})"},
      {R"(,"network":"grpc","service-name":"entry-svc")", R"({"service_name":"entry-svc","type":"grpc"})"},
      {R"(,"network":"xhttp","xhttp-opts":{"path":"/x","host":"xh.example","mode":"packet-up",
          "headers":{"X-A":"1"},"extra":"{\"xPaddingBytes\":\"100-1000\"}"})",
       R"({"extra":{"xPaddingBytes":"100-1000"},"headers":{"X-A":"1"},"host":"xh.example","mode":"packet-up",
           "path":"/x","type":"xhttp"})"},
      {R"(,"network":"splithttp","splithttp-opts":{"extra":"not json"},"mode":"auto")",
       R"({"host":null,"mode":"auto","path":"/","type":"xhttp"})"},
      {R"(,"network":"http-upgrade","http-upgrade-opts":{"path":"/u","host":"uh.example"})",
       R"({"host":"uh.example","path":"/u","type":"httpupgrade"})"},
  });
  // An unknown network does not drop the entry. The word is kept under a member of its own, so the
  // record can still show what was asked for.
  expect_members("_unsupported_transport", {{R"(,"network":"carrier-pigeon")", R"("carrier-pigeon")"}});
  // Other types get no transport.
  EXPECT_EQ(member_of(R"({"type":"hy2","server":"a.example","port":443,"password":"p","network":"ws"})", "transport"),
            "absent");
}

TEST(ClashProxy, WireGuardEntriesGoThroughTheTextBuilder) {
  using tovra::test::kPresharedKey;
  using tovra::test::kPrivateKey;
  using tovra::test::kPublicKey;
  // The type says plain WireGuard, but the AmneziaWG keys jc and h1 make this an amneziawg record.
  // The udp flag has no place in the text and does not appear in it.
  const std::string entry = R"({"type":"wireguard","name":"Office","server":"vpn.example.com","port":51820,
      "private-key":")" + kPrivateKey + R"(","public-key":")" + kPublicKey + R"(","pre-shared-key":")" +
                            kPresharedKey + R"(","ip":"10.0.0.2/32","ipv6":"fd00::2/128",
      "allowed-ips":["0.0.0.0/0","::/0"],"persistent-keepalive":25,"dns":["1.1.1.1"],"mtu":1280,
      "reserved":[1,2,3],"jc":4,"h1":"1234","udp":true})";
  auto awg = convert(entry, 4);
  ASSERT_TRUE(awg);
  EXPECT_EQ(awg->protocol, "amneziawg");
  EXPECT_EQ(awg->name, "Office");
  EXPECT_EQ(awg->address, "vpn.example.com");
  EXPECT_EQ(awg->port, 51820);
  // The text is compared whole, so its order matters too: ip and ipv6 share one Address line, and
  // H1 stands before Jc although the entry gives them the other way round. Wrapping the expected
  // text in a JSON value gives it the same escaping as the stored member.
  EXPECT_EQ(test::raw_member(*awg, "_awg_quick_config"),
            compact(json::Value("[Interface]\nPrivateKey = " + kPrivateKey +
                                "\nAddress = 10.0.0.2/32, fd00::2/128\nDNS = 1.1.1.1\nMTU = 1280\nH1 = 1234\n"
                                "Jc = 4\n\n[Peer]\nPublicKey = " + kPublicKey + "\nPresharedKey = " +
                                kPresharedKey +
                                "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = vpn.example.com:51820\n"
                                "PersistentKeepalive = 25\nReserved = 1, 2, 3\n")));

  // The same kind of entry with other key spellings, without a name and without AmneziaWG keys. It
  // stays plain WireGuard and is named after its server.
  const std::string plain = R"({"type":"WG","server":"vpn.example.com","port":51820,"private_key":")" +
                            kPrivateKey + R"(","publickey":")" + kPublicKey + R"(","address":"10.0.0.2/32"})";
  auto wg = convert(plain);
  ASSERT_TRUE(wg);
  EXPECT_EQ(wg->protocol, "wireguard");
  EXPECT_EQ(wg->name, "vpn.example.com");
  // A single address given as text is still stored as a list.
  EXPECT_EQ(test::raw_member(*wg, "address"), R"(["10.0.0.2/32"])");

  // An AmneziaWG type word alone is enough.
  std::string marked = plain;
  // The type word is the first "WG" in the text, so this replaces the type and leaves the keys
  // alone.
  marked.replace(marked.find("WG"), 2, "awg");
  auto marked_server = convert(marked);
  ASSERT_TRUE(marked_server);
  EXPECT_EQ(marked_server->protocol, "amneziawg");

  // The first entry has no private key, and the second has port 70000, above the limit of 65535.
  // Either one drops the whole entry.
  for (const std::string& broken :
       {std::string(R"({"type":"wireguard","server":"vpn.example.com","port":51820,"public-key":")") + kPublicKey +
            R"(","ip":"10.0.0.2/32"})",
        std::string(R"({"type":"wireguard","server":"vpn.example.com","port":70000,"private-key":")") +
            kPrivateKey + R"(","public-key":")" + kPublicKey + R"(","ip":"10.0.0.2/32"})"}) {
    SCOPED_TRACE(broken);
    EXPECT_FALSE(convert(broken));
  }
}

// Dropped entries use up a number as well, so a record's id tells its place in the source list and
// not its place among the records kept.
TEST(ClashProxy, EveryEntryAdvancesTheCounter) {
  const json::Value list = json_of(R"([{"type":"snell"},{"type":"trojan","server":"t.example","port":443,
                                       "password":"p"},"not an entry"])");
  std::uint64_t counter = 0;
  std::vector<TovraServer> servers;
  for (const json::Value& entry : list.as_array()) {
    // The counter is passed on from call to call and goes up even when nothing comes back: the
    // unknown type takes 0, the trojan entry takes 1 and becomes "srv-2", and the bare text takes
    // 2, which leaves it at 3.
    if (auto s = convert_clash_proxy_entry(entry, counter)) servers.push_back(*s);
  }
  EXPECT_EQ(counter, 3u);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].id, "srv-2");
  EXPECT_EQ(servers[0].order, 1u);
}

TEST(ClashProxy, ValueHelpers) {
  struct TextCase {
    const char* json;
    std::optional<std::string> text;
  };
  // Numbers and booleans turn into their JSON spelling and texts are trimmed. A blank text counts
  // as no value, just like null, a list or an object.
  const TextCase texts[] = {
      {R"("  x  ")", "x"}, {R"("   ")", std::nullopt}, {"443", "443"}, {"-7", "-7"}, {"1.5", "1.5"},
      {"true", "true"},   {"false", "false"},        {"null", std::nullopt}, {"[1]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const TextCase& c : texts) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(json_scalar_text(json_of(c.json)), c.text);
  }

  struct BoolCase {
    const char* json;
    std::optional<bool> value;
  };
  // Only these words are understood, in any letter case and with spaces around them. Anything else
  // is no answer rather than false, including "y" and the JSON number 1, although the text "1" is
  // true.
  const BoolCase bools[] = {
      {"true", true},      {"false", false}, {R"(" ON ")", true}, {R"("Yes")", true},  {R"("1")", true},
      {R"("off")", false}, {R"("NO")", false}, {R"("0")", false}, {R"("y")", std::nullopt},
      {"1", std::nullopt}, {"null", std::nullopt},
  };
  for (const BoolCase& c : bools) {
    SCOPED_TRACE(c.json);
    const json::Value v = json_of(c.json);
    EXPECT_EQ(parse_loose_bool(&v), c.value);
  }
  // A null pointer, which is what a key lookup gives for a missing key, can be passed straight in.
  EXPECT_EQ(parse_loose_bool(nullptr), std::nullopt);

  // One list per shape. Inside an array, blanks and null are dropped, the number 2 becomes text
  // and "y,z" stays whole. Only a plain text is split at commas, so " p, ,q ," gives p and q. An
  // object gives nothing, and a lone 7 gives a list of one.
  const json::Value lists = json_of(R"({"a":["x"," ",2,null,"y,z"],"b":" p, ,q ,","c":{"k":1},"d":7})");
  EXPECT_EQ(get_str_list_by_aliases(lists, {"A"}), (std::vector<std::string>{"x", "2", "y,z"}));
  EXPECT_EQ(get_str_list_by_aliases(lists, {"b"}), (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(get_str_list_by_aliases(lists, {"c"}), std::vector<std::string>{});
  EXPECT_EQ(get_str_list_by_aliases(lists, {"d"}), std::vector<std::string>{"7"});
  EXPECT_EQ(get_str_list_by_aliases(lists, {"missing"}), std::vector<std::string>{});

  // Keys are visited in byte order; the alias list gives no priority.
  const json::Value keys = json_of(R"({"Server_Port":1,"port":2,"x":{"y":3}})");
  // "Server_Port" matches the alias "server-port" and is visited first, because a capital S sorts
  // before a small p in byte order. The result is therefore 1, although "port" stands first among
  // the aliases.
  EXPECT_EQ(compact(*find_first_key(keys, {"port", "server-port"})), "1");
  // The whole key has to match; "Server_Port" is not found by an alias that merely begins like it.
  EXPECT_EQ(find_first_key(keys, {"serverport2"}), nullptr);
  EXPECT_EQ(find_first_key(json_of("[1]"), {"port"}), nullptr);
}

TEST(ClashProxy, RichnessScoreAndTextPaths) {
  TovraServer rich;
  rich.raw = json::Value(json::Object{{"_xray_document", json::Value("d")}, {"pad", json::Value(std::string(30000, 'x'))}});
  rich.provider_route = json::Value(json::Object{});
  // The raw outbound's length counts only up to 20000, though the padding alone is 30000
  // characters long. The embedded document and the provider route together add the other 150000,
  // and the route counts even though it is an empty object.
  EXPECT_EQ(raw_richness_score(rich), 20000u + 100000u + 50000u);
  // The shared document counts as the copy a raw once held did.
  TovraServer shared;
  shared.raw = json_of(R"({"_sing_box_document":"d"})");
  shared.document = state::make_provider_document(state::ProviderDocumentKind::SingBox,
                                                  json::Value(json::Object{{"pad", std::string(30000, 'x')}}));
  // The raw text here is only 26 characters long, so the score comes from the attached document's
  // length, held to the same limit of 20000.
  EXPECT_EQ(raw_richness_score(shared), 20000u);

  TovraServer small;
  small.raw = json_of(R"({"a":1})");
  small.provider_rule_set = json::Value(nullptr);
  // Below the limit the score is simply the length of the compact text: {"a":1} has 7 characters.
  EXPECT_EQ(raw_richness_score(small), 7u);  // a null rule set is none, as servers.json keeps it
  // An empty list is a rule set that exists, unlike null, and earns its full 25000.
  small.provider_rule_set = json::Value(json::Array{});
  EXPECT_EQ(raw_richness_score(small), 7u + 25000u);

  const json::Value raw = json_of(R"({"a":{"b":"  "},"c":{"d":" x "},"e":5,"f":"top"})");
  // The paths are tried in order: a.b is blank, e is a number and not text, e.z leads through
  // something that is not an object, and c.d holds text. It is returned with its spaces, since
  // trimming only decides whether a text is blank, and f is not reached.
  EXPECT_EQ(first_text_at_paths(raw, {{"a", "b"}, {"e"}, {"e", "z"}, {"c", "d"}, {"f"}}), " x ");
  // A blank text and a missing key leave no candidate, so the result is empty rather than a blank
  // text.
  EXPECT_EQ(first_text_at_paths(raw, {{"a", "b"}, {"missing"}}), std::nullopt);
  EXPECT_EQ(first_text_at_paths(raw, {}), std::nullopt);
}

}  // namespace
}  // namespace tovra::servers
