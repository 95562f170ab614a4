#pragma once
// A document whose text holds bytes that are not UTF-8 in a few of its
// entries: the bytes are marked so that the rest can be read, and the entries
// holding them are left out, named, instead of the whole list.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"

namespace tovra::servers {

// `text` with each run of bytes that do not form UTF-8 replaced by `marker`,
// one character the text does not otherwise hold (a noncharacter, which no
// provider writes). Nothing when the text is UTF-8 already, or holds every
// candidate marker.
struct MarkedText {
  std::string text;
  std::string marker;
};
std::optional<MarkedText> mark_undecodable_bytes(std::string_view text);

// Removes from the entry lists of `doc` ("proxies", "outbounds",
// "endpoints") each entry that holds `marker`, and a group's member or
// default naming one; returns how the removed entries are named (by their
// name or tag, else "entry N" of their list). Nothing when the marker is
// left anywhere else a stored document keeps (a route rule, a detour, a
// group left with no member): that document cannot be read without the
// bytes it stood for. A Clash file's groups and rules are not kept, so a
// marker there stays and counts for nothing.
std::optional<std::vector<std::string>> drop_undecodable_entries(json::Value& doc, std::string_view marker);

}  // namespace tovra::servers
