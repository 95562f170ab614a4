#pragma once
// What the importer targets share: the fuzzer's bytes as text, and the
// properties every import keeps (a computable fingerprint, positional ids,
// a compact JSON form that reads back to the same list).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/reader.h"
#include "common/result.h"
#include "common/text/text.h"
#include "desktop/servers/config_import.h"
#include "desktop/servers/server_identity.h"
#include "desktop/state/records/server.h"
#include "tests/fuzz/fuzz_support.h"

namespace tovra::fuzz {

// The importers take text: downloaded bodies are decoded with U+FFFD for
// invalid bytes before they get there, and pasted text is UTF-8 already. The
// fuzzer's bytes are made text the same way.
inline std::string utf8_text(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(size + size / 2);
  std::size_t pos = 0;
  while (pos < bytes.size()) text::append_utf8(out, text::next_code_point(bytes, pos));
  return out;
}

inline bool is_lower_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

inline void check_fingerprint(const state::TovraServer& server) {
  check(is_lower_hex_digest(servers::server_fingerprint(server)), "fingerprint is 64 lowercase hex digits");
}

inline void check_compact_round_trip(const std::vector<state::TovraServer>& list) {
  std::string compact;
  state::write_servers_compact(compact, list);
  auto value = json::parse(compact);
  check(value.has_value(), "compact server list parses");
  // The compact form carries no provider document: a server of one reads
  // back with its reference alone and, where its routing is the document's,
  // without routing of its own.
  std::vector<state::TovraServer> expected = list;
  for (state::TovraServer& s : expected) {
    if (!s.document) continue;
    if (s.provider_route == s.document->route && s.provider_rule_set == s.document->rule_set) {
      s.provider_route = nullptr;
      s.provider_rule_set = nullptr;
    }
    s.document = {};
  }
  auto back = state::read_server_value(*value);
  check(back.has_value() && *back == expected, "compact server list round trip");
}

// An importer's list: positional ids in order, each server sound.
inline void check_import_list(const std::vector<state::TovraServer>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    const state::TovraServer& s = list[i];
    check(s.id == "srv-" + std::to_string(i + 1), "ids are srv-1..n in order");
    check(s.order == i, "order follows the position");
    check(s.raw.is_object(), "raw is an object");
    check_fingerprint(s);
  }
  check_compact_round_trip(list);
}

// The placeholder filter has run: no unusable address or port is left.
inline void check_no_placeholders(const std::vector<state::TovraServer>& list) {
  for (const state::TovraServer& s : list) {
    const std::string_view address = text::trim(s.address);
    check(!address.empty() && address != "::" && address != "[::]" && address != "0.0.0.0" &&
              address != "127.0.0.1" && address != "localhost",
          "placeholder address dropped");
    check(s.port > 1, "placeholder port dropped");
  }
}

// A line of the text, trimmed, equals "[interface]" ignoring ASCII case: the
// only texts whose import may fail.
inline bool has_interface_line(std::string_view body) {
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    if (text::iequals_ascii(text::trim(body.substr(start, end - start)), "[interface]")) return true;
    start = end + 1;
  }
  return false;
}

// The outcome of import_config_text(text): only a WireGuard text fails; a
// list has positional ids, sound servers and, outside the WireGuard path, no
// placeholder left.
inline void check_import(std::string_view text, const Result<std::vector<state::TovraServer>>& list) {
  const std::string body = servers::normalize_import_body(text);
  if (!list) {
    check(has_interface_line(body), "only a WireGuard text fails");
    return;
  }
  check_import_list(*list);
  if (!has_interface_line(body)) check_no_placeholders(*list);
}

}  // namespace tovra::fuzz
