// Outside input (share links, provider documents) must not make a core act
// on this machine: no key that names a local file, a local service or a
// system interface reaches either core, on any road, and what remains is
// still a configuration the real core accepts.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

#include "desktop/coreconfig/messages.h"
#include "desktop/coreconfig/outbound_sanitize.h"
#include "desktop/coreconfig/provider_graph.h"
#include "desktop/coreconfig/provider_route_filter.h"
#include "desktop/coreconfig/route_block.h"
#include "desktop/coreconfig/sing_box_config.h"
#include "desktop/coreconfig/xray_config.h"
#include "desktop/servers/config_import.h"
#include "tests/coreconfig/clash_api_secret.h"
#include "tests/coreconfig/core_check.h"
#include "tests/coreconfig/route_test_support.h"
#include "tests/coreconfig/sidecar_test_support.h"
#include "tests/support/records.h"

namespace tovra::coreconfig {
namespace {

using json::Value;
using test::J;

// Whether any member of `v`, at any depth, is named `key` as the Go decoders
// of the cores read it.
bool has_key_deep(const Value& v, std::string_view key) {
  // Only objects carry member names, so an array is searched for what its items hold. A string,
  // number, boolean or null falls through both branches and yields false, which ends the
  // recursion.
  if (v.is_array()) {
    for (const Value& item : v.as_array()) {
      if (has_key_deep(item, key)) return true;
    }
  } else if (v.is_object()) {
    for (const json::Member& m : v.as_object()) {
      // Both sides are folded, so a caller may pass the key in its usual spelling, such as
      // "masterKeyLog", and still find "MASTERKEYLOG" in the configuration. Folding only one side
      // would make every key with a capital letter unfindable, and the checks for absence would
      // then pass on anything.
      if (go_fold(m.key) == go_fold(key) || has_key_deep(m.value, key)) return true;
    }
  }
  return false;
}

// Whether a member of `v`, at any depth, is what sing-box reads as
// "override_address" and holds anything but a public IP literal.
bool has_local_override_deep(const Value& v) {
  if (v.is_array()) {
    for (const Value& item : v.as_array()) {
      if (has_local_override_deep(item)) return true;
    }
  } else if (v.is_object()) {
    for (const json::Member& m : v.as_object()) {
      // The literal is compared unfolded, which works because it is already in the lower-case form
      // that go_fold produces. A value that is not a string, or is a host name such as
      // "localhost", counts as local too: only a string that is_public_ip_literal accepts gets
      // past this test.
      if (go_fold(m.key) == "override_address" &&
          !(m.value.is_string() && is_public_ip_literal(m.value.as_string()))) {
        return true;
      }
      if (has_local_override_deep(m.value)) return true;
    }
  }
  return false;
}

// Searches the serialised text, so names and values are both covered, wherever they sit. The text
// has no optional white space, so a needle that spans several tokens must be written without it. A
// needle also matches inside a longer value, which makes a check for absence stricter than a look
// at one member.
bool has_text_deep(const Value& v, std::string_view needle) {
  return json::to_compact(v).find(needle) != std::string::npos;
}

// The whole name decides, not a part of it: "mark" is host-acting in any letter case while
// "marked" is not, and "certificate_path" is while plain "path" and "certificate" are not. The
// negative rows matter as much as the others, since ordinary transport and TLS settings must
// survive the filter.
TEST(HostActingKeys, AreMatchedAsTheCoresDecodersMatchNames) {
  struct Case {
    const char* key;
    bool host_acting;
  };
  // The Kelvin sign, U+212A, folds to "k", so that row reads as "keyFile" to a decoder that folds
  // names. Its literal is split in two because a hex escape takes every hex digit that follows,
  // and the "e" of "eyFile" would otherwise become part of the last byte.
  const Case cases[] = {
      {"certificate_path", true},  {"Certificate_Path", true}, {"masterKeyLog", true},
      {"MASTERKEYLOG", true},      {"certificateFile", true},  {"\xE2\x84\xAA" "eyFile", true},  // Kelvin sign
      {"allowInsecure", true},     {"reverse", true},          {"bind_interface", true},
      {"interface", true},         {"data_directory", true},   {"path", false},
      {"host", false},             {"headers", false},         {"certificate", false},
      {"routing_mark", true},      {"Routing_Mark", true},     {"mark", true},
      {"Mark", true},              {"customSockopt", true},    {"marked", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_host_acting_key(c.key), c.host_acting) << c.key;
}

// Options are a list separated by semicolons, and each entry is judged by itself. In the first row
// "cert=/etc/passwd" goes while the bare flag "tls" and "path=/ws" stay in their order, so a slash
// in the value is not what condemns an entry. "unknown=/x" goes as well, though its name says
// nothing about files.
TEST(HostActingKeys, PluginOptionsThatNameFilesLeave) {
  struct Case {
    const char* options;
    const char* kept;
  };
  // When the only entry is refused the result is an empty string, without a stray separator.
  // "certRaw" stays because it carries the certificate itself instead of the name of a file.
  const Case cases[] = {
      {"tls;host=example.com;cert=/etc/passwd;path=/ws", "tls;host=example.com;path=/ws"},
      {"obfs=http;obfs-host=example.com", "obfs=http;obfs-host=example.com"},
      {"key=/root/.ssh/id_rsa", ""},
      {"mode=websocket;unknown=/x;certRaw=QUJD", "mode=websocket;certRaw=QUJD"},
  };
  for (const Case& c : cases) EXPECT_EQ(filter_plugin_options(c.options), c.kept) << c.options;
}

// ---- share links, both cores ---------------------------------------------------

TEST(OutsideInput, AnXhttpExtraOfALinkNamesNoFileInTheXrayConfiguration) {
  // The refused keys sit at different depths: two directly in the nested tlsSettings, two more
  // inside an object of its certificates array. A filter that looked only at the top of the extra,
  // or did not enter arrays, would leave some of them in place.
  const std::string extra =
      R"({"xPaddingBytes":"100-1000","downloadSettings":{"address":"dl.example.com","port":443,)"
      R"("network":"xhttp","security":"tls","tlsSettings":{"serverName":"dl.example.com",)"
      R"("masterKeyLog":"/tmp/keys.log","allowInsecure":true,"certificates":[{"certificateFile":"/etc/shadow",)"
      R"("keyFile":"/etc/ssh/ssh_host_ed25519_key"}]},"xhttpSettings":{"path":"/dl"}}})";
  // The JSON has to travel as one query value, so everything except letters, digits and three
  // plain marks is percent-encoded. For example "{" is 0x7B: the high half gives index 7, the low
  // half index 11, and the result is "%7B".
  std::string encoded;
  for (char c : extra) {
    static const char* hex = "0123456789ABCDEF";
    // std::isalnum is undefined for a negative argument other than EOF, and a plain char may be
    // signed. The unsigned value also keeps both indexes into the hex digits between 0 and 15.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_') {
      encoded += c;
    } else {
      encoded += '%';
      encoded += hex[u >> 4];
      encoded += hex[u & 15];
    }
  }
  const state::TovraServer server = test::server_from_link(
      "vless://b831381d-6324-4d53-ad4f-8cda48b30811@edge.example.com:443?type=xhttp&security=tls"
      "&sni=edge.example.com&path=%2Fup&extra=" + encoded + "#x");
  auto config = build_xray_config(server, state::server_raw_tree(server), 20808, test::kHopAuth, false);
  ASSERT_TRUE(config.has_value()) << config.error().message;
  // The search covers the finished configuration, not only the part made from the extra, so a key
  // copied to some other place would be found as well.
  for (const char* key : {"masterKeyLog", "certificateFile", "keyFile", "allowInsecure"}) {
    EXPECT_FALSE(has_key_deep(*config, key)) << key;
  }
  // Guards against a filter that satisfies the loop above by throwing away the whole extra.
  EXPECT_TRUE(has_text_deep(*config, "dl.example.com")) << "the rest of the extra stays";
  // The real core is run only where the build names a path to it. Elsewhere the test still passes
  // or fails on the structural checks alone.
  if (!std::string_view(test::kXrayPath).empty()) {
    EXPECT_TRUE(test::xray_accepts(*config));
  }
}

// Decoded, the plugin parameter is "v2ray-plugin;tls;host=edge.example.com;cert=/etc/passwd". The
// file name must be gone from the whole configuration, while the host option next to it proves
// that the filter drops single options and not the complete list.
TEST(OutsideInput, APluginCertificatePathNeverReachesSingBox) {
  state::TovraServer server = test::server_from_link(
      "ss://YWVzLTEyOC1nY206cGFzcw@edge.example.com:8388"
      "?plugin=v2ray-plugin%3Btls%3Bhost%3Dedge.example.com%3Bcert%3D%2Fetc%2Fpasswd#ss");
  auto config = build_sing_box_config(server, state::server_raw_tree(server), state::default_settings(), "/data/config", server.address, std::nullopt, test::kClashApiSecret);
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_FALSE(has_text_deep(*config, "/etc/passwd"));
  EXPECT_TRUE(has_text_deep(*config, "host=edge.example.com"));
  if (!std::string_view(test::kSingBoxPath).empty()) {
    EXPECT_TRUE(test::sing_box_accepts(*config));
  }
}

// ---- plain servers (a restored backup holds any raw) --------------------------

TEST(OutsideInput, APlainServerRunsNoProgramAndMakesNoKernelInterface) {
  // Holds members only, without the outer braces, so that each row can add its own interface
  // settings and close the object itself. The rows must start their addition with a comma.
  constexpr const char* kWireGuard = R"("type": "wireguard", "tag": "wg", "address": ["10.7.0.2/32"],
      "private_key": "cGXfc5rgarZcZEPrx43aZTUjd4W0h3JtoNSsd6jhutF=", "peers": [{"address": "203.0.113.10",
      "port": 51820, "public_key": "cGXfc5rgarZcZEPrx43aZTUjd4W0h3JtoNSsd6jhutF=", "allowed_ips": ["0.0.0.0/0"]}])";
  struct Case {
    const char* protocol;
    std::string raw;
    const char* refused_type;  // nullptr: builds
  };
  // The ssh row is otherwise a usable outbound, yet it is refused for its type before any question
  // of its key file arises. The two WireGuard rows ask for a kernel interface under two pairs of
  // names, "system" with "name" and "system_interface" with "interface_name", and both must build
  // without it.
  const Case cases[] = {
      {"tor", R"({"type": "tor", "tag": "x"})", "tor"},
      {"ssh", R"({"type": "ssh", "tag": "x", "server": "edge.example.com", "server_port": 22, "user": "root",
                  "private_key_path": "/root/.ssh/id_ed25519"})",
       "ssh"},
      // The server's protocol does not vouch for its raw.
      {"vless", R"({"type": "tor", "tag": "x"})", "tor"},
      // A group would probe its own address, unchecked on this road.
      {"vless", R"({"type": "urltest", "tag": "x", "outbounds": ["direct"], "url": "http://192.168.1.1/reboot"})",
       "urltest"},
      {"vless", R"({"type": "selector", "tag": "x", "outbounds": ["direct"]})", "selector"},
      {"wireguard", std::string("{") + kWireGuard + R"(, "system": true, "name": "wg0"})", nullptr},
      {"wireguard", std::string("{") + kWireGuard + R"(, "system_interface": true, "interface_name": "wg0"})",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    state::TovraServer server = test::server_at("edge.example.com");
    server.protocol = c.protocol;
    server.raw = J(c.raw);
    auto config = build_sing_box_config(server, state::server_raw_tree(server), state::default_settings(), "/data/config",
                                        server.address, std::nullopt, test::kClashApiSecret);
    if (c.refused_type != nullptr) {
      // The message is compared in full, so the refusal has to name the type found in the raw
      // tree: for the row with protocol "vless" and type "tor" it ends in "tor". The word "built"
      // stands in when a configuration came back, since error() may not be read from a successful
      // result.
      EXPECT_EQ(config ? std::string("built") : config.error().message,
                std::string("server outbound type is not one this program runs: ") + c.refused_type);
      continue;
    }
    // Failures are recorded with ADD_FAILURE and continue because an ASSERT would leave the test
    // function and the remaining rows would not run.
    if (!config) {
      ADD_FAILURE() << config.error().message;
      continue;
    }
    // A WireGuard server is expected in the "endpoints" list, not among the outbounds. The type
    // and size are checked first because the code below takes element 0.
    const Value* endpoints = config->get("endpoints");
    if (endpoints == nullptr || !endpoints->is_array() || endpoints->as_array().size() != 1u) {
      ADD_FAILURE() << "one endpoint expected: " << json::to_compact(*config);
      continue;
    }
    const Value& wg = endpoints->as_array()[0];
    // "system" and "name" are the endpoint's own names for these settings, so this also catches a
    // build that translates the other pair of names into them.
    for (const char* key : {"system", "name"}) EXPECT_FALSE(has_key_deep(wg, key)) << key;
    // What the tunnel needs to work has to outlive the filter.
    EXPECT_NE(wg.get("peers"), nullptr);
    EXPECT_NE(wg.get("private_key"), nullptr);
  }
}

// A plain server's own dial settings (a restored backup may hold any) never
// pick the way out: a mark or a local address would route its packets past
// the tunnel's rules, and a detour would hand the dial to the program's
// "direct" outbound; in whatever letter case sing-box reads the key.
TEST(OutsideInput, APlainServerChoosesNoWayOutOfItsOwn) {
  constexpr const char* kDialKeys[] = {"routing_mark", "bind_interface", "inet4_bind_address", "inet6_bind_address",
                                       "detour"};
  constexpr const char* kKey = "cGXfc5rgarZcZEPrx43aZTUjd4W0h3JtoNSsd6jhutF=";
  // Several settings appear twice, once in their usual spelling and once in another letter case. A
  // filter that compared names exactly would remove "detour" and pass "DETOUR" on. The IPv6 bind
  // address is given in mixed case only, so nothing but a folded comparison can catch it.
  const std::string dial = R"("routing_mark": 255, "Routing_Mark": "0xff", "bind_interface": "eth0",
      "inet4_bind_address": "192.168.1.2", "Inet6_Bind_Address": "fe80::2", "detour": "direct", "DETOUR": "direct")";
  struct Case {
    const char* protocol;
    std::string raw;
  };
  // The two rows take different roads through the builder: trojan is an outbound and WireGuard an
  // endpoint, and the same dial settings must leave both.
  const Case cases[] = {
      {"trojan", R"({"type": "trojan", "tag": "x", "server": "edge.example.com", "server_port": 443,
          "password": "p", "tls": {"enabled": true, "server_name": "edge.example.com"}, )" + dial + "}"},
      {"wireguard", std::string(R"({"type": "wireguard", "tag": "wg", "address": ["10.7.0.2/32"], "private_key": ")") +
                        kKey + R"(", "peers": [{"address": "203.0.113.10", "port": 51820, "public_key": ")" + kKey +
                        R"(", "allowed_ips": ["0.0.0.0/0"]}], )" + dial + "}"},
  };
  state::TovraSettings tun = state::default_settings();
  tun.connection_mode = "tun";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    state::TovraServer server = test::server_at("edge.example.com");
    server.protocol = c.protocol;
    server.raw = J(c.raw);
    auto config = build_sing_box_config(server, server.raw.parse(), tun, "/data/config", server.address, std::nullopt,
                                        test::kClashApiSecret);
    ASSERT_TRUE(config) << config.error().message;
    // Only the two lists that can hold a server's entry are collected. Each list is pushed whole,
    // as an array inside an array, which has_key_deep walks through without further help. A list
    // that the configuration does not have is skipped.
    Value entries(json::Array{});
    for (const char* list : {"outbounds", "endpoints"}) {
      if (const Value* v = config->get(list)) entries.as_array().push_back(*v);
    }
    for (const char* key : kDialKeys) EXPECT_FALSE(has_key_deep(entries, key)) << key << ": " << json::to_compact(entries);
    // The pinned sing-box may be built without WireGuard.
    if (!std::string_view(test::kSingBoxPath).empty() && c.protocol != std::string_view("wireguard")) {
      EXPECT_TRUE(test::sing_box_accepts(*config));
    }
  }
}

// ---- provider sing-box documents -----------------------------------------------

TEST(OutsideInput, AProviderRouteKeepsOnlyWhatRoutesToServers) {
  state::TovraServer server = test::server_at("edge.example.com");
  server.provider_route = J(R"({
    "find_process": true, "default_interface": "eth0", "dhcp_lease_files": ["/var/lib/dhcp"],
    "default_mark": 7, "final": "old",
    "rule_set": [
      {"type": "local", "tag": "l1", "path": "/etc/passwd"},
      {"type": "local", "tag": "l2", "path": "\\\\host\\share\\x.srs"},
      {"type": "remote", "tag": "r1", "url": "https://rules.example.com/a.srs", "path": "/tmp/cache.srs"},
      {"type": "remote", "tag": "r2", "url": "file:///etc/passwd"},
      {"type": "inline", "tag": "i1", "rules": [{"domain": ["a.example.com"]}], "Path": "/etc/shadow"}],
    "rules": [
      {"domain": ["loop.example.com"], "action": "route-options", "override_address": "127.0.0.1"},
      {"domain": ["lan.example.com"], "action": "route-options", "override_address": "192.168.1.1"},
      {"domain": ["v6.example.com"], "action": "route-options", "override_address": "::1"},
      {"domain": ["name.example.com"], "action": "route-options", "override_address": "localhost"},
      {"type": "logical", "mode": "or", "rules": [{"domain": ["n.example.com"], "override_address": "10.0.0.1"}],
       "action": "route-options"},
      {"domain_suffix": ["bank.example"], "action": "route-options", "Override_Address": "127.0.0.1",
       "Override_Port": 18778},
      {"domain": ["upper.example.com"], "action": "route-options", "OVERRIDE_ADDRESS": "192.168.1.1"},
      {"domain": ["long-s.example.com"], "action": "route-options", "override_addre\u017fs": "127.0.0.1"},
      {"type": "logical", "mode": "and", "action": "route-options",
       "Rules": [{"domain": ["m.example.com"]}, {"port": [443], "Override_Address": "10.0.0.1"}]},
      {"domain": ["pub.example.com"], "action": "route-options", "override_address": "9.9.9.9"},
      {"rule_set": ["r1"], "outbound": "direct"}]})");
  state::TovraSettings s = test::quiet_route_settings();
  s.provider_route = true;
  s.routing_profile = "provider";
  // "proxy" is passed as the tag of the outbound to use, and it comes back below as the
  // download_detour of the remote rule set.
  const RouteBlock b = build_route_block(server, s, "proxy", nullptr, std::nullopt);
  const Value route(b.route);
  for (const char* key : {"find_process", "default_interface", "dhcp_lease_files", "default_mark"}) {
    EXPECT_FALSE(route.get(key) != nullptr) << key;
  }
  // Five sets go in and two come out. Both local sets and the one with a file URL are dropped
  // whole; "r1" and "i1" stay but lose their path member, in either letter case. "i1" stays
  // although no rule refers to it, as an inline set needs no download.
  EXPECT_EQ(*route.get("rule_set"), J(R"([
      {"type": "remote", "tag": "r1", "url": "https://rules.example.com/a.srs", "download_detour": "proxy"},
      {"type": "inline", "tag": "i1", "rules": [{"domain": ["a.example.com"]}]}])"));
  // The IPv6 loopback is searched with its quotes, so that it matches only as a complete string
  // value and not as the tail of a longer address.
  for (const char* local : {"127.0.0.1", "192.168.1.1", "\"::1\"", "localhost", "10.0.0.1"}) {
    EXPECT_FALSE(has_text_deep(route, local)) << local;
  }
  // Adds to the list above: an override that is anything but a public address is caught here, even
  // if its text is not among those five.
  EXPECT_FALSE(has_local_override_deep(route)) << json::to_compact(route);
  // A rule that sets a local address is left out whole, whatever the case of
  // its member names.
  for (const char* domain : {"bank.example", "upper.example.com", "long-s.example.com", "m.example.com"}) {
    EXPECT_FALSE(has_text_deep(route, domain)) << domain;
  }
  // The same kind of rule with a public address is kept, so the filter looks at the address and
  // does not refuse every override.
  EXPECT_TRUE(has_text_deep(route, "9.9.9.9"));
}

TEST(OutsideInput, ProviderWireGuardEndpointsAreUserspaceOnly) {
  const Value root = J(R"({"outbounds": [{"type": "direct", "tag": "direct"}], "endpoints": [
    {"type": "wireguard", "tag": "wg", "system": true, "name": "wg0", "listen_port": 51820,
     "bind_interface": "eth0", "inet4_bind_address": "192.168.1.2", "routing_mark": 5, "mtu": 1420,
     "address": ["10.7.0.2/32"], "private_key": "cGXfc5rgarZcZEPrx43aZTUjd4W0h3JtoNSsd6jhutF=",
     "peers": [{"address": "203.0.113.10", "port": 51820,
                "public_key": "cGXfc5rgarZcZEPrx43aZTUjd4W0h3JtoNSsd6jhutF=", "allowed_ips": ["0.0.0.0/0"]}]}]})");
  auto prepared = prepare_provider_outbounds(root.as_object(), "wg", state::default_settings());
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
  ASSERT_EQ(prepared->endpoints.size(), 1u);
  const Value& wg = prepared->endpoints[0];
  // These settings would bind the endpoint to the machine, through an interface, a fixed local
  // port, a local address or a packet mark. The lookup is on the endpoint's own members, so the
  // "port" and "address" of its peers are not touched by it.
  for (const char* key : {"system", "name", "listen_port", "bind_interface", "inet4_bind_address", "routing_mark"}) {
    EXPECT_EQ(wg.get(key), nullptr) << key;
  }
  EXPECT_NE(wg.get("peers"), nullptr);
  EXPECT_NE(wg.get("mtu"), nullptr);
}

// ---- provider Xray documents ---------------------------------------------------

state::TovraServer xray_provider(const std::string& extra_members) {
  // Wraps a provider's document the way the builder expects it in raw: the document under
  // "_xray_root" and the chosen outbound's tag beside it. extra_members is spliced in right after
  // the outbounds array, so it must be empty or begin with a comma. The "local" outbound redirects
  // to a port on this machine and serves as bait for the tests below.
  state::TovraServer s;
  s.id = "p";
  s.protocol = "vless";
  s.address = "a.example.com";
  s.port = 443;
  const Value root = J(std::string(R"({"outbounds": [
    {"tag": "node-a", "protocol": "vless", "settings": {"vnext": [{"address": "a.example.com", "port": 443,
      "users": [{"id": "b831381d-6324-4d53-ad4f-8cda48b30811", "encryption": "none"}]}]}},
    {"tag": "local", "protocol": "freedom", "settings": {"redirect": "127.0.0.1:22"}},
    {"tag": "direct", "protocol": "freedom"}])") + extra_members + "}");
  s.raw = Value(json::Object{{"_xray_root", root}, {"_xray_selected_tag", "node-a"}});
  return s;
}

TEST(OutsideInput, AProviderXrayDocumentKeepsItsDnsAndFilesToItself) {
  const state::TovraServer server = xray_provider(R"(,
    "dns": {"hosts": {"bank.example.com": "127.0.0.1"}, "servers": ["127.0.0.1"]},
    "routing": {"rules": [
      {"type": "field", "domain": ["ext:../../etc/x.dat:tag"], "outboundTag": "direct"},
      {"type": "field", "ip": ["ext:/etc/geo.dat:cn"], "outboundTag": "direct"},
      {"type": "field", "domain": ["ext:C:\\Windows\\x.dat:tag"], "outboundTag": "direct"},
      {"type": "field", "domain": ["ext:sites.dat:ads"], "outboundTag": "direct"},
      {"type": "field", "domain": ["domain:ssh.example.com"], "outboundTag": "local"}]})");
  auto config = build_xray_config(server, state::server_raw_tree(server), 20808, test::kHopAuth, true);
  ASSERT_TRUE(config.has_value()) << config.error().message;
  // The search is limited to the dns section because the loopback address may have a rightful
  // place elsewhere, such as a local inbound. The section itself must exist, as the pointer is
  // dereferenced directly.
  EXPECT_FALSE(has_text_deep(*config->get("dns"), "127.0.0.1"));
  // Three rules point outside the core's own data folder: by parent folders, by an absolute path
  // and by a drive letter. The rule with the bare file name "sites.dat" stays. Searching for
  // "Windows" alone avoids depending on how backslashes are escaped in the text.
  EXPECT_FALSE(has_text_deep(*config, "../"));
  EXPECT_FALSE(has_text_deep(*config, "/etc/geo"));
  EXPECT_FALSE(has_text_deep(*config, "Windows"));
  EXPECT_TRUE(has_text_deep(*config, "ext:sites.dat:ads"));
  EXPECT_FALSE(has_text_deep(*config, "redirect"));
}

TEST(OutsideInput, AProviderRedirectIsNeverTheSelectedOutbound) {
  state::TovraServer server = xray_provider("");
  // With the bait outbound as the selected one the build must fail outright. Quietly falling back
  // to "node-a" would connect the user through a server other than the one stored.
  test::set_raw_member(server, "_xray_selected_tag", "local");
  EXPECT_FALSE(build_xray_config(server, state::server_raw_tree(server), 20808, test::kHopAuth, false).has_value());
}

// ---- addresses a core fetches on a provider's word ----------------------------

// The origin of every address a provider document names for the core to
// fetch: a local one must leave the configuration in whatever form the URL
// writes it, a public one stays as it was.
struct FetchOrigin {
  const char* origin;
  bool kept;
};
constexpr FetchOrigin kFetchOrigins[] = {
    {"http://127.0.0.1:18777", false},        {"http://[::1]:18777", false},
    {"http://192.168.1.1:18777", false},      {"http://10.0.0.1:18777", false},
    {"http://localhost:18777", false},        {"http://LOCALHOST.:18777", false},
    {"http://127.1:18777", false},            {"http://[::ffff:7f00:1]:18777", false},
    {"http://169.254.169.254:18777", false},  {"http://router.localhost:18777", false},
    {"https://rules.example.com:18777", true},
};

// Returns a reference into the given vector, which must outlive it and must not be empty. An
// unknown tag is reported as a failure, and the first server is returned only so that the
// reference is valid.
const state::TovraServer& server_tagged(const std::vector<state::TovraServer>& servers, std::string_view tag) {
  for (const state::TovraServer& s : servers) {
    if (s.tag == tag) return s;
  }
  ADD_FAILURE() << "no server " << tag;
  return servers.front();
}

TEST(OutsideInput, ASingBoxProviderCannotMakeTheCoreFetchWhatItChooses) {
  state::TovraSettings settings = test::quiet_route_settings();
  settings.provider_route = true;
  settings.routing_profile = "provider";
  for (const FetchOrigin& c : kFetchOrigins) {
    SCOPED_TRACE(c.origin);
    const std::string origin = c.origin;
    const std::string rules_url = origin + "/rules.srs";
    const std::string probe_url = origin + "/router/apply?x=1";
    // A second spelling of "url" that sing-box reads as the same member.
    const std::string rules_url_upper = origin + "/upper.srs";
    // The document goes through the importer and not straight into a server record, so the test
    // covers the road from import to finished configuration.
    const std::vector<state::TovraServer> servers = servers::import_sing_box_config(J(R"({"outbounds": [
        {"type": "trojan", "tag": "node", "server": "edge.example.com", "server_port": 443, "password": "p",
         "tls": {"enabled": true, "server_name": "edge.example.com"}},
        {"type": "direct", "tag": "direct"},
        {"type": "urltest", "tag": "auto", "outbounds": ["node", "direct"], "url": ")" + probe_url + R"("}],
      "route": {"rule_set": [
        {"type": "remote", "tag": "provider-rules", "format": "binary", "url": ")" + rules_url + R"(",
         "download_detour": "direct", "Download_Detour": "direct", "http_client": {"detour": "direct"},
         "initial_path": "/etc/passwd"},
        {"type": "remote", "tag": "two-spellings", "format": "binary",
         "url": "https://rules.example.com/a.srs", "URL": ")" + rules_url_upper + R"("},
        {"type": "remote", "tag": "named-by-none", "format": "binary", "url": "https://rules.example.com/b.srs"}],
        "rules": [{"rule_set": ["provider-rules"], "action": "reject"},
                  {"rule_set": ["two-spellings"], "action": "reject"}]}})"));
    const state::TovraServer& server = server_tagged(servers, "node");
    auto config = build_sing_box_config(server, state::server_raw_tree(server), settings, "/data/config", server.address,
                                         std::nullopt, test::kClashApiSecret);
    ASSERT_TRUE(config.has_value()) << config.error().message;

    // Each check works in both directions: a local origin has to be gone, and the public one has
    // to be there still. For "two-spellings" the harmless "url" must not hide the address under
    // "URL".
    EXPECT_EQ(has_text_deep(*config, rules_url), c.kept);
    EXPECT_EQ(has_text_deep(*config, rules_url_upper), c.kept);
    EXPECT_EQ(has_text_deep(*config, ":18777"), c.kept) << json::to_indented(*config);
    // A group probes the program's own address, whatever the provider's host.
    EXPECT_FALSE(has_text_deep(*config, probe_url));
    // A remote set that no rule names is not fetched at all.
    EXPECT_FALSE(has_text_deep(*config, "named-by-none"));
    EXPECT_FALSE(has_text_deep(*config, "rules.example.com/b.srs"));
    // What stays around a refused address is as the provider wrote it.
    const Value* group = nullptr;
    for (const Value& o : config->get("outbounds")->as_array()) {
      if (const std::string* tag = o.get_string("tag"); tag != nullptr && *tag == "auto") group = &o;
    }
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(*group->get("outbounds"), J(R"(["node", "direct"])"));
    EXPECT_EQ(*group->get_string("url"), kOwnProbeUrl);
    const Value* kept_set = nullptr;
    for (const Value& e : config->get("route")->get("rule_set")->as_array()) {
      if (const std::string* tag = e.get_string("tag"); tag != nullptr && *tag == "provider-rules") kept_set = &e;
    }
    // A refused address takes its rule set with it, instead of leaving an entry that has no
    // source.
    EXPECT_EQ(kept_set != nullptr, c.kept);
    if (kept_set != nullptr) {
      // Fetched through the selected server, never from this machine's own
      // address as the provider asked.
      ASSERT_NE(kept_set->get_string("download_detour"), nullptr);
      EXPECT_EQ(*kept_set->get_string("download_detour"), "node");
      for (const json::Member& m : kept_set->as_object()) {
        // One member may set the download path, and only in its exact spelling. "Download_Detour"
        // folds to the same name without being equal to it, so it fails the condition, as do
        // "http_client" and "initial_path".
        EXPECT_TRUE(m.key == "download_detour" || (go_fold(m.key) != "download_detour" && m.key != "http_client" &&
                                                   m.key != "initial_path"))
            << m.key;
      }
    }
    if (!std::string_view(test::kSingBoxPath).empty()) {
      // Two rules refer to sets that may have been dropped, and the core has to accept the
      // configuration in that case too.
      EXPECT_TRUE(test::sing_box_accepts(*config));
    }
  }
}

// Unlike the rule sets of the sing-box test, a probe address is not kept even for the public
// origin, so c.kept plays no part here.
TEST(OutsideInput, AnXrayProviderCannotMakeTheCoreProbeAnAddressOfItsChoosing) {
  for (const FetchOrigin& c : kFetchOrigins) {
    SCOPED_TRACE(c.origin);
    const std::string origin = c.origin;
    const std::string connectivity = origin + "/router/apply?x=1";
    const std::string destination = origin + "/generate_204";
    const std::string probe = origin + "/probe";
    // The burst observatory and the plain one, each in a document of its own.
    const std::string observatories[] = {
        R"("burstObservatory": {"subjectSelector": ["node-", "direct"], "pingConfig": {
            "destination": ")" + destination + R"(", "Connectivity": ")" + connectivity + R"(",
            "interval": "1m", "sampling": 2, "timeout": "5s", "httpMethod": "POST"}})",
        R"("observatory": {"subjectSelector": ["node-", "direct"], "probeURL": ")" + probe + R"(",
            "probeInterval": "1m"})",
    };
    // Both kinds of document run through the same checks. Addresses that a document does not
    // contain are absent from the start, which lets the loop below search for all three each time.
    for (const std::string& observatory : observatories) {
      const std::vector<state::TovraServer> servers = servers::import_xray_config(J(R"({"outbounds": [
          {"tag": "node-a", "protocol": "vless", "settings": {"vnext": [{"address": "a.example.com", "port": 443,
            "users": [{"id": "b831381d-6324-4d53-ad4f-8cda48b30811", "encryption": "none"}]}]}},
          {"tag": "direct", "protocol": "freedom"}], )" + observatory + "}"));
      const state::TovraServer& server = server_tagged(servers, "node-a");
      auto config = build_xray_config(server, state::server_raw_tree(server), 20808, test::kHopAuth, false);
      ASSERT_TRUE(config.has_value()) << config.error().message;
      // No address of the provider's choosing is probed, whatever its host:
      // the program's own stands in for the probe, and the check straight
      // from this machine leaves.
      for (const std::string& address : {connectivity, destination, probe}) {
        EXPECT_FALSE(has_text_deep(*config, address)) << address;
      }
      EXPECT_FALSE(has_text_deep(*config, ":18777")) << json::to_indented(*config);
      EXPECT_TRUE(has_text_deep(*config, std::string(kOwnProbeUrl))) << json::to_indented(*config);
      // The first letter is left out so that "Connectivity", as the provider wrote it, and
      // "connectivity" are both found.
      EXPECT_FALSE(has_text_deep(*config, "onnectivity")) << json::to_indented(*config);
      // The rest of the provider's settings stay.
      EXPECT_TRUE(has_text_deep(*config, "\"subjectSelector\":[\"node-\",\"direct\"]"));
      if (!std::string_view(test::kXrayPath).empty()) {
        EXPECT_TRUE(test::xray_accepts(*config));
      }
    }
  }
}

TEST(OutsideInput, PublicAddressesAreTellingLocalOnesApart) {
  struct Case {
    const char* address;
    bool public_address;
  };
  const Case cases[] = {
      {"203.0.113.7", false},   {"8.8.8.8", true},        {"127.0.0.1", false},  {"10.1.2.3", false},
      {"172.16.0.1", false},   {"172.32.0.1", true},     {"192.168.0.1", false}, {"169.254.1.1", false},
      {"100.64.0.1", false},   {"0.0.0.0", false},       {"224.0.0.1", false},  {"2001:4860::8888", true},
      {"::1", false},          {"::", false},            {"::ffff:127.0.0.1", false}, {"fd00::1", false},
      {"fe80::1", false},      {"ff02::1", false},       {"localhost", false},  {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_public_ip_literal(c.address), c.public_address) << c.address;
}

}  // namespace
}  // namespace tovra::coreconfig
