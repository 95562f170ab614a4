#pragma once
// Helpers for the share-link parser tests: expected outbounds written as JSON
// text, and base64 in the shapes links use.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/json/reader.h"
#include "common/json/value.h"
#include "common/text/text.h"
#include "desktop/state/records/server.h"

namespace tovra::servers::test {

inline json::Value json_of(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << "bad expected JSON: " << text;
  return parsed ? *parsed : json::Value();
}

// The expected `raw` of a parsed link: `text` plus "_raw_link" = `link`.
inline std::string expected_raw(std::string_view text, std::string_view link) {
  json::Value v = json_of(text);
  if (v.is_object()) v.as_object().set("_raw_link", json::Value(link));
  return json::to_compact(v);
}

inline std::string compact(const json::Value& v) { return json::to_compact(v); }

inline std::string base64_std(std::string_view bytes) { return text::base64_encode(bytes); }

// URL-safe alphabet without padding, as SIP002 user-info is written.
inline std::string base64_url(std::string_view bytes) {
  std::string s = text::base64_encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// The member `key` of the server's raw outbound as compact JSON, or "absent".
// A member of the raw the builders read (a provider document under its root key).
inline std::string raw_member(const state::TovraServer& server, std::string_view key) {
  const json::Value raw = state::server_raw_tree(server);
  const json::Value* v = raw.get(key);
  return v != nullptr ? json::to_compact(*v) : std::string("absent");
}

}  // namespace tovra::servers::test
