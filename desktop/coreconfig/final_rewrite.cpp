#include "desktop/coreconfig/final_rewrite.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "common/text/text.h"
#include "desktop/coreconfig/dns_block.h"
#include "desktop/coreconfig/multiplex.h"
#include "desktop/coreconfig/outbound_sanitize.h"
#include "desktop/coreconfig/provider_graph.h"

namespace tovra::coreconfig {

using json::Object;
using json::Value;

namespace {

constexpr std::string_view kDefaultTunAddress = "172.19.0.1/30";

constexpr std::string_view kLegacyTunKeys[] = {
    "inet4_address",       "inet6_address",
    "inet4_route_address", "inet6_route_address",
    "inet4_route_exclude_address", "inet6_route_exclude_address",
    "endpoint_independent_nat"};

// Keys of Xray documents (and of old sing-box builds) that sing-box refuses.
constexpr std::string_view kForeignKeys[] = {"override_android_vpn", "domainStrategy", "domainMatcher", "balancers",
                                             "observatory",          "stats",          "api"};

void drop_legacy_special_outbounds(json::Array& list) {
  std::erase_if(list, [](const Value& entry) { return entry.is_object() && is_legacy_special_outbound(entry); });
}

bool is_foreign_key(std::string_view key) {
  for (std::string_view k : kForeignKeys) {
    if (k == key) return true;
  }
  return false;
}

void fix_tun_inbound(Object& tun) {
  for (std::string_view key : kLegacyTunKeys) tun.erase(key);
  if (!tun.contains("address")) tun.set("address", Value(json::Array{Value(kDefaultTunAddress)}));
}

// The special targets "dns"/"dns-out" and "block" were outbounds once; now
// they are actions. "proxy" and "direct" stay outbounds of a route action.
void rewrite_outbound_target(Object& object) {
  const Value* outbound = object.find("outbound");
  if (outbound == nullptr || !outbound->is_string()) return;
  const std::string_view target = outbound->as_string();
  if (unicode_lower_equals(target, "dns") || unicode_lower_equals(target, "dns-out")) {
    object.erase("outbound");
    object.set("action", Value("hijack-dns"));
  } else if (unicode_lower_equals(target, "block")) {
    object.erase("outbound");
    object.set("action", Value("reject"));
  } else if (unicode_lower_equals(target, "proxy") || unicode_lower_equals(target, "direct")) {
    object.set("action", Value("route"));
  }
}

json::Array* top_level_list(Value& document, std::string_view key) {
  if (!document.is_object()) return nullptr;
  Value* list = document.as_object().find(key);
  return list != nullptr && list->is_array() ? &list->as_array() : nullptr;
}

// Outbounds, then endpoints: every object entry.
template <class F>
void for_each_entry(Value& document, F&& f) {
  for (std::string_view key : {std::string_view("outbounds"), std::string_view("endpoints")}) {
    if (json::Array* list = top_level_list(document, key)) {
      for (Value& entry : *list) {
        if (entry.is_object()) f(entry);
      }
    }
  }
}

RuleSetTags dns_server_tags(const Value& document) {
  RuleSetTags tags;
  const Value* dns = document.get("dns");
  const Value* servers = dns != nullptr ? dns->get("servers") : nullptr;
  if (servers == nullptr || !servers->is_array()) return tags;
  for (const Value& server : servers->as_array()) {
    if (const std::string* tag = server.get_string("tag")) tags.insert(*tag);
  }
  return tags;
}

}  // namespace

bool unicode_lower_equals(std::string_view text, std::string_view lower) {
  // Lower-casing maps a code point to one or more, so a text cannot match
  // with more code points than `lower` has bytes, nor with more than four
  // bytes for each of them.
  if (text.size() > 4 * lower.size()) return false;
  std::size_t ascii = 0;
  while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
  if (ascii == text.size()) {
    // ASCII lower-cases byte for byte.
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lower[i]) return false;
    }
    return true;
  }
  // A code point starts at every byte that does not continue one; an invalid
  // byte stays as it is, and no ASCII text matches it.
  std::size_t code_points = 0;
  for (char c : text) code_points += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  if (code_points > lower.size()) return false;
  return text::unicode_lower(text) == lower;
}

std::optional<std::vector<std::string>> json_text_list(const Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return std::vector<std::string>{value->as_string()};
  if (!value->is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const Value& item : value->as_array()) {
    if (item.is_string()) texts.push_back(item.as_string());
  }
  return texts;
}

// ---- rule sets --------------------------------------------------------------

json::Array dedupe_rule_sets_by_tag(json::Array list) {
  RuleSetTags seen;
  json::Array kept;
  kept.reserve(list.size());
  for (Value& entry : list) {
    const std::string* tag = entry.get_string("tag");
    if (tag != nullptr && !tag->empty() && !seen.insert(*tag).second) continue;
    kept.push_back(std::move(entry));
  }
  return kept;
}

RuleSetTags collect_rule_set_tags(const json::Array& list) {
  RuleSetTags tags;
  for (const Value& entry : list) {
    if (const std::string* tag = entry.get_string("tag")) tags.insert(*tag);
  }
  return tags;
}

void prune_unknown_rule_set_refs(Value& route, const RuleSetTags& tags) {
  if (!route.is_object()) return;
  Value* rules = route.as_object().find("rules");
  if (rules == nullptr || !rules->is_array()) return;
  json::Array kept;
  for (Value& rule : rules->as_array()) {
    if (std::optional<Value> pruned = prune_rule_set_refs_in_rule(std::move(rule), tags)) {
      kept.push_back(std::move(*pruned));
    }
  }
  *rules = Value(std::move(kept));
}

std::optional<Value> prune_rule_set_refs_in_rule(Value rule, const RuleSetTags& tags) {
  if (!rule.is_object()) return std::nullopt;
  Object& object = rule.as_object();
  if (const Value* names = object.find("rule_set")) {
    json::Array defined;
    for (std::string& name : json_text_list(names).value_or(std::vector<std::string>{})) {
      if (tags.contains(name)) defined.emplace_back(std::move(name));
    }
    if (defined.empty()) return std::nullopt;
    object.set("rule_set", Value(std::move(defined)));
  }
  if (Value* nested = object.find("rules"); nested != nullptr && nested->is_array()) {
    json::Array kept;
    for (Value& inner : nested->as_array()) {
      if (std::optional<Value> pruned = prune_rule_set_refs_in_rule(std::move(inner), tags)) {
        kept.push_back(std::move(*pruned));
      }
    }
    if (kept.empty()) return std::nullopt;
    *nested = Value(std::move(kept));
  }
  return rule;
}

namespace {

// Every name under a member sing-box reads as "rule_set", in `rule` and its
// nested rules.
void collect_named_rule_sets(const Value& rule, RuleSetTags& names) {
  if (!rule.is_object()) return;
  for (const json::Member& m : rule.as_object()) {
    if (folds_to(m.key, "rule_set")) {
      for (std::string& name : json_text_list(&m.value).value_or(std::vector<std::string>{})) {
        names.insert(std::move(name));
      }
    } else if (folds_to(m.key, "rules") && m.value.is_array()) {
      for (const Value& inner : m.value.as_array()) collect_named_rule_sets(inner, names);
    }
  }
}

void collect_rules_names(const Value* block, RuleSetTags& names) {
  const Value* rules = block != nullptr ? block->get("rules") : nullptr;
  if (rules == nullptr || !rules->is_array()) return;
  for (const Value& rule : rules->as_array()) collect_named_rule_sets(rule, names);
}

}  // namespace

void drop_unnamed_remote_rule_sets(Value& document) {
  if (!document.is_object()) return;
  Value* route = document.as_object().find("route");
  Value* list = route != nullptr && route->is_object() ? route->as_object().find("rule_set") : nullptr;
  if (list == nullptr || !list->is_array()) return;
  RuleSetTags named;
  collect_rules_names(route, named);
  collect_rules_names(document.get("dns"), named);
  std::erase_if(list->as_array(), [&](const Value& entry) {
    const std::string* type = entry.get_string("type");
    const std::string* tag = entry.get_string("tag");
    return type != nullptr && *type == "remote" && (tag == nullptr || !named.contains(*tag));
  });
}

// ---- rewrite ----------------------------------------------------------------

namespace {

bool is_container(const Value& v) { return v.is_array() || v.is_object(); }

void sanitize_node(Value& value, bool strip);

// The work of sanitize_sing_box_tree on one object, without its children.
// Without `drop_special`, the legacy special outbounds stay in its
// "outbounds" list, for a caller that drops them as it walks the list.
void sanitize_object(Object& object, bool drop_special = true) {
  // One pass over the keys: the keys to remove, and which of the keys looked
  // at below are there at all. None of those three is ever removed here, and
  // the TUN fix adds none of them.
  std::vector<std::string> doomed;
  bool has_type = false;
  bool has_outbound = false;
  bool has_outbounds = false;
  for (const json::Member& member : object) {
    const std::string_view key = member.key;
    if (key.starts_with('_') || is_foreign_key(key)) {
      doomed.push_back(member.key);
    } else if (key == "type") {
      has_type = true;
    } else if (key == "outbound") {
      has_outbound = true;
    } else if (key == "outbounds") {
      has_outbounds = true;
    }
  }
  for (const std::string& key : doomed) object.erase(key);

  if (const Value* type = has_type ? object.find("type") : nullptr;
      type != nullptr && type->is_string() && unicode_lower_equals(type->as_string(), "tun")) {
    fix_tun_inbound(object);
  }
  if (has_outbound) rewrite_outbound_target(object);
  if (Value* outbounds = has_outbounds && drop_special ? object.find("outbounds") : nullptr;
      outbounds != nullptr && outbounds->is_array()) {
    drop_legacy_special_outbounds(outbounds->as_array());
  }
}

// With `strip`, strip_host_acting_keys in the same walk: neither step
// touches a key the other looks at.
void sanitize_node(Value& value, bool strip) {
  if (value.is_array()) {
    for (Value& item : value.as_array()) {
      if (is_container(item)) sanitize_node(item, strip);
    }
    return;
  }
  if (!value.is_object()) return;
  sanitize_object(value.as_object());
  if (strip) strip_host_acting_members(value.as_object());
  for (json::Member& member : value.as_object()) {
    if (!is_container(member.value)) continue;
    sanitize_node(member.value, strip);
    if (strip) drop_fileless_certificates(member);
  }
}

// A "domain_resolver" (a text, or an object's "server") that names no
// server of `defined` is pointed at the bootstrap resolver.
void repoint_domain_resolver(Object& entry, const RuleSetTags& defined) {
  Value* resolver = entry.find("domain_resolver");
  if (resolver == nullptr) return;
  // The object form names its server under "server".
  Value* server = resolver->is_object() ? resolver->as_object().find("server") : resolver;
  if (server == nullptr || !server->is_string() || server->as_string().empty()) return;
  if (!defined.contains(server->as_string())) *server = Value(kDnsBootstrapTag);
}

bool is_group_entry(const Value& entry) {
  const std::string* type = entry.get_string("type");
  return type != nullptr && (*type == "urltest" || *type == "selector");
}

// One entry of the top-level "outbounds" or "endpoints": sanitised with its
// host-acting keys, without "multiplex" where the type has none, its
// resolver repointed, and what the validation reads of it noted.
void rewrite_entry(Value& entry, const RuleSetTags& dns_tags, RewrittenEntries::List& seen) {
  if (!entry.is_object()) {
    sanitize_node(entry, false);
    seen.push_back({nullptr, false});
    return;
  }
  sanitize_node(entry, /*strip=*/true);
  Object& o = entry.as_object();
  // sing-box refuses "multiplex" on types that have none, whoever wrote it.
  if (o.contains("multiplex") && !supports_multiplex(entry)) o.erase("multiplex");
  repoint_domain_resolver(o, dns_tags);
  seen.push_back({o.find("tag"), o.contains("detour") || is_group_entry(entry)});
}

// sanitize_sing_box_tree on the whole document, and what
// rewrite_legacy_sing_box_fields and repoint_unknown_domain_resolvers do to
// each object entry of the top-level "outbounds" and "endpoints", in one
// walk over each list. The legacy special outbounds of the top-level list
// leave it in that walk: neither sanitising an entry nor the steps after it
// change its type.
void sanitize_document(Value& document, RewrittenEntries& seen) {
  if (!document.is_object()) {
    sanitize_node(document, false);
    return;
  }
  sanitize_object(document.as_object(), /*drop_special=*/false);
  std::optional<RuleSetTags> dns_tags;
  for (json::Member& member : document.as_object()) {
    if (!is_container(member.value)) continue;
    const bool is_outbounds = member.key == "outbounds";
    const bool entries = (is_outbounds || member.key == "endpoints") && member.value.is_array();
    if (!entries) {
      sanitize_node(member.value, false);
      continue;
    }
    // Members are in key order: "dns" is done with by now, and the tags of
    // its servers are what the resolvers may name.
    if (!dns_tags) dns_tags = dns_server_tags(document);
    json::Array& list = member.value.as_array();
    RewrittenEntries::List& noted = is_outbounds ? seen.outbounds : seen.endpoints;
    noted.reserve(list.size());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      Value& entry = list[i];
      if (is_outbounds && entry.is_object() && is_legacy_special_outbound(entry)) continue;
      rewrite_entry(entry, *dns_tags, noted);
      // Moving an object keeps its members where they are, and with them
      // the tag noted.
      if (kept != i) list[kept] = std::move(entry);
      ++kept;
    }
    list.resize(kept);
  }
}

}  // namespace

void sanitize_sing_box_tree(Value& value) { sanitize_node(value, false); }

void rewrite_legacy_rule_targets(Value& rule) {
  if (!rule.is_object()) return;
  rewrite_outbound_target(rule.as_object());
  if (Value* nested = rule.as_object().find("rules"); nested != nullptr && nested->is_array()) {
    for (Value& inner : nested->as_array()) rewrite_legacy_rule_targets(inner);
  }
}

void repoint_unknown_domain_resolvers(Value& document) {
  const RuleSetTags defined = dns_server_tags(document);
  for_each_entry(document, [&](Value& entry) { repoint_domain_resolver(entry.as_object(), defined); });
}

namespace {

// The entries' own fixes, the resolvers' among them, go in the same pass.
// That pass also leaves no legacy special outbound in the top-level list and
// no old target in a route rule, so those two need no pass of their own.
RewrittenEntries rewrite_document(Value& document) {
  RewrittenEntries seen;
  sanitize_document(document, seen);
  if (json::Array* inbounds = top_level_list(document, "inbounds")) {
    for (Value& inbound : *inbounds) {
      const std::string* type = inbound.get_string("type");
      if (type != nullptr && *type == "tun") fix_tun_inbound(inbound.as_object());
    }
  }
  // The entries stay where the walk left them from here on.
  for (auto [list, noted] : {std::pair{top_level_list(document, "outbounds"), &seen.outbounds},
                             std::pair{top_level_list(document, "endpoints"), &seen.endpoints}}) {
    if (list == nullptr) continue;
    for (std::size_t i = 0; i < noted->size(); ++i) (*noted)[i].entry = &(*list)[i];
  }
  return seen;
}

}  // namespace

RewrittenEntries rewrite_legacy_sing_box_fields(Value& document) { return rewrite_document(document); }

// ---- the whole pass ---------------------------------------------------------

Status finish_sing_box_config(Value& document, json::Array rule_sets) {
  if (!document.is_object()) return validate_sing_box_route(document);
  RuleSetTags tags;
  Value* route = document.as_object().find("route");
  // The route's own entries (a provider's) join after the added ones: of two
  // entries with one tag the added one stays, as it did when it replaced the
  // route's list.
  if (route != nullptr && route->is_object()) {
    if (Value* own = route->as_object().find("rule_set"); own != nullptr && own->is_array()) {
      for (Value& entry : own->as_array()) rule_sets.push_back(std::move(entry));
    }
  }
  if (!rule_sets.empty()) {
    json::Array merged = dedupe_rule_sets_by_tag(std::move(rule_sets));
    tags = collect_rule_set_tags(merged);
    if (route == nullptr) route = &document.as_object().set("route", Value(Object{}));
    if (route->is_object()) route->as_object().set("rule_set", Value(std::move(merged)));
  }
  if (route != nullptr) prune_unknown_rule_set_refs(*route, tags);
  drop_unnamed_remote_rule_sets(document);
  const RewrittenEntries entries = rewrite_document(document);
  return validate_sing_box_route(document, entries);
}

}  // namespace tovra::coreconfig
