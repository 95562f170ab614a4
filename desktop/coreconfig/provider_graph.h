#pragma once
// A provider's own sing-box outbound graph (outbounds, endpoints, selector and
// urltest groups, detours), prepared so that the pinned sing-box accepts it and
// its final route reaches the outbound the user picked.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/json/value.h"
#include "common/result.h"
#include "desktop/state/records/settings.h"

namespace tovra::coreconfig {

// Hashes a tag given as a view too, so that looking one up copies nothing.
struct TagHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view tag) const noexcept { return std::hash<std::string_view>{}(tag); }
};
// Every outbound and endpoint tag of a prepared provider graph.
using KnownTags = std::unordered_set<std::string, TagHash, std::equal_to<>>;
using TagSet = std::set<std::string>;
// Tag -> position in the prepared outbound list (a later duplicate wins).
using TagIndex = std::map<std::string, std::size_t>;
// Entry label -> its references: detour first, then group members in order.
using DependencyMap = std::map<std::string, std::vector<std::string>>;

struct PreparedProviderOutbounds {
  json::Array outbounds;
  json::Array endpoints;
  KnownTags known_tags;
  // The document's "route" as it stood (null without one), left over for
  // the route block.
  json::Value route;
};

// `root` is the stored provider document, taken apart. Entries the
// provider allow-list refuses (is_allowed_provider_entry) leave the graph with
// whatever cannot run without them; a selected tag among those is refused.
// A group's probe "url" that is_public_fetch_url refuses leaves the group.
Result<PreparedProviderOutbounds> prepare_provider_outbounds(json::Object root, std::string_view selected_tag,
                                                             const state::TovraSettings& settings);

std::optional<std::string> outbound_tag(const json::Value& entry);
// Removes text members that are in `tainted`; other members stay in order.
void drop_tainted_group_members(json::Array& members, const TagSet& tainted);
// "block" or "dns" in any letter case.
bool is_legacy_special_outbound(const json::Value& entry);
bool has_direct_outbound(const json::Array& list);
TagIndex index_outbound_tags(const json::Array& outbounds);

// Member visits the selector path search may make before it gives up with an
// error. The search remembers selectors that lead nowhere, so a graph that
// can pass the cycle check needs one visit per member at most; the limit only
// stops absurdly large documents.
inline constexpr std::size_t kSelectorPathMaxSteps = 1000000;

// The path of selectors from `final_tag` to `selected_tag` (the first simple
// path in member order), through selectors only; empty when there is none.
Result<std::vector<std::string>> point_selectors_at_tag(const json::Array& outbounds, const TagIndex& index,
                                                        std::string_view final_tag,
                                                        std::string_view selected_tag,
                                                        std::size_t max_steps = kSelectorPathMaxSteps);

// "sing-box provider outbound dependency cycle: a -> b -> a" for any cycle.
Status check_detour_graph(const DependencyMap& map);

}  // namespace tovra::coreconfig
