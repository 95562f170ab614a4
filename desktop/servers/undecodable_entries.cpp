#include "desktop/servers/undecodable_entries.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "common/text/text.h"
#include "desktop/servers/messages.h"

namespace tovra::servers {

namespace {

constexpr std::string_view kEntryLists[] = {"proxies", "outbounds", "endpoints"};
// Read only from Clash files, whose document is not kept.
constexpr std::string_view kClashOnlyKeys[] = {"proxies", "proxy-groups", "rules"};

bool holds(const json::Value& value, std::string_view marker) {
  switch (value.kind()) {
    case json::Kind::String: return value.as_string().find(marker) != std::string::npos;
    case json::Kind::Array:
      for (const json::Value& item : value.as_array()) {
        if (holds(item, marker)) return true;
      }
      return false;
    case json::Kind::Object:
      for (const json::Member& m : value.as_object()) {
        if (m.key.find(marker) != std::string::npos || holds(m.value, marker)) return true;
      }
      return false;
    default: return false;
  }
}

std::string entry_name(const json::Value& entry, std::size_t number, std::string_view marker) {
  for (std::string_view key : {"name", "tag"}) {
    const std::string* name = entry.get_string(key);
    if (name != nullptr && !name->empty() && name->find(marker) == std::string::npos) return *name;
  }
  return msg::list_entry(number);
}

// A sing-box group's members and default that name a removed entry go; a
// group left without members cannot stand.
bool repair_groups(json::Value& list, std::string_view marker) {
  for (json::Value& entry : list.as_array()) {
    if (!entry.is_object()) continue;
    json::Object& o = entry.as_object();
    if (json::Value* members = o.find("outbounds"); members != nullptr && members->is_array()) {
      const std::size_t before = members->as_array().size();
      std::erase_if(members->as_array(), [&](const json::Value& m) { return holds(m, marker); });
      if (before > 0 && members->as_array().empty()) return false;
    }
    if (const json::Value* def = o.find("default"); def != nullptr && holds(*def, marker)) o.erase("default");
  }
  return true;
}

}  // namespace

std::optional<MarkedText> mark_undecodable_bytes(std::string_view text) {
  if (text::is_valid_utf8(text)) return std::nullopt;
  MarkedText marked;
  for (char32_t cp = U'\uFDD0'; cp <= U'\uFDEF' && marked.marker.empty(); ++cp) {
    std::string candidate;
    text::append_utf8(candidate, cp);
    if (text.find(candidate) == std::string_view::npos) marked.marker = std::move(candidate);
  }
  if (marked.marker.empty()) return std::nullopt;
  marked.text.reserve(text.size());
  bool in_run = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    text::next_code_point(text, pos);
    // A malformed byte advances one byte and reads as U+FFFD; U+FFFD itself
    // takes three.
    const bool bad = pos - start == 1 && static_cast<unsigned char>(text[start]) >= 0x80;
    if (bad && !in_run) marked.text += marked.marker;
    if (!bad) marked.text.append(text.substr(start, pos - start));
    in_run = bad;
  }
  return marked;
}

std::optional<std::vector<std::string>> drop_undecodable_entries(json::Value& doc, std::string_view marker) {
  std::vector<std::string> dropped;
  if (!doc.is_object()) return holds(doc, marker) ? std::nullopt : std::optional(std::move(dropped));
  json::Object& root = doc.as_object();
  for (std::string_view key : kEntryLists) {
    json::Value* list = root.find(key);
    if (list == nullptr || !list->is_array()) continue;
    json::Array kept;
    kept.reserve(list->as_array().size());
    std::size_t number = 0;
    for (json::Value& entry : list->as_array()) {
      ++number;
      const bool group = entry.get_string("type") != nullptr &&
                         (*entry.get_string("type") == "selector" || *entry.get_string("type") == "urltest");
      if (!group && holds(entry, marker)) {
        dropped.push_back(entry_name(entry, number, marker));
      } else {
        kept.push_back(std::move(entry));
      }
    }
    list->as_array() = std::move(kept);
    if (key != "proxies" && !repair_groups(*list, marker)) return std::nullopt;
  }
  for (const json::Member& m : root) {
    const bool clash_only = std::find(std::begin(kClashOnlyKeys), std::end(kClashOnlyKeys), m.key) !=
                            std::end(kClashOnlyKeys);
    if (!clash_only && (m.key.find(marker) != std::string::npos || holds(m.value, marker))) return std::nullopt;
  }
  return dropped;
}

}  // namespace tovra::servers
