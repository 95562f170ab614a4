#pragma once
// The "route" object of the sing-box configuration: the ordered routing rules
// that follow from the settings, the routing profile and the server, and the
// rule-set entries those rules name.

#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/coreconfig/provider_graph.h"
#include "desktop/coreconfig/rule_sets.h"
#include "desktop/state/records/server.h"
#include "desktop/state/records/settings.h"

namespace tovra::coreconfig {

struct RouteBlock {
  json::Value route;     // object: "rules", "final", "auto_detect_interface", "default_domain_resolver"
  json::Array rule_sets; // built-in ones and those that converted provider rules name; tags may repeat
};

// `known_tags`: the provider graph's tags for a server that brings its own
// sing-box configuration, null otherwise. `provider_route_tree`, when given,
// is the tree of the server's provider_route, taken over (its rules are
// converted where they stand); otherwise that text is parsed. No error
// result: elements of the wrong type are skipped.
RouteBlock build_route_block(const state::TovraServer& server, const state::TovraSettings& settings,
                             std::string_view proxy_tag, const KnownTags* known_tags,
                             const RuleSetFolder& rule_set_folder, json::Value* provider_route_tree = nullptr);

// The 19 domain suffixes that stay direct under the "ru_direct" profile.
json::Value ru_direct_domain_suffixes();

// "<canonical>/32" for an IPv4 literal, "<canonical>/128" for an IPv6 literal
// (no brackets, no blanks); nothing otherwise.
std::optional<std::string> host_cidr(std::string_view text);

}  // namespace tovra::coreconfig
