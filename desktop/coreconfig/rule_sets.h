#pragma once
// Rule-set entries of the sing-box route: the public rule sets the route
// names (a local copy when the rule-set folder holds one, else sing-box
// downloads it through the direct outbound) and a provider's own inline rule
// sets.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"

namespace tovra::coreconfig {

// The folder that may hold local copies of rule sets, "<tag>.srs"; unset
// when the shell found none. The one place the builders look at the disk.
using RuleSetFolder = std::optional<std::filesystem::path>;

// {"type": "local", ..., "path"} when the folder holds "<tag>.srs" as a
// non-directory, else {"type": "remote", ..., "url", "download_detour":
// "direct"}. Both with "format": "binary". The folder is looked at on every
// call, so a file placed there counts from the next configuration on.
json::Value make_rule_set_entry(std::string_view tag, std::string_view url, const RuleSetFolder& folder);

// The bundled rule sets' folder: the first existing "core/rulesets" of the
// resource folder, "rulesets" of the data directory's core folder (none:
// not looked at), then "core/rulesets" beside the program; unset when none
// exists.
RuleSetFolder find_bundled_rule_set_folder(const std::optional<std::filesystem::path>& resource_dir,
                                           const std::optional<std::filesystem::path>& core_dir,
                                           const std::optional<std::filesystem::path>& executable_dir);

// Download addresses of a rule set file in the public sing-box geosite and
// geoip collections ("<tag>.srs").
std::string geosite_rule_set_url(std::string_view tag);
std::string geoip_rule_set_url(std::string_view tag);

// A provider's rule-set list: the inline entries among its first 64
// elements, in order. Anything but an array gives an empty list.
json::Array convert_provider_rule_sets(const json::Value& provider_rule_set);

// {"type": "inline", "tag", "rules"} for an inline entry with a tag of 1..64
// of [A-Za-z0-9._-] and 1..4096 object rules whose compact text is at most
// 1 MiB; nothing otherwise.
std::optional<json::Value> convert_rule_set_entry(const json::Value& element);

}  // namespace tovra::coreconfig
