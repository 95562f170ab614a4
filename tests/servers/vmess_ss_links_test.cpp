#include "desktop/servers/vmess_ss_links.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/servers/link_test_support.h"

namespace tovra::servers {
namespace {

using test::base64_std;
using test::base64_url;
using test::compact;
using test::expected_raw;
using test::raw_member;

const std::string kGlobe = "\xF0\x9F\x8C\x90";
const std::string kFlagNL = "\xF0\x9F\x87\xB3\xF0\x9F\x87\xB1";

std::string vmess(std::string_view json_text) { return "vmess://" + base64_std(json_text); }

TEST(ParseVmessLink, BuildsTheWholeServer) {
  const std::string ws_link = vmess(
      R"({"v":"2","ps":"\ud83c\uddf3\ud83c\uddf1 Amsterdam","add":"vm.example.com","port":"443","id":"uuid-3",)"
      R"("aid":"0","net":"ws","type":"none","host":"cdn.example.com","path":"/v","tls":"tls",)"
      R"("sni":"sni.example.com","scy":"aes-128-gcm","fp":"chrome","alpn":"h2"})");
  const auto ws = parse_vmess_link(ws_link, 0);
  ASSERT_TRUE(ws.has_value());
  EXPECT_EQ(ws->id, "srv-1");
  EXPECT_EQ(ws->order, 0u);
  EXPECT_EQ(ws->name, "\xF0\x9F\x87\xB3\xF0\x9F\x87\xB1 Amsterdam");
  EXPECT_EQ(ws->tag, ws->name);
  EXPECT_EQ(ws->protocol, "vmess");
  EXPECT_EQ(ws->address, "vm.example.com");
  EXPECT_EQ(ws->port, 443);
  EXPECT_EQ(ws->country_code, "NL");
  EXPECT_EQ(ws->flag, kFlagNL);
  EXPECT_TRUE(ws->available);
  EXPECT_EQ(compact(ws->raw.parse()),
            expected_raw(R"({"type":"vmess","tag":"\ud83c\uddf3\ud83c\uddf1 Amsterdam","server":"vm.example.com",
                            "server_port":443,"uuid":"uuid-3","security":"auto","alter_id":0,
                            "tls":{"enabled":true,"server_name":"sni.example.com"},
                            "transport":{"type":"ws","path":"/v","headers":{"Host":"cdn.example.com"}}})",
                         ws_link));

  const std::string xhttp_link =
      vmess(R"({"add":"x.example.com","port":8443,"net":"splithttp","path":"/x","extra":{"xmux":{"a":1}}})");
  const auto xhttp = parse_vmess_link(xhttp_link, 4);
  ASSERT_TRUE(xhttp.has_value());
  EXPECT_EQ(xhttp->id, "srv-5");
  EXPECT_EQ(xhttp->name, "VMess #5");
  EXPECT_EQ(xhttp->port, 8443);
  EXPECT_EQ(xhttp->country_code, "VPN");
  EXPECT_EQ(xhttp->flag, kGlobe);
  EXPECT_EQ(compact(xhttp->raw.parse()),
            expected_raw(R"({"type":"vmess","tag":"VMess #5","server":"x.example.com","server_port":8443,
                            "uuid":"","security":"auto",
                            "transport":{"type":"xhttp","path":"/x","host":null,"extra":{"xmux":{"a":1}}}})",
                         xhttp_link));
}

struct VmessCase {
  const char* label;
  std::string link;
  std::string key;  // "name", "port", or a raw member
  std::string expected;
};

TEST(ParseVmessLink, ReadsEachMember) {
  const std::vector<VmessCase> cases = {
      {"port text", vmess(R"({"add":"a","port":"443"})"), "port", "443"},
      {"port text with plus", vmess(R"({"add":"a","port":"+443"})"), "port", "443"},
      {"port number", vmess(R"({"add":"a","port":443})"), "port", "443"},
      {"port 0 accepted", vmess(R"({"add":"a","port":0})"), "port", "0"},
      {"tls in capitals is not tls", vmess(R"({"add":"a","port":1,"tls":"TLS","sni":"s"})"), "tls", "absent"},
      {"reality with its members", vmess(R"({"add":"a","port":1,"tls":"reality","pbk":"K","sid":"1f","spx":"/",)"
                                         R"("fp":"firefox","sni":"s"})"),
       "tls",
       R"({"enabled":true,"reality":{"enabled":true,"public_key":"K","short_id":"1f","spider_x":"/"},)"
       R"("server_name":"s","utls":{"enabled":true,"fingerprint":"firefox"}})"},
      {"reality without them", vmess(R"({"add":"a","port":1,"tls":"reality"})"), "tls",
       R"({"enabled":true,"reality":{"enabled":true,"public_key":"","short_id":"","spider_x":""},"server_name":""})"},
      {"tls keeps to the name", vmess(R"({"add":"a","port":1,"tls":"tls","fp":"chrome","pbk":"K","sni":"s"})"), "tls",
       R"({"enabled":true,"server_name":"s"})"},
      {"no net is tcp", vmess(R"({"add":"a","port":1,"host":"h","path":"/p"})"), "transport", "absent"},
      {"net of another type counts as missing", vmess(R"({"add":"a","port":1,"net":5})"), "transport", "absent"},
      {"tcp with http header", vmess(R"({"add":"a","port":1,"type":"http","host":"h1,h2","path":"/p"})"),
       "transport", R"({"header":{"request":{"headers":{"Host":["h1","h2"]},"path":["/p"]},"type":"http"},"type":"tcp"})"},
      {"tcp with an unknown header", vmess(R"({"add":"a","port":1,"type":"srtp"})"), "_unsupported_tcp_header",
       R"("srtp")"},
      {"unknown net", vmess(R"({"add":"a","port":1,"net":"meek"})"), "_unsupported_transport", R"("meek")"},
      {"aid text 0", vmess(R"({"add":"a","port":1,"aid":"0"})"), "alter_id", "0"},
      {"aid number", vmess(R"({"add":"a","port":1,"aid":64})"), "alter_id", "64"},
      {"aid text x", vmess(R"({"add":"a","port":1,"aid":"x"})"), "alter_id", "absent"},
      {"aid negative", vmess(R"({"add":"a","port":1,"aid":-1})"), "alter_id", "absent"},
      {"id of another type", vmess(R"({"add":"a","port":1,"id":7})"), "uuid", R"("")"},
      {"empty ps", vmess(R"({"add":"a","port":1,"ps":""})"), "name", ""},
      {"ps of another type", vmess(R"({"add":"a","port":1,"ps":1})"), "name", "VMess #1"},
      {"extra text on xhttp", vmess(R"({"add":"a","port":1,"net":"xhttp","extra":"{\"k\":1}"})"), "transport",
       R"({"extra":{"k":1},"host":null,"path":"/","type":"xhttp"})"},
      {"extra ignored off xhttp", vmess(R"({"add":"a","port":1,"net":"ws","extra":{"k":1}})"), "transport",
       R"({"headers":{},"path":"/","type":"ws"})"},
      {"extra array ignored", vmess(R"({"add":"a","port":1,"net":"xhttp","extra":[1]})"), "transport",
       R"({"host":null,"path":"/","type":"xhttp"})"},
      {"base64 wrapped over lines", [] {
         std::string b = base64_std(R"({"add":"wrapped.example","port":"443","ps":"W"})");
         return "vmess://" + b.substr(0, 10) + "\r\n" + b.substr(10, 10) + "\n" + b.substr(20);
       }(), "name", "W"},
      {"prefix repeated", "vmess://vmess://" + base64_std(R"({"add":"a","port":1,"ps":"R"})"), "name", "R"},
      {"blanks around the body", "vmess://  " + base64_std(R"({"add":"a","port":1,"ps":"B"})") + " \n", "name",
       "B"},
      {"URL-safe body", "vmess://" + base64_url(R"({"add":"a","port":1,"ps":"~~~~~~"})"), "name", "~~~~~~"},
      {"white space after the JSON", vmess("{\"add\":\"a\",\"port\":1,\"ps\":\"S\"} \n"), "name", "S"},
  };
  // The URL-safe case must really use the URL-safe alphabet.
  ASSERT_NE(base64_url(R"({"add":"a","port":1,"ps":"~~~~~~"})").find_first_of("-_"), std::string::npos);
  for (const VmessCase& c : cases) {
    SCOPED_TRACE(c.label);
    const auto server = parse_vmess_link(c.link, 0);
    ASSERT_TRUE(server.has_value());
    const std::string actual = c.key == "name"   ? server->name
                               : c.key == "port" ? std::to_string(server->port)
                                                 : raw_member(*server, c.key);
    EXPECT_EQ(actual, c.expected);
  }
}

TEST(ParseVmessLink, GivesNothingForBrokenLinks) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"port text too large", vmess(R"({"add":"a","port":"70000"})")},
      {"port number too large", vmess(R"({"add":"a","port":70000})")},
      {"port with a fraction", vmess(R"({"add":"a","port":443.5})")},
      {"negative port", vmess(R"({"add":"a","port":-1})")},
      {"port text not a number", vmess(R"({"add":"a","port":"443a"})")},
      {"missing port", vmess(R"({"add":"a"})")},
      {"missing add", vmess(R"({"port":1})")},
      {"add of another type", vmess(R"({"add":1,"port":1})")},
      {"not an object", vmess(R"([{"add":"a","port":1}])")},
      {"not JSON", vmess("add=a")},
      {"characters after the JSON", vmess(R"({"add":"a","port":1}x)")},
      {"not UTF-8", "vmess://" + base64_std("{\"add\":\"\xFF\",\"port\":1}")},
      {"not base64", "vmess://***"},
      {"empty body", "vmess://"},
      {"scheme in capitals", "VMESS://" + base64_std(R"({"add":"a","port":1})")},
      {"too deep", vmess(std::string(200, '[') + std::string(200, ']'))},
  };
  for (const auto& [label, link] : cases) {
    SCOPED_TRACE(label);
    EXPECT_FALSE(parse_vmess_link(link, 0).has_value());
  }
}

TEST(ParseShadowsocksLink, BuildsTheWholeServer) {
  const std::string sip002 = "ss://" + base64_url("aes-256-gcm:pa:ss") +
                             "@ss.example.com:8388/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dexample.com"
                             "#SS%20One";
  const auto a = parse_shadowsocks_link(sip002, 2);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->id, "srv-3");
  EXPECT_EQ(a->order, 2u);
  EXPECT_EQ(a->name, "SS One");
  EXPECT_EQ(a->tag, "SS One");
  EXPECT_EQ(a->protocol, "shadowsocks");
  EXPECT_EQ(a->address, "ss.example.com");
  EXPECT_EQ(a->port, 8388);
  EXPECT_EQ(a->country_code, "VPN");
  EXPECT_EQ(a->flag, kGlobe);
  EXPECT_EQ(compact(a->raw.parse()),
            expected_raw(R"({"type":"shadowsocks","tag":"SS One","server":"ss.example.com","server_port":8388,
                            "method":"aes-256-gcm","password":"pa:ss","plugin":"obfs-local",
                            "plugin_opts":"obfs=http;obfs-host=example.com"})",
                         sip002));

  const std::string legacy = "ss://" + base64_std("aes-128-gcm:pa:ss@[2001:db8::2]:8389") + "#Legacy";
  const auto b = parse_shadowsocks_link(legacy, 0);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->name, "Legacy");
  EXPECT_EQ(b->address, "[2001:db8::2]");
  EXPECT_EQ(b->port, 8389);
  EXPECT_EQ(compact(b->raw.parse()),
            expected_raw(R"({"type":"shadowsocks","tag":"Legacy","server":"[2001:db8::2]","server_port":8389,
                            "method":"aes-128-gcm","password":"pa:ss"})",
                         legacy));
}

struct SsCase {
  const char* label;
  std::string link;
  std::string key;  // "name", "address", "port", or a raw member
  std::string expected;
};

TEST(ParseShadowsocksLink, ReadsBothForms) {
  const std::string info = base64_url("aes-256-gcm:secret");
  const std::vector<SsCase> cases = {
      {"URL-safe base64 user-info", "ss://" + info + "@h.example:8388", "method", R"("aes-256-gcm")"},
      {"URL-safe base64 password", "ss://" + info + "@h.example:8388", "password", R"("secret")"},
      {"padded standard base64 user-info", "ss://" + base64_std("aes-256-gcm:pw") + "@h.example:8388", "password",
       R"("pw")"},
      {"method as user name", "ss://aes-256-gcm:secret@h.example:8388", "method", R"("aes-256-gcm")"},
      {"password as URL password", "ss://aes-256-gcm:secret@h.example:8388", "password", R"("secret")"},
      {"encoded password", "ss://aes-256-gcm:p%40ss@h.example:8388", "password", R"("p@ss")"},
      {"encoded colon in the user name", "ss://aes-256-gcm%3Ap%3Aw@h.example:8388", "password", R"("p:w")"},
      {"IPv6 host", "ss://" + info + "@[::1]:8388", "address", "[::1]"},
      {"no fragment", "ss://" + info + "@h.example:8388", "name", "Shadowsocks #1"},
      {"empty fragment", "ss://" + info + "@h.example:8388#", "name", ""},
      {"undecodable fragment", "ss://" + info + "@h.example:8388#%FF", "name", "Shadowsocks #1"},
      {"legacy password with a colon", "ss://" + base64_std("aes-128-gcm:a:b@h.example:1") + "#n", "password",
       R"("a:b")"},
      {"legacy last @ splits", "ss://" + base64_std("m:p@w@h.example:1"), "password", R"("p@w")"},
      {"legacy empty password", "ss://" + base64_std("aes-128-gcm:@h.example:2"), "password", R"("")"},
      {"legacy port with plus", "ss://" + base64_std("m:p@h.example:+8388"), "port", "8388"},
      {"legacy URL-safe unpadded", "ss://" + base64_url("m:p@h.example:3"), "port", "3"},
      {"legacy prefix repeated", "ss://ss://" + base64_std("m:p@h.example:4"), "port", "4"},
      {"legacy without fragment", "ss://" + base64_std("m:p@h.example:5"), "name", "Shadowsocks #1"},
      {"plugin with options", "ss://" + info + "@h.example:8388?plugin=v2ray-plugin%3Bmode%3Dws%3Btls", "plugin_opts",
       R"("mode=ws;tls")"},
      {"plugin-opts key", "ss://" + info + "@h.example:8388?plugin=simple-obfs&plugin-opts=obfs%3Dhttp",
       "plugin_opts", R"("obfs=http")"},
      {"plugin name without options", "ss://" + info + "@h.example:8388?plugin=simple-obfs", "plugin",
       R"("simple-obfs")"},
      {"empty options fall back to the key", "ss://" + info + "@h.example:8388?plugin=p%3B&plugin-opts=o",
       "plugin_opts", R"("o")"},
      {"empty plugin adds nothing", "ss://" + info + "@h.example:8388?plugin=&plugin-opts=o", "plugin", "absent"},
      {"empty plugin adds no options", "ss://" + info + "@h.example:8388?plugin=&plugin-opts=o", "plugin_opts",
       "absent"},
      {"plugin-opts alone", "ss://" + info + "@h.example:8388?plugin-opts=o", "plugin_opts", "absent"},
      {"plus in the plugin is a blank", "ss://" + info + "@h.example:8388?plugin=a+b", "plugin", R"("a b")"},
  };
  for (const SsCase& c : cases) {
    SCOPED_TRACE(c.label);
    const auto server = parse_shadowsocks_link(c.link, 0);
    ASSERT_TRUE(server.has_value());
    const std::string actual = c.key == "name"      ? server->name
                               : c.key == "address" ? server->address
                               : c.key == "port"    ? std::to_string(server->port)
                                                    : raw_member(*server, c.key);
    EXPECT_EQ(actual, c.expected);
  }
}

TEST(ParseShadowsocksLink, GivesNothingForBrokenLinks) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"SIP002 without a port", "ss://" + base64_url("aes-256-gcm:pw") + "@h.example"},
      {"SIP002 with port 0", "ss://" + base64_url("aes-256-gcm:pw") + "@h.example:0"},
      {"plain word without password", "ss://plainword@h.example:8388"},
      {"empty method in SIP002", "ss://" + base64_url(":pw") + "@h.example:8388"},
      {"no user-info", "ss://h.example:8388"},
      {"legacy without @", "ss://" + base64_std("m:p-h.example:1")},
      {"legacy without colon in the credentials", "ss://" + base64_std("mp@h.example:1")},
      {"legacy without port", "ss://" + base64_std("m:p@h.example")},
      {"legacy port not a number", "ss://" + base64_std("m:p@h.example:x")},
      {"legacy port too large", "ss://" + base64_std("m:p@h.example:65536")},
      {"legacy port 0", "ss://" + base64_std("m:p@h.example:0")},
      {"legacy empty host", "ss://" + base64_std("m:p@:1")},
      {"legacy empty method", "ss://" + base64_std(":p@h.example:1")},
      {"legacy not UTF-8", "ss://" + base64_std("m:\xFF@h.example:1")},
      {"not base64", "ss://%%%"},
      {"empty", "ss://"},
  };
  for (const auto& [label, link] : cases) {
    SCOPED_TRACE(label);
    EXPECT_FALSE(parse_shadowsocks_link(link, 0).has_value());
  }
}

}  // namespace
}  // namespace tovra::servers
