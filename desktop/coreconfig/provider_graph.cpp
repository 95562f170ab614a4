#include "desktop/coreconfig/provider_graph.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <utility>

#include "common/net/ip_address.h"
#include "desktop/coreconfig/detour_graph.h"
#include "desktop/coreconfig/dns_block.h"
#include "desktop/coreconfig/final_rewrite.h"
#include "desktop/coreconfig/messages.h"
#include "desktop/coreconfig/multiplex.h"
#include "desktop/coreconfig/outbound_sanitize.h"
#include "desktop/coreconfig/provider_route_filter.h"
#include "desktop/coreconfig/sing_box_config.h"
#include "desktop/coreconfig/tag_numbers.h"
#include "desktop/coreconfig/wireguard_endpoint.h"
#include "desktop/state/records/engine_choice.h"

namespace tovra::coreconfig {

namespace {

bool is_group_type(const std::string* type) {
  return type != nullptr && (*type == "urltest" || *type == "selector");
}

// The tags that cannot run once the `seed` tags are gone: an entry whose
// detour is gone, and a group whose members are all gone (a member that is
// not a text keeps the group). The least fixpoint, found with a work list
// so that long chains stay linear. `cause` maps every added tag to the seed
// tag it stands on.
struct Closure {
  TagSet tags;
  std::unordered_map<std::string, std::string> cause;
};

Closure taint_closure(const json::Array& outbounds, const json::Array& endpoints, const TagSet& seed) {
  if (seed.empty()) return {};
  std::vector<const json::Value*> entries;
  entries.reserve(outbounds.size() + endpoints.size());
  for (const json::Value& e : outbounds) entries.push_back(&e);
  for (const json::Value& e : endpoints) entries.push_back(&e);

  // Reverse references: tag -> entries whose detour, or whose group member
  // (once per occurrence), it is.
  std::unordered_map<std::string, std::vector<std::size_t>> by_detour;
  std::unordered_map<std::string, std::vector<std::size_t>> by_member;
  std::vector<std::size_t> members_left(entries.size(), 0);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const json::Value& e = *entries[i];
    if (!e.is_object() || !e.get_string("tag")) continue;
    if (const std::string* detour = e.get_string("detour")) by_detour[*detour].push_back(i);
    if (!is_group_type(e.get_string("type"))) continue;
    const json::Value* members = e.get("outbounds");
    if (!members || !members->is_array() || members->as_array().empty()) continue;
    bool all_texts = true;
    for (const json::Value& m : members->as_array()) all_texts = all_texts && m.is_string();
    if (!all_texts) continue;
    members_left[i] = members->as_array().size();
    for (const json::Value& m : members->as_array()) by_member[m.as_string()].push_back(i);
  }

  Closure out;
  std::deque<std::string> queue;
  for (const std::string& t : seed) {
    out.tags.insert(t);
    out.cause.emplace(t, t);
    queue.push_back(t);
  }
  auto add = [&](std::size_t i, const std::string& via) {
    const std::string& tag = *entries[i]->get_string("tag");
    if (out.tags.insert(tag).second) {
      out.cause.emplace(tag, out.cause.at(via));
      queue.push_back(tag);
    }
  };
  while (!queue.empty()) {
    const std::string t = std::move(queue.front());
    queue.pop_front();
    if (auto it = by_detour.find(t); it != by_detour.end()) {
      for (std::size_t i : it->second) add(i, t);
    }
    if (auto it = by_member.find(t); it != by_member.end()) {
      for (std::size_t i : it->second) {
        if (members_left[i] > 0 && --members_left[i] == 0) add(i, t);
      }
    }
  }
  return out;
}

// Groups lose their members in `gone`; a selector whose default was gone
// takes its first remaining member (or loses "default" with no member left).
void repair_groups(json::Array& outbounds, const TagSet& gone) {
  for (json::Value& entry : outbounds) {
    if (!entry.is_object()) continue;
    const std::string* type = entry.get_string("type");
    if (!type) continue;
    json::Object& o = entry.as_object();
    if (*type == "urltest") {
      if (json::Value* members = o.find("outbounds"); members && members->is_array()) {
        drop_tainted_group_members(members->as_array(), gone);
      }
    } else if (*type == "selector") {
      const std::string* def = entry.get_string("default");
      const bool lost = def != nullptr && gone.contains(*def);
      json::Value* members = o.find("outbounds");
      if (!members || !members->is_array()) continue;
      drop_tainted_group_members(members->as_array(), gone);
      if (lost) {
        if (members->as_array().empty()) {
          o.erase("default");
        } else {
          json::Value first = members->as_array().front();
          o.set("default", std::move(first));
        }
      }
    }
  }
}

template <class Pred>
void erase_entries(json::Array& list, Pred pred) {
  json::Array kept;
  kept.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!pred(i, list[i])) kept.push_back(std::move(list[i]));
  }
  list = std::move(kept);
}

// What the steps below ask of each provider entry, read in one walk over
// the entries before any of them changes: none of those steps changes an
// entry's type or tag, nor whether it uses XHTTP.
struct EntryFacts {
  bool xhttp = false;
  // An old special outbound ("block", "dns"), dropped on its own terms.
  bool legacy = false;
  // Not on the allow-list of its list.
  bool refused = false;
  bool wireguard = false;
  bool direct = false;
  // The TLS sanitiser's answer for an outbound that stays one (not legacy,
  // not WireGuard), given when the graph is modernised.
  Status tls = ok();
};
using Facts = std::vector<EntryFacts>;

// The entry's own fixes that no step before modernise_entries reads, done
// while the walk has the entry at hand: the TLS sanitiser (its failure kept
// for later), the probe URL, and the bootstrap resolver for an entry with a
// server name, which number_entries would add. The steps in between (the
// XHTTP and allow-list closures, the group repairs) read tags, types,
// detours and group members only, and change only a group's members and
// default; an entry they drop leaves with whatever was done to it here.
void fix_outbound(json::Value& entry, EntryFacts& f) {
  f.tls = sanitize_outbound_tls(entry);
  if (!entry.is_object()) return;
  json::Object& o = entry.as_object();
  // A urltest group's probe goes out through its members, "direct" among
  // them: the program's own address stands in for the provider's. No
  // other type has the key.
  replace_probe_url_members(o, "url", "url");
  const std::string* server = entry.get_string("server");
  if (server && !net::is_ip_literal(*server) && !o.contains("domain_resolver")) {
    o.set("domain_resolver", json::Value(kDnsBootstrapTag));
  }
}

Facts entry_facts(json::Array& list, ProviderEntryList kind) {
  Facts facts(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    json::Value& entry = list[i];
    EntryFacts& f = facts[i];
    const std::string* type = entry.get_string("type");
    f.xhttp = state::uses_xhttp_transport(entry);
    f.legacy = kind == ProviderEntryList::outbounds && is_legacy_special_outbound(entry);
    f.refused = !f.legacy && !is_allowed_provider_entry(entry, kind);
    f.wireguard = type != nullptr && *type == "wireguard";
    const std::string* tag = entry.get_string("tag");
    f.direct = tag != nullptr && *tag == kDirectTag;
    if (kind == ProviderEntryList::outbounds && !f.legacy && !f.wireguard) fix_outbound(entry, f);
  }
  return facts;
}

// The entries for which `pred(i, entry)` holds leave `list`, and their facts
// leave `facts`; order kept.
template <class Pred>
void erase_entries(json::Array& list, Facts& facts, Pred pred) {
  Facts kept_facts;
  kept_facts.reserve(facts.size());
  erase_entries(list, [&](std::size_t i, const json::Value& e) {
    if (pred(i, e)) return true;
    kept_facts.push_back(facts[i]);
    return false;
  });
  facts = std::move(kept_facts);
}

// Removes the entries that use XHTTP or whose tag is in `xray_only`,
// keeping order.
void drop_xhttp_entries(json::Array& list, Facts& facts, const TagSet& xray_only) {
  if (xray_only.empty() && std::ranges::none_of(facts, &EntryFacts::xhttp)) return;
  erase_entries(list, facts, [&](std::size_t i, const json::Value& e) {
    if (facts[i].xhttp) return true;
    const std::string* tag = e.get_string("tag");
    return tag != nullptr && xray_only.contains(*tag);
  });
}

std::string type_text(const json::Value& entry) {
  const std::string* type = entry.get_string("type");
  return type ? *type : std::string();
}

// The allow-list: entries the provider document may not bring leave both
// lists, together with everything that cannot run without them. The
// selected tag among them refuses the whole server.
Status apply_allow_list(json::Array& outbounds, Facts& outbound_facts, json::Array& endpoints, Facts& endpoint_facts,
                        std::string_view selected) {
  const bool any_refused =
      std::ranges::any_of(outbound_facts, &EntryFacts::refused) || std::ranges::any_of(endpoint_facts, &EntryFacts::refused);
  if (!any_refused) return ok();

  TagSet seed;
  std::unordered_map<std::string, std::string> refused_type;
  for (const auto& [list, facts] : {std::pair{&outbounds, &outbound_facts}, std::pair{&endpoints, &endpoint_facts}}) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (!(*facts)[i].refused) continue;
      if (const std::string* tag = (*list)[i].get_string("tag")) {
        seed.insert(*tag);
        refused_type.emplace(*tag, type_text((*list)[i]));
      }
    }
  }

  const Closure gone = taint_closure(outbounds, endpoints, seed);
  if (gone.tags.contains(std::string(selected))) {
    const std::string& cause = gone.cause.at(std::string(selected));
    const std::string& type = refused_type.at(cause);
    if (cause == selected) return fail(msg::provider_selected_refused_type(selected, type));
    return fail(msg::provider_selected_refused_needs(selected, cause, type));
  }
  auto in_gone = [&](const json::Value& e) {
    const std::string* tag = e.get_string("tag");
    return tag != nullptr && gone.tags.contains(*tag);
  };
  erase_entries(outbounds, outbound_facts,
                [&](std::size_t i, const json::Value& e) { return outbound_facts[i].refused || in_gone(e); });
  erase_entries(endpoints, endpoint_facts,
                [&](std::size_t i, const json::Value& e) { return endpoint_facts[i].refused || in_gone(e); });
  repair_groups(outbounds, gone.tags);
  return ok();
}

// The text members of a group's "outbounds" as json_text_list reads them,
// viewed in place.
std::vector<std::string_view> text_views(const json::Value* value) {
  std::vector<std::string_view> texts;
  if (value == nullptr) return texts;
  if (value->is_string()) {
    texts.push_back(value->as_string());
  } else if (value->is_array()) {
    texts.reserve(value->as_array().size());
    for (const json::Value& item : value->as_array()) {
      if (item.is_string()) texts.push_back(item.as_string());
    }
  }
  return texts;
}

// point_selectors_at_tag over any lookup of an outbound's position by tag
// (null for none).
template <class Position>
Result<std::vector<std::string>> selector_path(const json::Array& outbounds, const Position& position,
                                               std::string_view final_tag, std::string_view selected,
                                               std::size_t max_steps) {
  // The members of a selector, or nothing for any other name. The names are
  // views into `outbounds`, which the search does not change.
  auto selector_members = [&](std::string_view name) -> std::optional<std::vector<std::string_view>> {
    const std::size_t* at = position(name);
    if (at == nullptr) return std::nullopt;
    const json::Value& entry = outbounds[*at];
    const std::string* type = entry.get_string("type");
    if (!type || *type != "selector") return std::nullopt;
    return text_views(entry.get("outbounds"));
  };

  // Depth-first in member order, without recursion. A selector that was
  // searched to the end without success is not searched again: in a graph
  // without cycles (the only kind the build accepts) its answer cannot
  // depend on the path that led to it, so the first path found is the one
  // the plain backtracking search finds, in linear time.
  struct Frame {
    std::string_view name;
    std::vector<std::string_view> members;
    std::size_t next = 0;
  };
  const std::string_view start = final_tag;
  if (start == selected) return std::vector<std::string>{std::string(start)};
  std::optional<std::vector<std::string_view>> first = selector_members(start);
  if (!first) return std::vector<std::string>{};

  std::vector<Frame> stack;
  std::set<std::string_view> on_path{start};
  std::set<std::string_view> dead;
  stack.push_back(Frame{start, std::move(*first), 0});
  std::size_t steps = 0;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.members.size()) {
      on_path.erase(top.name);
      dead.insert(top.name);
      stack.pop_back();
      continue;
    }
    const std::string_view member = top.members[top.next++];
    if (++steps > max_steps) {
      return fail(msg::provider_selector_search_too_large(selected));
    }
    if (member == selected) {
      std::vector<std::string> path;
      path.reserve(stack.size() + 1);
      for (const Frame& f : stack) path.emplace_back(f.name);
      path.emplace_back(member);
      return path;
    }
    if (on_path.contains(member) || dead.contains(member)) continue;
    std::optional<std::vector<std::string_view>> members = selector_members(member);
    if (!members) {
      dead.insert(member);
      continue;
    }
    on_path.insert(member);
    stack.push_back(Frame{member, std::move(*members), 0});
  }
  return std::vector<std::string>{};
}

}  // namespace

std::optional<std::string> outbound_tag(const json::Value& entry) {
  if (const std::string* tag = entry.get_string("tag")) return *tag;
  return std::nullopt;
}

void drop_tainted_group_members(json::Array& members, const TagSet& tainted) {
  erase_entries(members, [&](std::size_t, const json::Value& m) {
    return m.is_string() && tainted.contains(m.as_string());
  });
}

bool is_legacy_special_outbound(const json::Value& entry) {
  const std::string* type = entry.get_string("type");
  if (!type) return false;
  return unicode_lower_equals(*type, "block") || unicode_lower_equals(*type, "dns");
}

bool has_direct_outbound(const json::Array& list) {
  for (const json::Value& e : list) {
    const std::string* tag = e.get_string("tag");
    if (tag && *tag == kDirectTag) return true;
  }
  return false;
}

TagIndex index_outbound_tags(const json::Array& outbounds) {
  TagIndex index;
  for (std::size_t i = 0; i < outbounds.size(); ++i) {
    if (const std::string* tag = outbounds[i].get_string("tag")) index[*tag] = i;
  }
  return index;
}

Result<std::vector<std::string>> point_selectors_at_tag(const json::Array& outbounds, const TagIndex& index,
                                                        std::string_view final_tag,
                                                        std::string_view selected_tag,
                                                        std::size_t max_steps) {
  auto position = [&](std::string_view name) -> const std::size_t* {
    auto it = index.find(std::string(name));
    return it == index.end() ? nullptr : &it->second;
  };
  return selector_path(outbounds, position, final_tag, selected_tag, max_steps);
}

namespace {

// The list under `key`, taken out of the document.
json::Array take_entries(json::Object& root, std::string_view key) {
  json::Value* v = root.find(key);
  if (!v || !v->is_array()) return {};
  return std::move(v->as_array());
}

// What only Xray can carry leaves the graph, with whatever depends on it.
Status drop_xray_only_entries(json::Array& outbounds, Facts& outbound_facts, json::Array& endpoints,
                              Facts& endpoint_facts, const std::string& selected) {
  TagSet xhttp;
  for (const auto& [list, facts] : {std::pair{&outbounds, &outbound_facts}, std::pair{&endpoints, &endpoint_facts}}) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (!(*facts)[i].xhttp) continue;
      if (const std::string* tag = (*list)[i].get_string("tag")) xhttp.insert(*tag);
    }
  }
  const TagSet xray_only = taint_closure(outbounds, endpoints, xhttp).tags;
  if (xray_only.contains(selected)) {
    return fail(msg::provider_selected_needs_xray(selected));
  }
  drop_xhttp_entries(outbounds, outbound_facts, xray_only);
  drop_xhttp_entries(endpoints, endpoint_facts, xray_only);
  if (!xray_only.empty()) repair_groups(outbounds, xray_only);
  return ok();
}

// Old special outbounds go; old WireGuard outbounds become endpoints; every
// entry's TLS passes the sanitiser, and no group probes an address of the
// provider's choosing. A direct outbound is there at the end. `index` gets
// the position of every tag in the list returned (a later duplicate wins, as
// in index_outbound_tags), as views into its entries.
Result<json::Array> modernise_entries(json::Array& outbounds, const Facts& facts, json::Array& endpoints,
                                      TagNumbers& index) {
  json::Array prepared;
  prepared.reserve(outbounds.size() + 1);
  auto add = [&](json::Value entry) {
    // Moving an entry keeps its members where they are.
    prepared.push_back(std::move(entry));
    if (const std::string* tag = prepared.back().get_string("tag")) index.assign(*tag, prepared.size() - 1);
  };
  bool direct = false;
  for (std::size_t i = 0; i < outbounds.size(); ++i) {
    json::Value& entry = outbounds[i];
    if (facts[i].legacy) continue;
    if (facts[i].wireguard) {
      TOVRA_ASSIGN(json::Value endpoint, build_wireguard_endpoint(entry));
      endpoints.push_back(std::move(endpoint));
      continue;
    }
    // The entry's own fixes were made by entry_facts.
    TOVRA_TRY(facts[i].tls);
    direct = direct || facts[i].direct;
    add(std::move(entry));
  }
  for (json::Value& endpoint : endpoints) {
    keep_userspace_wireguard_keys(endpoint);
    TOVRA_TRY(sanitize_outbound_tls(endpoint));
  }
  if (!direct && !has_direct_outbound(endpoints)) {
    add(json::Value(json::Object{{"type", json::Value(kDirectTag)}, {"tag", json::Value(kDirectTag)}}));
  }
  return prepared;
}

// The selectors on the provider's final route point at the chosen outbound.
// `index` is the position of each tag of `prepared`.
Status point_final_selectors(const json::Object& root, json::Array& prepared, const TagNumbers& index,
                             const std::string& selected) {
  const json::Value* route = root.find("route");
  if (!route || !route->is_object()) return ok();
  const std::string* final_tag = route->get_string("final");
  if (!final_tag) return ok();
  auto position = [&](std::string_view name) { return index.find(name); };
  TOVRA_ASSIGN(std::vector<std::string> path,
               selector_path(prepared, position, *final_tag, selected, kSelectorPathMaxSteps));
  // Positions first: the index views tags inside the entries changed below.
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) at.push_back(*index.find(path[i]));
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    prepared[at[i]].as_object().set("default", json::Value(path[i + 1]));
  }
  return ok();
}

// Every entry by its tag (each once), numbered by position for the
// dependency graph, whose names are views into `known_tags` (whose elements
// stay where they are). The selected outbound gets its multiplex block, an
// entry with a server name the bootstrap resolver. `refers` notes, per node,
// whether the entry may name others (a detour, or a group's members).
Status number_entries(json::Array& prepared, json::Array& endpoints, const std::string& selected,
                      const state::TovraSettings& settings, KnownTags& known_tags, DetourGraph& graph,
                      TagNumbers& position, std::vector<char>& refers) {
  for (json::Array* list : {&prepared, &endpoints}) {
    const bool is_endpoint = list == &endpoints;
    for (json::Value& entry : *list) {
      const std::string* tag = entry.get_string("tag");
      if (!tag || tag->empty()) return fail(std::string(msg::kProviderEntryNeedsTag));
      const auto [known, added] = known_tags.insert(*tag);
      if (!added) return fail(msg::provider_duplicate_tag(*tag));
      position.insert(*known, graph.names.size());
      graph.names.push_back(*known);
      json::Object& o = entry.as_object();
      // Endpoints (WireGuard) have no multiplex, whatever the settings say.
      if (*tag == selected && settings.mux_enabled && !is_endpoint && supports_multiplex(entry)) {
        o.set("multiplex", multiplex_object(settings));
      }
      const std::string* server = entry.get_string("server");
      if (server && !net::is_ip_literal(*server) && !o.contains("domain_resolver")) {
        o.set("domain_resolver", json::Value(kDnsBootstrapTag));
      }
      refers.push_back(o.contains("detour") || is_group_type(entry.get_string("type")) ? 1 : 0);
    }
  }
  if (!known_tags.contains(selected)) return fail(msg::provider_selected_missing(selected));
  return ok();
}

// Each entry's references (detour, group members) as node numbers; one
// that names no entry is refused. An entry that `refers` does not mark has
// neither a detour nor members: it names nothing and cannot fail here.
Status link_references(const json::Array& prepared, const json::Array& endpoints, const TagNumbers& position,
                       const std::vector<char>& refers, DetourGraph& graph) {
  graph.starts = graph.names.size();
  graph.refs.resize(graph.names.size());
  std::size_t node = 0;
  for (const json::Array* list : {&prepared, &endpoints}) {
    for (const json::Value& entry : *list) {
      if (!refers[node]) {
        ++node;
        continue;
      }
      TOVRA_ASSIGN(const std::vector<std::string_view> refs, provider_outbound_ref_views(entry));
      std::vector<std::size_t>& node_refs = graph.refs[node++];
      node_refs.reserve(refs.size());
      for (std::string_view ref : refs) {
        const std::size_t* at = position.find(ref);
        if (at == nullptr) {
          return fail(msg::provider_missing_ref(*entry.get_string("tag"), ref));
        }
        node_refs.push_back(*at);
      }
    }
  }
  return ok();
}

// The search order decides which cycle is named: the one a dependency map's
// order (by tag) finds, as check_detour_graph reports it. A cycle is found
// in any order.
Status check_no_cycle(const DetourGraph& graph) {
  Status acyclic = check_detour_cycles(graph);
  if (acyclic) return ok();
  Status named = check_detour_cycles(in_tag_order(graph));
  return fail(std::move(named ? acyclic : named).error());
}

}  // namespace

Result<PreparedProviderOutbounds> prepare_provider_outbounds(json::Object root, std::string_view selected_tag,
                                                             const state::TovraSettings& settings) {
  const std::string selected(selected_tag);
  json::Array outbounds = take_entries(root, "outbounds");
  json::Array endpoints = take_entries(root, "endpoints");
  Facts outbound_facts = entry_facts(outbounds, ProviderEntryList::outbounds);
  Facts endpoint_facts = entry_facts(endpoints, ProviderEntryList::endpoints);
  TOVRA_TRY(drop_xray_only_entries(outbounds, outbound_facts, endpoints, endpoint_facts, selected));
  TOVRA_TRY(apply_allow_list(outbounds, outbound_facts, endpoints, endpoint_facts, selected));
  TagNumbers index(outbounds.size() + 1);
  TOVRA_ASSIGN(json::Array prepared, modernise_entries(outbounds, outbound_facts, endpoints, index));
  TOVRA_TRY(point_final_selectors(root, prepared, index, selected));

  PreparedProviderOutbounds out;
  const std::size_t total = prepared.size() + endpoints.size();
  out.known_tags.reserve(total);
  DetourGraph graph;
  TagNumbers position(total);
  std::vector<char> refers;
  refers.reserve(total);
  TOVRA_TRY(number_entries(prepared, endpoints, selected, settings, out.known_tags, graph, position, refers));
  TOVRA_TRY(link_references(prepared, endpoints, position, refers, graph));
  TOVRA_TRY(check_no_cycle(graph));
  out.outbounds = std::move(prepared);
  out.endpoints = std::move(endpoints);
  if (json::Value* route = root.find("route")) out.route = std::move(*route);
  return out;
}

}  // namespace tovra::coreconfig
