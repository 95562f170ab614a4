// Servers that are valid but written in words the pinned cores do not take
// (an empty REALITY fingerprint, an upper-case method, "obfs=none", a
// fingerprint the core does not know, a Host among XHTTP headers) still get
// a configuration the real core accepts, with the same meaning.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/coreconfig/messages.h"
#include "desktop/coreconfig/sing_box_config.h"
#include "desktop/coreconfig/utls_fingerprint.h"
#include "desktop/coreconfig/xray_config.h"
#include "tests/coreconfig/clash_api_secret.h"
#include "tests/coreconfig/core_check.h"
#include "tests/coreconfig/route_test_support.h"
#include "tests/coreconfig/sidecar_test_support.h"

namespace tovra::coreconfig {
namespace {

using json::Value;
using test::J;

// The record's address and port are fixed and need not agree with the raw text; the Shadowsocks
// case below has port 8388 in its raw part while the record says 443.
state::TovraServer from_raw(const std::string& protocol, const std::string& raw) {
  state::TovraServer s;
  s.id = "s1";
  s.name = "Test";
  s.protocol = protocol;
  s.address = "edge.example.com";
  s.port = 443;
  s.raw = J(raw);
  return s;
}

// A refused build is recorded as a failure and gives back a default value, so callers test
// is_object before they look inside.
Value sing_box_of(const state::TovraServer& s) {
  auto r = build_sing_box_config(s, s.raw.parse(), state::default_settings(), "/data/config", s.address, std::nullopt, test::kClashApiSecret);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : Value();
}

// The same contract as sing_box_of, for Xray. A test that expects a refusal has to call
// build_xray_config itself, as a refusal here already counts as a failure.
Value xray_of(const state::TovraServer& s) {
  auto r = build_xray_config(s, s.raw.parse(), 20808, test::kHopAuth, false);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : Value();
}

// Relies on the proxy outbound being first in the list, for both cores. The reference points into
// config, which must outlive it.
const Value& proxy_outbound(const Value& config) { return config.get("outbounds")->as_array().at(0); }

// REALITY takes its public key in URL-safe base64 without padding; 43 characters make the 32 bytes
// of an X25519 key.
constexpr const char* kRealityKey = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0";

TEST(ValidServers, SingBoxAcceptsWhatTheImportWrote) {
  // expected has three forms: a null pointer asks for the uTLS check of the REALITY cases, the
  // word "absent" says the member must be gone, and any other text is the JSON the member must
  // equal.
  struct Case {
    const char* what;
    const char* protocol;
    std::string raw;
    const char* member;    // of the proxy outbound, compared compactly
    const char* expected;  // "absent" when the member must be gone
  };
  // In each case the meaning is kept and only the wording changes: AES-128-GCM is lower-cased, an
  // obfs of "none" or of a single blank is dropped as a whole together with its password, and
  // chrome_120 falls back to chrome.
  const Case cases[] = {
      {"REALITY without a fingerprint", "vless",
       std::string(R"({"type":"vless","server":"edge.example.com","server_port":443,
          "uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","tls":{"enabled":true,"server_name":"www.example.com",
          "reality":{"enabled":true,"public_key":")") + kRealityKey + R"(","short_id":"01"}}})",
       "tls", nullptr},
      {"REALITY with an empty fingerprint", "vless",
       std::string(R"({"type":"vless","server":"edge.example.com","server_port":443,
          "uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","tls":{"enabled":true,"server_name":"www.example.com",
          "utls":{"enabled":true,"fingerprint":""},
          "reality":{"enabled":true,"public_key":")") + kRealityKey + R"(","short_id":"01"}}})",
       "tls", nullptr},
      {"an upper-case Shadowsocks method", "shadowsocks",
       R"({"type":"shadowsocks","server":"edge.example.com","server_port":8388,"method":"AES-128-GCM",
          "password":"pw"})",
       "method", R"("aes-128-gcm")"},
      {"Hysteria 2 obfs none", "hysteria2",
       R"({"type":"hysteria2","server":"edge.example.com","server_port":443,"password":"pw",
          "obfs":{"type":"none","password":""},"tls":{"enabled":true,"server_name":"edge.example.com"}})",
       "obfs", "absent"},
      {"Hysteria 2 empty obfs", "hysteria2",
       R"({"type":"hysteria2","server":"edge.example.com","server_port":443,"password":"pw",
          "obfs":{"type":" ","password":""},"tls":{"enabled":true,"server_name":"edge.example.com"}})",
       "obfs", "absent"},
      {"a fingerprint the core does not know", "trojan",
       R"({"type":"trojan","server":"edge.example.com","server_port":443,"password":"pw",
          "tls":{"enabled":true,"server_name":"edge.example.com","utls":{"enabled":true,"fingerprint":"chrome_120"}}})",
       "tls", R"({"enabled":true,"server_name":"edge.example.com","utls":{"enabled":true,"fingerprint":"chrome"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Value config = sing_box_of(from_raw(c.protocol, c.raw));
    // The failure has been recorded by sing_box_of; going on lets the remaining cases still run.
    if (!config.is_object()) continue;
    const Value& proxy = proxy_outbound(config);
    if (c.expected == nullptr) {
      // REALITY needs uTLS with the default fingerprint.
      const Value* utls = proxy.get("tls")->get("utls");
      // Stops before the null pointer would be used on the next line.
      ASSERT_NE(utls, nullptr);
      EXPECT_EQ(json::to_compact(*utls), R"({"enabled":true,"fingerprint":"chrome"})");
    } else {
      const Value* member = proxy.get(c.member);
      // A missing member is turned into the word "absent", so both sides are plain strings. That
      // word is not JSON and must not reach J, hence the test for it first; real JSON is parsed
      // and written again so that its spacing does not matter.
      EXPECT_EQ(member != nullptr ? json::to_compact(*member) : std::string("absent"),
                std::string(c.expected) == "absent" ? "absent" : json::to_compact(J(c.expected)));
    }
    if (!std::string_view(test::kSingBoxPath).empty()) {
      EXPECT_TRUE(test::sing_box_accepts(config));
    }
  }
}

TEST(ValidServers, XrayAcceptsXhttpHeadersAndUnknownFingerprints) {
  // Host stands in three places with three values, once with a small h, and each header list has
  // one ordinary header too. The fingerprint has a capital letter besides its unknown version
  // suffix.
  const state::TovraServer server = from_raw("vless", R"({"type":"vless","server":"edge.example.com",
      "server_port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811",
      "tls":{"enabled":true,"server_name":"edge.example.com","utls":{"enabled":true,"fingerprint":"Chrome_120"}},
      "transport":{"type":"xhttp","path":"/x","host":"cdn.example.com","mode":"packet-up",
        "headers":{"Host":"other.example.com","X-A":"1"},
        "extra":{"headers":{"host":"third.example.com","X-B":"2"}}}})");
  const Value config = xray_of(server);
  ASSERT_TRUE(config.is_object());
  const Value& stream = *proxy_outbound(config).get("streamSettings");
  // The transport's own host wins, and the Host headers are removed in either spelling. The list
  // inside extra takes the place of the outer one and is not merged with it: X-B stays, X-A is
  // gone.
  EXPECT_EQ(json::to_compact(*stream.get("xhttpSettings")),
            json::to_compact(J(R"({"path":"/x","host":"cdn.example.com","mode":"packet-up",
                                   "extra":{"headers":{"X-B":"2"}}})")));
  EXPECT_EQ(*stream.get("tlsSettings")->get_string("fingerprint"), "chrome");
  if (!std::string_view(test::kXrayPath).empty()) {
    EXPECT_TRUE(test::xray_accepts(config));
  }
  // The caller logs why the fingerprint changed.
  const std::vector<std::string> warnings = utls_fingerprint_warnings(server.raw.parse());
  // One changed fingerprint gives one warning, and it quotes the text as the server had it, not
  // the value put in its place.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("Chrome_120"), std::string::npos);
  // A known fingerprint and an empty one both pass without a warning.
  EXPECT_TRUE(utls_fingerprint_warnings(J(R"({"tls":{"utls":{"fingerprint":"firefox"}},"fingerprint":""})")).empty());
}

TEST(ValidServers, StreamOneWithSeparateDownloadIsRefusedInPlainWords) {
  // stream-one carries both directions in a single request, so a separate download server
  // contradicts it. Each of the two is fine without the other; the pair is what gets refused.
  const state::TovraServer server = from_raw("vless", R"({"type":"vless","server":"edge.example.com",
      "server_port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","tls":{"enabled":true},
      "transport":{"type":"xhttp","path":"/x","mode":"stream-one",
        "extra":{"downloadSettings":{"address":"dl.example.com","port":443,"network":"xhttp"}}}})");
  // Not through xray_of, which would record the expected refusal as a failure.
  auto r = build_xray_config(server, server.raw.parse(), 20808, test::kHopAuth, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, msg::kXhttpStreamOneWithDownload);
}

// The servers are on private addresses: Xray (since 26.7) refuses VLESS
// without TLS or encryption to any other.
TEST(ValidServers, ProviderVlessUsersWithoutEncryptionMeanNone) {
  // The empty object is only a start; the raw part is replaced below, once the provider's root has
  // been parsed.
  state::TovraServer server = from_raw("vless", "{}");
  // Three ways to write a VLESS user: nested under vnext, flat in settings with the protocol in
  // capitals, and nested with the key "Encryption" already there in another case.
  const Value root = J(R"({"outbounds": [
    {"tag": "vnext", "protocol": "vless", "settings": {"vnext": [{"address": "10.20.0.1", "port": 443,
      "users": [{"id": "b831381d-6324-4d53-ad4f-8cda48b30811"}]}]}},
    {"tag": "flat", "protocol": "VLESS", "settings": {"address": "10.20.0.2", "port": 443,
      "id": "b831381d-6324-4d53-ad4f-8cda48b30811"}},
    {"tag": "kept", "protocol": "vless", "settings": {"vnext": [{"address": "10.20.0.3", "port": 443,
      "users": [{"id": "b831381d-6324-4d53-ad4f-8cda48b30811", "Encryption": "none"}]}]}}]})");
  // The whole provider document travels in the record, with the tag of the outbound to use beside
  // it.
  server.raw = Value(json::Object{{"_xray_root", root}, {"_xray_selected_tag", "vnext"}});
  const Value config = xray_of(server);
  ASSERT_TRUE(config.is_object());
  const json::Array& outbounds = config.get("outbounds")->as_array();
  // Xray refuses a VLESS user that does not state its encryption, so "none" is written in. This
  // also has to reach the outbounds that are not selected, because the core reads the entire list.
  EXPECT_EQ(json::to_compact(*outbounds[0].get("settings")->get("vnext")->as_array()[0].get("users")),
            R"([{"encryption":"none","id":"b831381d-6324-4d53-ad4f-8cda48b30811"}])");
  // The flat form has no users list, so the member goes straight into settings; the capitals in
  // "VLESS" must not prevent that.
  EXPECT_EQ(*outbounds[1].get("settings")->get_string("encryption"), "none");
  // "Encryption" counts as stated, since Xray matches JSON keys without regard to case. The exact
  // lookup for the lower-case key finds nothing, which shows that no second one was added.
  EXPECT_EQ(outbounds[2].get("settings")->get("vnext")->as_array()[0].get("users")->as_array()[0].get("encryption"),
            nullptr);
  if (!std::string_view(test::kXrayPath).empty()) {
    EXPECT_TRUE(test::xray_accepts(config));
  }
}

}  // namespace
}  // namespace tovra::coreconfig
