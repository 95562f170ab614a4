#pragma once
// Provider routing rules in Xray's vocabulary ("type": "field", "outboundTag"
// or "balancerTag", "domain"/"ip" lists with "geosite:", "geoip:", "full:",
// "domain:", "keyword:", "regexp:" prefixes) converted to sing-box rules.
// Public geosite and geoip names become rule-set references, each with its
// rule-set entry appended to the route's list.

#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/coreconfig/provider_graph.h"
#include "desktop/coreconfig/rule_sets.h"

namespace tovra::coreconfig {

// The converted rule, or nothing when the rule is refused: a geosite or
// geoip name that is not a safe rule-set name (see is_safe_rule_set_name),
// or a rule whose every match condition was lost in the conversion (it would
// otherwise match all traffic). A refused rule appends no rule-set entry.
// A non-object is returned unchanged (the final pass prunes it).
std::optional<json::Value> convert_provider_routing(json::Value rule, json::Array& rule_sets,
                                                    std::string_view proxy_tag, const KnownTags* known_tags,
                                                    const RuleSetFolder& rule_set_folder);

// An Xray outbound tag as sing-box names it: a known tag unchanged;
// "dns"/"dns-out" -> "dns-out", "block", "direct", "proxy" -> proxy tag
// (letter case ignored); else unchanged with known tags, proxy tag without.
std::string convert_xray_outbound_tag(std::string_view tag, std::string_view proxy_tag,
                                      const KnownTags* known_tags);

// Trimmed, lower-cased, ":" -> "-"; "geosite-" + that ("ru" gives
// "geosite-category-ru").
std::string geosite_rule_set(std::string_view name);
// Trimmed, lower-cased, ":" -> "-"; "geoip-" + that.
std::string geoip_rule_set(std::string_view name);

// A normalised list name that may become part of a file name and a URL path:
// [a-z0-9][a-z0-9._!@-]* without "..".
bool is_safe_rule_set_name(std::string_view name);

// Removes "mode" from every non-logical rule, nested rules included.
void convert_logical_rule(json::Value& rule);

}  // namespace tovra::coreconfig
