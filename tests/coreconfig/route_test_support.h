#pragma once
// Shared pieces of the route and provider routing tests.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/json/reader.h"
#include "common/json/value.h"
#include "desktop/state/records/server.h"
#include "desktop/state/records/settings.h"

namespace tovra::test {

// A JSON literal of a test; a typo fails the test instead of passing as null.
inline json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().message) << " in " << text;
  return v ? *v : json::Value();
}

// Every step of the route builder off, UDP 443 direct: the server bypass
// and the UDP rule are all that remain.
inline state::TovraSettings quiet_route_settings() {
  state::TovraSettings s = state::default_settings();
  s.sniffing = false;
  s.tls_fragment_enabled = false;
  s.dns_hijack = false;
  s.block_quic = false;
  s.block_ads = false;
  s.bypass_lan = false;
  s.xudp_action = "direct";
  s.routing_profile = "global";
  s.apps_mode = "bypass_selected";
  return s;
}

inline state::TovraServer server_at(std::string address) {
  state::TovraServer s;
  s.id = "srv-1";
  s.protocol = "vless";
  s.address = std::move(address);
  s.port = 443;
  return s;
}

// The "tag" of each rule-set entry, in order.
inline std::vector<std::string> rule_set_tags(const json::Array& entries) {
  std::vector<std::string> tags;
  for (const json::Value& e : entries) {
    const std::string* t = e.get_string("tag");
    tags.push_back(t ? *t : std::string("<no tag>"));
  }
  return tags;
}

}  // namespace tovra::test
