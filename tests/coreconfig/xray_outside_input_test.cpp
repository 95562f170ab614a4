// A provider's Xray document or a share link must not make Xray act on this
// machine's network: no kernel WireGuard interface (with the sysctls Xray
// sets for it), no ECH list fetched from a DNS server of the provider's
// choosing, no socket mark or raw socket option.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "desktop/coreconfig/messages.h"
#include "desktop/servers/messages.h"
#include "desktop/coreconfig/outbound_sanitize.h"
#include "desktop/coreconfig/xray_config.h"
#include "desktop/servers/config_import.h"
#include "tests/coreconfig/core_check.h"
#include "tests/coreconfig/route_test_support.h"
#include "tests/coreconfig/sidecar_test_support.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"

namespace tovra::coreconfig {
namespace {

using json::Value;
using test::J;

constexpr std::string_view kVless = R"({"tag": "node-a", "protocol": "vless", "settings": {"vnext": [
    {"address": "a.example.com", "port": 443,
     "users": [{"id": "b831381d-6324-4d53-ad4f-8cda48b30811", "encryption": "none"}]}]}%STREAM%})";

std::string vless(std::string_view tag, std::string_view stream = "") {
  std::string s(kVless);
  s.replace(s.find("node-a"), 6, tag);
  s.replace(s.find("%STREAM%"), 8, stream);
  return s;
}

std::string wireguard(std::string_view tag, std::string_view settings_extra = "", std::string_view head = "") {
  return std::string(R"({"tag": ")") + std::string(tag) + R"(", )" + std::string(head) +
         R"("protocol": "wireguard", "settings": {)" + std::string(settings_extra) +
         R"("secretKey": "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=", "address": ["192.168.1.1/32"],
           "peers": [{"publicKey": "KCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4/QEFCQ0RFRkc=",
                      "endpoint": "wg.example.com:51820"}]}})";
}

state::TovraServer provider(const std::string& outbounds, const std::string& selected) {
  state::TovraServer s;
  s.id = "p";
  s.protocol = "vless";
  s.address = "a.example.com";
  s.port = 443;
  s.raw = Value(json::Object{{"_xray_root", J(R"({"outbounds": [)" + outbounds + "]}")},
                             {"_xray_selected_tag", selected}});
  return s;
}

Result<Value> build(const state::TovraServer& s) {
  return build_xray_config(s, state::server_raw_tree(s), 20808, test::kHopAuth, false);
}

const Value* outbound(const Value& config, std::string_view tag) {
  for (const Value& o : config.get("outbounds")->as_array()) {
    if (const std::string* t = o.get_string("tag"); t != nullptr && *t == tag) return &o;
  }
  return nullptr;
}

// The members of `object` that Xray's decoder reads as `folded`.
std::vector<const Value*> folded_members(const Value& object, std::string_view folded) {
  std::vector<const Value*> out;
  for (const json::Member& m : object.as_object()) {
    if (go_fold(m.key) == folded) out.push_back(&m.value);
  }
  return out;
}

TEST(XrayOutsideInput, EveryProviderWireGuardOutboundStaysInUserSpace) {
  const state::TovraServer s = provider(
      vless("node-a") + "," + wireguard("wg-plain") + "," + wireguard("wg-off", R"("noKernelTun": false, )") + "," +
          wireguard("wg-spelt", R"("NOKERNELTUN": false, "noKernelTun": true, "NoKernelTun": false, )") + "," +
          // Xray reads the later "Protocol": this is a WireGuard outbound.
          wireguard("wg-hidden", "", R"("protocol": "freedom", )"),
      "wg-off");
  auto config = build(s);
  ASSERT_TRUE(config.has_value()) << config.error().message;
  for (std::string_view tag : {"wg-plain", "wg-off", "wg-spelt", "wg-hidden"}) {
    SCOPED_TRACE(tag);
    const Value* o = outbound(*config, tag);
    ASSERT_NE(o, nullptr);
    const std::vector<const Value*> settings = folded_members(*o, "settings");
    ASSERT_EQ(settings.size(), 1u);
    const std::vector<const Value*> flags = folded_members(*settings[0], "nokerneltun");
    ASSERT_EQ(flags.size(), 1u);
    ASSERT_EQ(*flags[0], Value(true));
    EXPECT_NE(settings[0]->get("secretKey"), nullptr);
  }
  EXPECT_EQ(outbound(*config, "node-a")->get("settings")->get("noKernelTun"), nullptr);

  // Xray's own check, in a network namespace of its own whose sysctls are
  // set first: a kernel interface would have Xray write both to 0.
  TOVRA_SKIP_WITHOUT_XRAY();
  if (std::system("unshare -n true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no network namespace can be made";
  test::TempDir dir;
  test::write_all(dir / "xray.json", json::to_indented(*config));
  const std::string rp = "/proc/sys/net/ipv4/conf/all/rp_filter", v6 = "/proc/sys/net/ipv6/conf/all/disable_ipv6";
  const std::string script = "echo 1 >" + rp + " && echo 1 >" + v6 + " && " + test::shell_quote(test::kXrayPath) +
                             " run -test -c " + test::shell_quote((dir / "xray.json").string()) +
                             " >/dev/null 2>&1; echo $?; cat " + rp + " " + v6;
  const test::CommandOutcome r = test::run_shell("unshare -n sh -c " + test::shell_quote(script), dir);
  EXPECT_EQ(r.output, "0\n1\n1\n") << "exit status, rp_filter, disable_ipv6";
}

TEST(XrayOutsideInput, AnEchListFromADnsServerIsRefusedOrLeftOut) {
  constexpr std::string_view kBase64 = "AAj+DQAEAQIDBA==";
  const auto tls = [](std::string_view key, std::string_view ech) {
    return std::string(R"(, "streamSettings": {"security": "tls", "tlsSettings": {"serverName": "a.example.com", ")") +
           std::string(key) + R"(": ")" + std::string(ech) + R"("}})";
  };
  const std::string outbounds =
      vless("dns-udp", tls("echConfigList", "probe.provider.test+udp://10.77.0.20:53")) + "," +
      vless("dns-h2c", tls("ECHConfigList", "probe.provider.test+h2c://10.77.0.20:8080/admin/reboot")) + "," +
      vless("dns-plain", tls("echConfigList", "https://127.0.0.1/dns-query")) + "," +
      vless("listed", tls("echConfigList", kBase64)) + "," +
      vless("chained", R"(, "proxySettings": {"tag": "dns-udp"})");
  for (std::string_view selected : {"dns-udp", "dns-h2c", "dns-plain", "chained"}) {
    SCOPED_TRACE(selected);
    auto refused = build(provider(outbounds, std::string(selected)));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, msg::kXrayEchConfigListNotBase64);
  }
  auto config = build(provider(outbounds, "listed"));
  ASSERT_TRUE(config.has_value()) << config.error().message;
  for (std::string_view gone : {"dns-udp", "dns-h2c", "dns-plain"}) EXPECT_EQ(outbound(*config, gone), nullptr) << gone;
  EXPECT_EQ(*outbound(*config, "listed")->get("streamSettings")->get("tlsSettings")->get_string("echConfigList"), kBase64);
  if (!std::string_view(test::kXrayPath).empty()) {
    EXPECT_TRUE(test::xray_accepts(*config));
  }
}

TEST(XrayOutsideInput, ALinkWithAnEchDnsServerIsRefusedAtImportAndBuild) {
  const std::string base = "vless://b831381d-6324-4d53-ad4f-8cda48b30811@a.example.com:443?security=tls&sni=a.example.com";
  for (std::string_view ech : {"probe.provider.test%2Budp%3A%2F%2F10.77.0.20%3A53",
                               "probe.provider.test%2Bh2c%3A%2F%2F10.77.0.20%3A8080%2Fadmin%2Freboot", "not-base64"}) {
    SCOPED_TRACE(ech);
    const std::string link = base + "&ech=" + std::string(ech) + "#ECH";
    auto report = servers::import_config_report(link);
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(report->servers.empty());
    ASSERT_EQ(report->skipped.first_refused.size(), 1u);
    EXPECT_EQ(report->skipped.first_refused[0].reason, servers::msg::kEchConfigListNotBase64);
    // A server stored before the import refused it still does not run.
    const state::TovraServer stored = test::server_from_link(base + "&ech=" + std::string(ech));
    auto built = build(stored);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().message, msg::kXrayEchConfigListNotBase64);
  }
  const state::TovraServer listed = test::server_from_link(base + "&ech=AAj%2BDQAEAQIDBA%3D%3D#ECH");
  auto config = build(listed);
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(*outbound(*config, "proxy")->get("streamSettings")->get("tlsSettings")->get_string("echConfigList"),
            "AAj+DQAEAQIDBA==");
  if (!std::string_view(test::kXrayPath).empty()) {
    EXPECT_TRUE(test::xray_accepts(*config));
  }
}

TEST(XrayOutsideInput, AProviderSocketOptionMarksNothingAndSetsNoRawOption) {
  const state::TovraServer s = provider(
      vless("node-a", R"(, "streamSettings": {"network": "raw", "sockopt": {"mark": 255, "Mark": 1,
          "customSockopt": [{"system": "linux", "level": "1", "opt": "25", "value": "eth0", "type": "str"}],
          "tcpFastOpen": true}})"),
      "node-a");
  auto config = build(s);
  ASSERT_TRUE(config.has_value()) << config.error().message;
  const Value& sockopt = *outbound(*config, "node-a")->get("streamSettings")->get("sockopt");
  EXPECT_TRUE(folded_members(sockopt, "mark").empty());
  EXPECT_TRUE(folded_members(sockopt, "customsockopt").empty());
  EXPECT_NE(sockopt.get("tcpFastOpen"), nullptr);
  if (!std::string_view(test::kXrayPath).empty()) {
    EXPECT_TRUE(test::xray_accepts(*config));
  }
}

}  // namespace
}  // namespace tovra::coreconfig
