#pragma once
// One Clash / mihomo proxy entry (already a generic JSON value) to one server
// record, through tolerant key aliases.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "desktop/state/records/server.h"

namespace tovra::servers {

using state::TovraServer;
using Aliases = std::initializer_list<std::string_view>;

// Converts the entry at the counter's value, then advances the counter
// whether or not a record came back.
std::optional<TovraServer> convert_clash_proxy_entry(const json::Value& entry, std::uint64_t& counter);
std::optional<TovraServer> convert_clash_proxy(const json::Value& entry, std::uint64_t n);

// The value of the first key (in key order) whose letters and digits,
// lower-cased, equal those of any alias.
const json::Value* find_first_key(const json::Value& value, Aliases aliases);
std::optional<std::string> json_scalar_text(const json::Value& value);
std::optional<std::string> get_str_by_aliases(const json::Value& value, Aliases aliases);
std::optional<std::uint64_t> get_port_by_aliases(const json::Value& value, Aliases aliases);
std::vector<std::string> get_str_list_by_aliases(const json::Value& value, Aliases aliases);
std::optional<bool> parse_loose_bool(const json::Value* value);

void apply_clash_tls(json::Object& outbound, const json::Value& entry, std::string_view protocol,
                     std::string_view server);
void apply_clash_transport(json::Object& outbound, const json::Value& entry);

// How much a record carries; the richer of two records for one server wins.
std::uint64_t raw_richness_score(const TovraServer& server);
// The first path that ends at a non-blank string (returned as stored).
std::optional<std::string> first_text_at_paths(const json::Value& raw,
                                               const std::vector<std::vector<std::string>>& paths);

}  // namespace tovra::servers
