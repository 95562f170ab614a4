#include "desktop/coreconfig/wireguard_endpoint.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json/reader.h"
#include "desktop/coreconfig/final_rewrite.h"
#include "desktop/coreconfig/messages.h"
#include "tests/coreconfig/core_check.h"

namespace tovra::coreconfig {
namespace {

using json::Value;

// Base64 of 32 bytes (keys) and of 31 bytes (too short).
constexpr const char* kKeyA = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
constexpr const char* kKeyB = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
constexpr const char* kKeyC = "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=";
constexpr const char* kShortKey = "BAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBA==";

// KEY_A, KEY_B, KEY_C and KEY_S stand for the keys above.
Value doc_of(std::string text) {
  for (const auto& [mark, key] : {std::pair{"KEY_A", kKeyA}, std::pair{"KEY_B", kKeyB}, std::pair{"KEY_C", kKeyC},
                                  std::pair{"KEY_S", kShortKey}}) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.replace(at, 5, key);
  }
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

constexpr const char* kSingle = R"({"type": "wireguard", "tag": "wg", "address": ["10.0.0.2/32"],
    "private_key": "KEY_A", "server": "wg.example.com", "server_port": 51820, "peer_public_key": "KEY_B")";

Value single(const std::string& extra = "") { return doc_of(std::string(kSingle) + extra + "}"); }

TEST(WireGuardEndpoint, SinglePeerForm) {
  const auto endpoint = build_wireguard_endpoint(single(R"(, "pre_shared_key": "KEY_C", "reserved": [1, 2, 3],
      "persistent_keepalive_interval": 25, "mtu": 1280, "system_interface": true, "interface_name": "wg0",
      "_raw_link": "wireguard://x")"));
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error().message;
  // The keep-alive is not taken from the one-peer form; marker keys stay
  // behind (the final pass would remove them anyway).
  EXPECT_EQ(*endpoint, doc_of(R"({"type": "wireguard", "tag": "wg", "system": true, "name": "wg0", "mtu": 1280,
      "address": ["10.0.0.2/32"], "private_key": "KEY_A",
      "peers": [{"address": "wg.example.com", "port": 51820, "public_key": "KEY_B",
                 "allowed_ips": ["0.0.0.0/0", "::/0"], "pre_shared_key": "KEY_C", "reserved": [1, 2, 3]}]})"));
}

TEST(WireGuardEndpoint, PeerListForm) {
  const auto endpoint = build_wireguard_endpoint(doc_of(R"({"type": "wireguard", "local_address": ["10.0.0.2/32",
      "fd00::2/128"], "private_key": "KEY_A", "system": false, "name": "tun-wg", "mtu": 1420,
      "server": "ignored.example", "peer_public_key": "KEY_C",
      "peers": [{"address": "1.2.3.4", "port": 51820, "public_key": "KEY_B", "allowed_ips": ["10.0.0.0/8"],
                 "persistent_keepalive_interval": 15, "reserved": "AAAA", "pre_shared_key": ""},
                {"server": "[2001:db8::1]", "server_port": 443, "public_key": "KEY_C", "pre_shared_key": "KEY_A"}]})"));
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error().message;
  EXPECT_EQ(*endpoint, doc_of(R"({"type": "wireguard", "tag": "proxy", "system": false, "name": "tun-wg",
      "mtu": 1420, "address": ["10.0.0.2/32", "fd00::2/128"], "private_key": "KEY_A",
      "peers": [{"address": "1.2.3.4", "port": 51820, "public_key": "KEY_B", "allowed_ips": ["10.0.0.0/8"],
                 "persistent_keepalive_interval": 15, "reserved": "AAAA"},
                {"address": "[2001:db8::1]", "port": 443, "public_key": "KEY_C",
                 "allowed_ips": ["0.0.0.0/0", "::/0"], "pre_shared_key": "KEY_A"}]})"));
}

TEST(WireGuardEndpoint, OptionalFields) {
  struct Case {
    const char* extra;
    const char* key;
    const char* expected;  // compact JSON of the key's value, "" for absent
  } cases[] = {
      {R"(, "mtu": 1280)", "mtu", "1280"},
      {R"(, "mtu": 100)", "mtu", "576"},
      {R"(, "mtu": 20000)", "mtu", "9000"},
      {R"(, "mtu": -1)", "mtu", ""},
      {R"(, "mtu": 1420.5)", "mtu", ""},
      {R"(, "mtu": "1420")", "mtu", ""},
      {"", "system", "false"},
      {R"(, "system_interface": true)", "system", "true"},
      {R"(, "system": "true")", "system", "false"},
      {R"(, "system": false, "system_interface": true)", "system", "false"},
      {R"(, "interface_name": "wg1")", "name", R"("wg1")"},
      {R"(, "name": "", "interface_name": "wg1")", "name", ""},
      {R"(, "name": 5)", "name", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    const auto endpoint = build_wireguard_endpoint(single(c.extra));
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error().message;
    const Value* v = endpoint->get(c.key);
    EXPECT_EQ(v ? json::to_compact(*v) : std::string(), c.expected);
  }
  for (const Value& tag : {Value(), Value(7)}) {
    Value input = single();
    input.as_object().erase("tag");
    if (!tag.is_null()) input.as_object().set("tag", tag);
    EXPECT_EQ(*build_wireguard_endpoint(input)->get_string("tag"), "proxy");
  }
}

TEST(WireGuardEndpoint, RefusedInputs) {
  const std::string peer = R"({"address": "1.2.3.4", "port": 51820, "public_key": "KEY_B")";
  const std::string head = R"({"address": ["10.0.0.2/32"], "private_key": "KEY_A", "peers": [)";
  struct Case {
    std::string input;
    std::string_view error;
  } cases[] = {
      {R"("wireguard")", msg::kWireGuardConfigInvalid},
      {R"([1])", msg::kWireGuardConfigInvalid},
      {R"({"private_key": "KEY_A", "server": "h", "server_port": 1, "peer_public_key": "KEY_B"})",
       msg::kWireGuardAddressMissing},
      {R"({"address": [], "private_key": "KEY_A"})", msg::kWireGuardAddressMissing},
      // A present "address" that is not a list hides a valid "local_address".
      {R"({"address": "10.0.0.2/32", "local_address": ["10.0.0.2/32"], "private_key": "KEY_A"})",
       msg::kWireGuardAddressMissing},
      {R"({"address": ["10.0.0.2/32"]})", msg::kWireGuardPrivateKeyInvalid},
      {R"({"address": ["10.0.0.2/32"], "private_key": "KEY_S"})", msg::kWireGuardPrivateKeyInvalid},
      {R"({"address": ["10.0.0.2/32"], "private_key": 5})", msg::kWireGuardPrivateKeyInvalid},
      {head + "]}", msg::kWireGuardNoPeers},
      {head + R"("peer"]})", msg::kWireGuardPeerIncomplete},
      {head + R"({"address": "1.2.3.4", "port": 0, "public_key": "KEY_B"}]})", msg::kWireGuardPeerIncomplete},
      {head + R"({"address": "1.2.3.4", "port": 65536, "public_key": "KEY_B"}]})", msg::kWireGuardPeerIncomplete},
      {head + R"({"address": "1.2.3.4", "port": "51820", "public_key": "KEY_B"}]})", msg::kWireGuardPeerIncomplete},
      {head + R"({"address": "", "port": 51820, "public_key": "KEY_B"}]})", msg::kWireGuardPeerIncomplete},
      // "address" present hides "server".
      {head + R"({"address": 1, "server": "h", "port": 51820, "public_key": "KEY_B"}]})",
       msg::kWireGuardPeerIncomplete},
      {head + R"({"address": "1.2.3.4", "port": 51820}]})", msg::kWireGuardPeerIncomplete},
      {head + peer + R"(, "allowed_ips": []}]})", msg::kWireGuardPeerIncomplete},
      {head + peer + R"(, "allowed_ips": "0.0.0.0/0"}]})", msg::kWireGuardPeerIncomplete},
      {head + peer + R"(, "pre_shared_key": "KEY_S"}]})", msg::kWireGuardPreSharedKeyInvalid},
      // The first bad peer ends the build, even after a good one.
      {head + peer + "}, " + peer + R"(, "public_key": "x"}]})", msg::kWireGuardPeerIncomplete},
      {R"({"address": ["10.0.0.2/32"], "private_key": "KEY_A", "server": "h", "server_port": 51820})",
       msg::kWireGuardPeerIncomplete},
      {std::string(kSingle) + R"(, "server_port": 0})", msg::kWireGuardPeerIncomplete},
      {std::string(kSingle) + R"(, "peers": {"a": 1}, "server": ""})", msg::kWireGuardPeerIncomplete},
      // The one-peer form is held to the list form's allowed_ips rule.
      {std::string(kSingle) + R"(, "allowed_ips": []})", msg::kWireGuardPeerIncomplete},
      {std::string(kSingle) + R"(, "allowed_ips": "0.0.0.0/0"})", msg::kWireGuardPeerIncomplete},
      {std::string(kSingle) + R"(, "pre_shared_key": "KEY_S"})", msg::kWireGuardPreSharedKeyInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const auto endpoint = build_wireguard_endpoint(doc_of(c.input));
    ASSERT_FALSE(endpoint.has_value());
    EXPECT_EQ(endpoint.error().message, c.error);
  }
}

TEST(WireGuardEndpoint, SinglePeerAllowedIpsListIsCopied) {
  const auto endpoint = build_wireguard_endpoint(single(R"(, "allowed_ips": ["10.0.0.0/8", 7])"));
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_EQ(json::to_compact(*endpoint->get("peers")->as_array()[0].get("allowed_ips")), R"(["10.0.0.0/8",7])");
}

// The pinned sing-box is built without WireGuard: it decodes an endpoint's
// options strictly (an unknown or mistyped key fails there) and only then
// refuses to start WireGuard. Passing the decoding is what can be checked.
TEST(WireGuardEndpoint, EndpointsDecodeInTheCore) {
  TOVRA_SKIP_WITHOUT_SING_BOX();
  auto endpoint_doc = [](Value endpoint) {
    Value doc = doc_of(R"({"dns": {"servers": [{"type": "udp", "tag": "dns-bootstrap", "server": "8.8.8.8"}]},
        "outbounds": [{"type": "direct", "tag": "direct"}],
        "route": {"default_domain_resolver": "dns-bootstrap"}})");
    doc.as_object().find("route")->as_object().set("final", Value(*endpoint.get_string("tag")));
    endpoint.as_object().set("domain_resolver", Value("dns-bootstrap"));
    doc.as_object().set("endpoints", Value(json::Array{std::move(endpoint)}));
    EXPECT_TRUE(finish_sing_box_config(doc, {}).has_value());
    return doc;
  };
  auto decodes = [](const Value& doc) -> testing::AssertionResult {
    testing::AssertionResult r = test::sing_box_accepts(doc);
    if (r) return r;
    const std::string out = r.message();
    if (out.find("WireGuard is not included in this build") != std::string::npos &&
        out.find("decode config") == std::string::npos) {
      return testing::AssertionSuccess();
    }
    return r;
  };
  const auto single_form = build_wireguard_endpoint(single(R"(, "pre_shared_key": "KEY_C", "reserved": [1, 2, 3],
      "mtu": 1280, "interface_name": "wg0")"));
  ASSERT_TRUE(single_form.has_value());
  EXPECT_TRUE(decodes(endpoint_doc(*single_form)));
  const auto list_form = build_wireguard_endpoint(doc_of(R"({"address": ["10.0.0.2/32"], "private_key": "KEY_A",
      "tag": "proxy", "peers": [{"address": "1.2.3.4", "port": 51820, "public_key": "KEY_B",
      "persistent_keepalive_interval": 25, "allowed_ips": ["0.0.0.0/0"]}]})"));
  ASSERT_TRUE(list_form.has_value());
  EXPECT_TRUE(decodes(endpoint_doc(*list_form)));

  // The check can fail: a key sing-box does not know is refused while
  // decoding (the final pass would have removed this one).
  Value refused = endpoint_doc(*list_form);
  refused.as_object().find("endpoints")->as_array()[0].as_object().set("multiplex", doc_of(R"({"enabled": true})"));
  EXPECT_FALSE(decodes(refused));
}

}  // namespace
}  // namespace tovra::coreconfig
