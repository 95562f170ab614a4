/*
 * Checks the rules that decide whether a server may run under given settings, and the digest that
 * decides whether changed settings affect the running connection. Most tests are tables of small
 * edits, each applied to fresh default settings so that rows do not influence one another.
 * Refusals are compared by their exact text, and rows that break several rules at once pin the
 * order of the checks. The digest is compared with the SHA-256 of JSON written out in full; the
 * change tests then use it against either the saved settings or the text recorded for the running
 * connection.
 */
#include "desktop/state/store/connection_settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/reader.h"
#include "common/text/text.h"
#include "platform/platform.h"

namespace tovra::state {
namespace {

// "" means success.
std::string message_of(const Status& status) { return status ? std::string() : status.error().message; }

// Sets only the protocol and the raw profile; other fields keep their defaults. Bad JSON records a
// test failure and leaves raw at its default, since ASSERT_TRUE cannot be used in a function that
// returns a value.
TovraServer make_server(const std::string& protocol, const std::string& raw) {
  TovraServer s;
  s.protocol = protocol;
  auto v = json::parse(raw);
  EXPECT_TRUE(v) << raw;
  if (v) s.raw = *v;
  return s;
}

// This server and the next are both vless and differ only in transport: ws goes to sing-box, while
// kcp goes to Xray. The fragmentation rows depend on that split.
TovraServer sing_box_server() { return make_server("vless", R"({"type":"vless","transport":{"type":"ws"}})"); }
TovraServer xray_server() { return make_server("vless", R"({"type":"vless","transport":{"type":"kcp"}})"); }
TovraServer hysteria2_server() {
  return make_server("hysteria2", R"({"type":"hysteria2","_raw_link":"hy2://k@h:443","password":"k"})");
}
TovraServer awg_server() { return make_server("amneziawg", R"({"type":"amneziawg"})"); }

// Wraps the one part of the refusal that varies, so the tables need to hold only the named
// difference, such as "QUIC blocking".
std::string awg_refusal(const std::string& what) {
  return "AmneziaWG native engine does not implement " + what +
         "; switch that setting back to the global TUN baseline before connecting";
}

// Derives the path from the name: "game" becomes C:\Apps\game.exe. The source stays unset, which
// the settings JSON writes as null.
AppRule rule(const std::string& name, const std::string& mode) {
  return AppRule{name, "C:\\Apps\\" + name + ".exe", mode, std::nullopt};
}

using Change = std::function<void(TovraSettings&)>;

// A row holds a server builder, not a server, so the builders above can be named directly and a
// new server is made for the check.
struct EngineCase {
  const char* name;
  std::function<TovraServer()> server;
  Change change;
  std::string expected;
};

// Starts each row from default_settings() again; an edit left over from an earlier row could
// otherwise cause the refusal that a later row expects.
void run_engine_cases(const std::vector<EngineCase>& cases) {
  for (const EngineCase& c : cases) {
    SCOPED_TRACE(c.name);
    TovraSettings s = default_settings();
    c.change(s);
    EXPECT_EQ(message_of(validate_engine_settings(c.server(), s)), c.expected);
  }
}

// A callable that does nothing, used for unchanged defaults. An empty std::function would not do,
// because calling one throws.
const Change kNoChange = [](TovraSettings&) {};

// The checks a run makes of its server, each once and in their order; a
// start judges the whole settings record between the flags and the engine.
TEST(CheckServer, FlagsThenTheRecordForAStartThenTheEngine) {
  const std::string flagged = "Unsupported transport in this profile: quic";
  const std::string fragment =
      "TLS fragmentation is supported only by native sing-box; turn off TLS fragmentation for this server";
  const std::string ports = "listener ports must be between 1024 and 65535";
  // Breaks two rules together: port 80 is below 1024, and fragmentation is refused on Xray. On the
  // kcp server a run reports fragmentation, as it does not judge the port, while a start reports
  // the port first.
  const Change fragment_and_bad_port = [](TovraSettings& s) {
    s.tls_fragment_enabled = true;
    s.proxy_port = 80;
  };
  // Both expected texts sit side by side because the two checks differ only in the settings
  // record. With port 80 alone on sing-box, the run passes and the start is refused.
  const struct {
    const char* name;
    TovraServer server;
    Change change;
    std::string run;    // check_server_for_run
    std::string start;  // check_server_for_start
  } cases[] = {
      {"flags first", make_server("vless", R"({"type":"vless","_unsupported_transport":"quic"})"),
       fragment_and_bad_port, flagged, flagged},
      {"a start judges the record before the engine", xray_server(), fragment_and_bad_port, fragment, ports},
      {"a record the engine takes", sing_box_server(), [](TovraSettings& s) { s.proxy_port = 80; }, "", ports},
      {"nothing refused", xray_server(), kNoChange, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TovraSettings s = default_settings();
    c.change(s);
    // Both checks get the same server, parsed afresh, and the same settings, so a difference in
    // their answers comes from the checks themselves.
    const Result<CheckedServer> run = check_server_for_run(c.server, parse_server(c.server), s);
    const Result<CheckedServer> start = check_server_for_start(c.server, parse_server(c.server), s);
    EXPECT_EQ(run ? std::string() : run.error().message, c.run);
    EXPECT_EQ(start ? std::string() : start.error().message, c.start);
    // What passes is the server as read, its engine with it.
    if (run) {
      // Read only after success, since a refused result holds an error and no server.
      EXPECT_EQ(run->engine(), parse_server(c.server).engine);
      EXPECT_EQ(run->parsed().raw, parse_server(c.server).raw);
    }
  }
}

// Rows with several broken rules show which one answers: application routing comes before the LAN
// proxy checks, those come before FakeDNS, and both FakeDNS and fragmentation come before the
// AmneziaWG baseline.
TEST(ValidateEngineSettings, SharedChecksInOrder) {
  const std::string fake_tun = "FakeDNS requires TUN mode";
  const std::string fake_hijack = "FakeDNS requires DNS hijacking";
  const std::string fragment =
      "TLS fragmentation is supported only by native sing-box; turn off TLS fragmentation for this server";
  run_engine_cases({
      {"defaults on sing-box", sing_box_server, kNoChange, ""},
      {"defaults on Xray", xray_server, kNoChange, ""},
      {"defaults on Hysteria 2", hysteria2_server, kNoChange, ""},
      {"defaults on AmneziaWG", awg_server, kNoChange, ""},

      {"application routing first", awg_server,
       [](TovraSettings& s) {
         // The default rule list is empty, so nothing is assigned to VPN. FakeDNS in proxy mode
         // would be refused as well, and so would proxy mode on AmneziaWG; the routing text shows
         // that this check runs before them.
         s.apps_mode = "vpn_selected";
         s.fake_dns = true;
         s.connection_mode = "proxy";
       },
       "VPN-selected application routing requires at least one resolvable executable assigned to VPN; "
       "connection was kept unchanged"},
      {"LAN proxy checks before FakeDNS", sing_box_server,
       [](TovraSettings& s) {
         s.connection_mode = "proxy";
         // Copies the proxy port to force the clash. The expected text names 2080, so it does
         // depend on the default port.
         s.clash_api_port = s.proxy_port;
         s.fake_dns = true;
       },
       "local proxy port 2080 conflicts with the Clash API port; choose different ports"},

      {"FakeDNS in proxy mode", sing_box_server,
       [](TovraSettings& s) {
         s.fake_dns = true;
         s.connection_mode = "proxy";
       },
       fake_tun},
      {"FakeDNS in proxy mode on AmneziaWG", awg_server,
       [](TovraSettings& s) {
         // Proxy mode also breaks the AmneziaWG baseline, yet the FakeDNS text is expected, so the
         // shared check must run before the engine's own.
         s.fake_dns = true;
         s.connection_mode = "proxy";
       },
       fake_tun},
      {"FakeDNS with mode in capitals", sing_box_server,
       [](TovraSettings& s) {
         s.fake_dns = true;
         // The mode is compared exactly: "TUN" is not "tun", so FakeDNS is refused as if TUN mode
         // were off.
         s.connection_mode = "TUN";
       },
       fake_tun},
      {"FakeDNS without hijacking", xray_server,
       [](TovraSettings& s) {
         // The mode stays at its default, tun, so the missing hijack is the only reason left to
         // refuse FakeDNS.
         s.fake_dns = true;
         s.dns_hijack = false;
       },
       fake_hijack},
      {"FakeDNS without hijacking on AmneziaWG", awg_server,
       [](TovraSettings& s) {
         // Turning hijacking off is a baseline difference on AmneziaWG too; the shared FakeDNS
         // text still has to win.
         s.fake_dns = true;
         s.dns_hijack = false;
       },
       fake_hijack},
      {"FakeDNS on sing-box", sing_box_server, [](TovraSettings& s) { s.fake_dns = true; }, ""},
      {"FakeDNS on Xray", xray_server, [](TovraSettings& s) { s.fake_dns = true; }, ""},
      {"FakeDNS on AmneziaWG", awg_server, [](TovraSettings& s) { s.fake_dns = true; },
       "FakeDNS is not supported by the AmneziaWG engine"},

      {"fragmentation on sing-box", sing_box_server, [](TovraSettings& s) { s.tls_fragment_enabled = true; }, ""},
      {"fragmentation on Xray", xray_server, [](TovraSettings& s) { s.tls_fragment_enabled = true; }, fragment},
      {"fragmentation on Hysteria 2", hysteria2_server, [](TovraSettings& s) { s.tls_fragment_enabled = true; },
       fragment},
      {"fragmentation on AmneziaWG before its baseline", awg_server,
       [](TovraSettings& s) {
         // Ad blocking alone would give a baseline refusal. Adding it shows that fragmentation is
         // judged before the baseline.
         s.tls_fragment_enabled = true;
         s.block_ads = true;
       },
       fragment},
  });
}

TEST(ValidateEngineSettings, AmneziaWgNeedsTheGlobalTunBaseline) {
  // Several fields share one reason, so the text names a group and not the field. The first item
  // of each pair is both the trace label and the middle of the expected refusal.
  const std::vector<std::pair<const char*, Change>> differences = {
      {"Proxy mode; use TUN mode", [](TovraSettings& s) { s.connection_mode = "proxy"; }},
      {"non-global routing profiles", [](TovraSettings& s) { s.routing_profile = "balanced"; }},
      {"non-global routing profiles", [](TovraSettings& s) { s.routing_profile = "Global"; }},
      {"provider or custom routing rules", [](TovraSettings& s) { s.provider_route = true; }},
      {"provider or custom routing rules",
       [](TovraSettings& s) { s.premium_route_rules.push_back(json::Value(json::Object{})); }},
      {"per-application routing",
       [](TovraSettings& s) {
         // The rule is needed here: vpn_selected with no application assigned to VPN would be
         // stopped by the earlier routing check, with a different text.
         s.apps_mode = "vpn_selected";
         s.app_rules = {rule("browser", "proxy")};
       }},
      {"per-application routing", [](TovraSettings& s) { s.app_rules.push_back(rule("game", "direct")); }},
      {"ad-block routing", [](TovraSettings& s) { s.block_ads = true; }},
      {"QUIC blocking", [](TovraSettings& s) { s.block_quic = true; }},
      {"a custom xUDP/UDP-443 action", [](TovraSettings& s) { s.xudp_action = "reject"; }},
      {"custom route policy", [](TovraSettings& s) { s.bypass_lan = true; }},
      {"custom route policy", [](TovraSettings& s) { s.global_proxy = true; }},
      {"custom route policy", [](TovraSettings& s) { s.strict_route = false; }},
      {"custom DNS or IP-family policy", [](TovraSettings& s) { s.dns_primary = "9.9.9.9"; }},
      {"custom DNS or IP-family policy", [](TovraSettings& s) { s.dns_secondary = "9.9.9.9"; }},
      {"custom DNS or IP-family policy", [](TovraSettings& s) { s.remote_dns = "https://9.9.9.9/dns-query"; }},
      {"custom DNS or IP-family policy", [](TovraSettings& s) { s.local_dns = "https://9.9.9.9/dns-query"; }},
      {"custom DNS or IP-family policy", [](TovraSettings& s) { s.tun_dns = "1.1.1.1"; }},
      {"custom DNS or IP-family policy", [](TovraSettings& s) { s.dns_strategy = "prefer_ipv4"; }},
      {"custom DNS or IP-family policy", [](TovraSettings& s) { s.dns_hijack = false; }},
      {"custom DNS or IP-family policy", [](TovraSettings& s) { s.ip_family = "ipv4"; }},
      {"proxy transport modifiers", [](TovraSettings& s) { s.mux_enabled = true; }},
      {"proxy transport modifiers", [](TovraSettings& s) { s.noises_enabled = true; }},
      {"proxy transport modifiers", [](TovraSettings& s) { s.block_udp_in_socks = true; }},
      {"proxy transport modifiers", [](TovraSettings& s) { s.allow_lan = true; }},
  };
  // Collects the edits of all rows but proxy mode. Later rows overwrite earlier ones, so
  // routing_profile ends as "Global" and not "balanced"; either counts as non-global.
  TovraSettings every_difference = default_settings();
  for (const auto& [name, change] : differences) {
    SCOPED_TRACE(name);
    TovraSettings s = default_settings();
    change(s);
    EXPECT_EQ(message_of(validate_engine_settings(awg_server(), s)), awg_refusal(name));
    // The other engines carry all of these.
    EXPECT_EQ(message_of(validate_engine_settings(sing_box_server(), s)), "");
    EXPECT_EQ(message_of(validate_engine_settings(xray_server(), s)), "");
    // Proxy mode is left out because it is named before the other differences and would hide their
    // order. The string_view makes this a comparison of text and not of pointers.
    if (std::string_view(name) != "Proxy mode; use TUN mode") change(every_difference);
  }
  // The first difference in table order is named.
  EXPECT_EQ(message_of(validate_engine_settings(awg_server(), every_difference)),
            awg_refusal("non-global routing profiles"));

  TovraSettings two = default_settings();
  // Set in the opposite order to the one reported: QUIC first here, but ad blocking is named. The
  // order of the checks decides, not the order of the edits.
  two.block_quic = true;
  two.block_ads = true;
  EXPECT_EQ(message_of(validate_engine_settings(awg_server(), two)), awg_refusal("ad-block routing"));
  // Added to the same settings, proxy mode now displaces the ad-block refusal, which proves its
  // place ahead of the rest.
  two.connection_mode = "proxy";
  EXPECT_EQ(message_of(validate_engine_settings(awg_server(), two)), awg_refusal("Proxy mode; use TUN mode"));
}

// Provider routing needs both the flag and one of two exact profile names. "Provider" and "
// provider" fail with the flag on, so case and spaces count.
TEST(IsProviderRoutingActive, Table) {
  const struct {
    bool provider_route;
    const char* profile;
    bool expected;
  } cases[] = {
      {true, "provider", true},   {true, "provider_custom", true}, {false, "provider", false},
      {false, "provider_custom", false}, {true, "Provider", false}, {true, " provider", false},
      {true, "global", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    TovraSettings s = default_settings();
    s.provider_route = c.provider_route;
    s.routing_profile = c.profile;
    EXPECT_EQ(is_provider_routing_active(s), c.expected);
  }
}

// Gives the expected digest independently of the code under test: SHA-256 of the text's bytes, as
// lower-case hex.
std::string digest_of(std::string_view compact) { return text::hex_lower(platform::sha256(compact)); }

TEST(ConnectionSettingsJson, DefaultRecordDigest) {
  // The adjacent raw strings join into one line of JSON with sorted keys and no spaces. A changed
  // default, a renamed key, or a key added or moved alters the digest, so this text must be
  // updated along with it.
  const std::string expected =
      R"({"allow_lan":false,"app_rules":[],"apps_mode":"bypass_selected","block_ads":false,)"
      R"("block_quic":false,"bypass_lan":false,"clash_api_enabled":true,"clash_api_port":9097,)"
      R"("connection_mode":"tun","dns_hijack":true,"dns_primary":"1.1.1.1","dns_secondary":"8.8.8.8",)"
      R"("dns_strategy":"ipv4_only","fake_dns":false,"global_proxy":false,"health_check_enabled":true,)"
      R"("health_check_url":"https://api.ipify.org/?format=json","local_dns":"https://8.8.8.8/dns-query",)"
      R"("log_level":"info","mux_concurrency":8,"mux_enabled":false,"premium_route_rules":[],)"
      R"("provider_route":false,"proxy_port":2080,"remote_dns":"https://1.1.1.1/dns-query",)"
      R"("routing_profile":"global","sniffing":true,"socks_auth_required":false,"socks_password":"",)"
      R"("socks_username":"","strict_route":true,"tls_fragment_enabled":false,"tun_dns":"1.1.1.1,8.8.8.8",)"
      R"("tun_mtu":9000,"xudp_action":"proxy"})";
  const std::string digest = connection_settings_json(default_settings());
  EXPECT_EQ(digest, digest_of(expected));
  // SHA-256 yields 32 bytes, and two hex digits for each make 64 characters.
  EXPECT_EQ(digest.size(), 64u);
}

// Nested value forms: rules as sorted objects with a null source, a negative
// mux concurrency, sorted keys inside premium rules, escaped and untrimmed texts.
TEST(ConnectionSettingsJson, NestedValueForms) {
  TovraSettings s = default_settings();
  // The initializers follow the field order name, path, mode, source, while the expected JSON
  // sorts the keys as mode, name, path, source. One rule has no source and the other has one, so
  // both forms are covered.
  s.app_rules = {AppRule{"Game", "C:\\Games\\g.exe", "direct", std::nullopt},
                 AppRule{"Br", "C:\\b.exe", "proxy", "picker"}};
  s.mux_concurrency = -3;
  // Written with outbound before domain on purpose; the expected text has domain first, so keys
  // inside a premium rule must be sorted as well.
  auto rule_value = json::parse(R"({"outbound":"direct","domain":["a"]})");
  // Stops the test here on a parse failure, because the next line dereferences the value.
  ASSERT_TRUE(rule_value);
  s.premium_route_rules = {*rule_value};
  // The quote has to appear escaped in the JSON, and the spaces around the user name below have to
  // survive.
  s.socks_password = "p\"w";
  s.socks_username = " u ";
  // In these raw strings a double backslash is JSON's escape for one backslash, so C:\\Games
  // stands for the single-backslash path set above.
  const std::string expected =
      R"({"allow_lan":false,"app_rules":[{"mode":"direct","name":"Game","path":"C:\\Games\\g.exe","source":null},)"
      R"({"mode":"proxy","name":"Br","path":"C:\\b.exe","source":"picker"}],"apps_mode":"bypass_selected",)"
      R"("block_ads":false,"block_quic":false,"bypass_lan":false,"clash_api_enabled":true,"clash_api_port":9097,)"
      R"("connection_mode":"tun","dns_hijack":true,"dns_primary":"1.1.1.1","dns_secondary":"8.8.8.8",)"
      R"("dns_strategy":"ipv4_only","fake_dns":false,"global_proxy":false,"health_check_enabled":true,)"
      R"("health_check_url":"https://api.ipify.org/?format=json","local_dns":"https://8.8.8.8/dns-query",)"
      R"("log_level":"info","mux_concurrency":-3,"mux_enabled":false,)"
      R"("premium_route_rules":[{"domain":["a"],"outbound":"direct"}],)"
      R"("provider_route":false,"proxy_port":2080,"remote_dns":"https://1.1.1.1/dns-query",)"
      R"("routing_profile":"global","sniffing":true,"socks_auth_required":false,"socks_password":"p\"w",)"
      R"("socks_username":" u ","strict_route":true,"tls_fragment_enabled":false,"tun_dns":"1.1.1.1,8.8.8.8",)"
      R"("tun_mtu":9000,"xudp_action":"proxy"})";
  EXPECT_EQ(connection_settings_json(s), digest_of(expected));
}

// Each member must come from its own field: defaults share values (two empty
// texts, two empty lists), which the digest alone would not tell apart.
TEST(ConnectionSettingsChanged, MembersRestartOthersDoNot) {
  // Labels follow the JSON keys. Each edit must really differ from the default, or the row would
  // fail for the wrong reason: mux_concurrency goes from 8 to -8, and a single trailing space is
  // enough for dns_primary.
  const std::vector<std::pair<const char*, Change>> members = {
      {"allow_lan", [](TovraSettings& s) { s.allow_lan = true; }},
      {"app_rules", [](TovraSettings& s) { s.app_rules = {rule("a", "proxy")}; }},
      {"apps_mode", [](TovraSettings& s) { s.apps_mode = "vpn_selected"; }},
      {"block_ads", [](TovraSettings& s) { s.block_ads = true; }},
      {"block_quic", [](TovraSettings& s) { s.block_quic = true; }},
      {"bypass_lan", [](TovraSettings& s) { s.bypass_lan = true; }},
      {"clash_api_enabled", [](TovraSettings& s) { s.clash_api_enabled = false; }},
      {"clash_api_port", [](TovraSettings& s) { s.clash_api_port = 9098; }},
      {"connection_mode", [](TovraSettings& s) { s.connection_mode = "proxy"; }},
      {"dns_hijack", [](TovraSettings& s) { s.dns_hijack = false; }},
      {"dns_primary", [](TovraSettings& s) { s.dns_primary = "9.9.9.9"; }},
      {"dns_primary untrimmed", [](TovraSettings& s) { s.dns_primary = "1.1.1.1 "; }},
      {"dns_secondary", [](TovraSettings& s) { s.dns_secondary = "9.9.9.9"; }},
      {"dns_strategy", [](TovraSettings& s) { s.dns_strategy = "prefer_ipv6"; }},
      {"fake_dns", [](TovraSettings& s) { s.fake_dns = true; }},
      {"global_proxy", [](TovraSettings& s) { s.global_proxy = true; }},
      {"health_check_enabled", [](TovraSettings& s) { s.health_check_enabled = false; }},
      {"health_check_url", [](TovraSettings& s) { s.health_check_url = "https://example.com/"; }},
      {"local_dns", [](TovraSettings& s) { s.local_dns = "https://9.9.9.9/dns-query"; }},
      {"log_level", [](TovraSettings& s) { s.log_level = "debug"; }},
      {"mux_concurrency", [](TovraSettings& s) { s.mux_concurrency = -8; }},
      {"mux_enabled", [](TovraSettings& s) { s.mux_enabled = true; }},
      {"premium_route_rules", [](TovraSettings& s) { s.premium_route_rules = {json::Value(nullptr)}; }},
      {"provider_route", [](TovraSettings& s) { s.provider_route = true; }},
      {"proxy_port", [](TovraSettings& s) { s.proxy_port = 2081; }},
      {"remote_dns", [](TovraSettings& s) { s.remote_dns = "https://9.9.9.9/dns-query"; }},
      {"routing_profile", [](TovraSettings& s) { s.routing_profile = "provider"; }},
      {"sniffing", [](TovraSettings& s) { s.sniffing = false; }},
      {"socks_auth_required", [](TovraSettings& s) { s.socks_auth_required = true; }},
      {"socks_password", [](TovraSettings& s) { s.socks_password = "secret"; }},
      {"socks_username", [](TovraSettings& s) { s.socks_username = "user"; }},
      {"strict_route", [](TovraSettings& s) { s.strict_route = false; }},
      {"tls_fragment_enabled", [](TovraSettings& s) { s.tls_fragment_enabled = true; }},
      {"tun_dns", [](TovraSettings& s) { s.tun_dns = "1.1.1.1"; }},
      {"tun_mtu", [](TovraSettings& s) { s.tun_mtu = 1500; }},
      {"xudp_action", [](TovraSettings& s) { s.xudp_action = "reject"; }},
  };
  // Fields that the settings JSON leaves out, so editing them is not reported as a connection
  // change. This holds even for ip_family, noises_enabled and block_udp_in_socks, which the
  // AmneziaWG check does refuse; being judged at connect does not make a field part of the digest.
  const std::vector<std::pair<const char*, Change>> others = {
      {"theme", [](TovraSettings& s) { s.theme = "dark"; }},
      {"language", [](TovraSettings& s) { s.language = "en"; }},
      {"ping_method", [](TovraSettings& s) { s.ping_method = "tcp"; }},
      {"view_mode", [](TovraSettings& s) { s.view_mode = "full"; }},
      {"selected_server_id", [](TovraSettings& s) { s.selected_server_id = "s1"; }},
      {"ip_family", [](TovraSettings& s) { s.ip_family = "ipv6"; }},
      {"kill_switch", [](TovraSettings& s) { s.kill_switch = true; }},
      {"noises_enabled", [](TovraSettings& s) { s.noises_enabled = true; }},
      {"block_udp_in_socks", [](TovraSettings& s) { s.block_udp_in_socks = true; }},
      {"fragment_length", [](TovraSettings& s) { s.fragment_length = "1-2"; }},
      {"subscription_url", [](TovraSettings& s) { s.subscription_url = "https://example.com/sub"; }},
  };
  // With no recorded text of a running connection, the edited settings are compared with
  // data.settings. It is const and shared by both loops, so no row can disturb the reference.
  const AppStateData data;  // default settings, nothing running
  for (const auto& [name, change] : members) {
    SCOPED_TRACE(name);
    TovraSettings s = default_settings();
    change(s);
    EXPECT_TRUE(connection_settings_changed(data, s));
  }
  for (const auto& [name, change] : others) {
    SCOPED_TRACE(name);
    TovraSettings s = default_settings();
    change(s);
    EXPECT_FALSE(connection_settings_changed(data, s));
  }
}

TEST(ConnectionSettingsChanged, RuleOrderCounts) {
  AppStateData data;
  data.settings.app_rules = {rule("a", "proxy"), rule("b", "direct")};
  // An equal copy must count as unchanged first; otherwise the swapped case below would prove
  // nothing about order.
  TovraSettings same = data.settings;
  EXPECT_FALSE(connection_settings_changed(data, same));
  TovraSettings swapped = data.settings;
  // Same two rules, other order. The list is written as a JSON array in its own order, so the
  // digest differs and the change is reported.
  std::swap(swapped.app_rules[0], swapped.app_rules[1]);
  EXPECT_TRUE(connection_settings_changed(data, swapped));
}

// A recorded text of the running connection is the reference, not the
// settings saved since.
TEST(ConnectionSettingsChanged, RunningTextIsTheReference) {
  // Differs from the saved settings in log_level alone, which is enough to show which of the two
  // records is used as the reference.
  TovraSettings started = default_settings();
  started.log_level = "debug";
  AppStateData data;
  // Records the digest of the started settings, while data.settings keeps the defaults. Data's own
  // saved settings therefore count as changed, and the started ones do not.
  data.running_connection_settings = connection_settings_json(started);
  EXPECT_TRUE(connection_settings_changed(data, data.settings));
  EXPECT_FALSE(connection_settings_changed(data, started));

  data.running_connection_settings = "";
  EXPECT_TRUE(connection_settings_changed(data, data.settings));
}

}  // namespace
}  // namespace tovra::state
