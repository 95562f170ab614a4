// Tag references of a finished sing-box configuration: every outbound and
// endpoint has one tag of its own, and every detour, group member, route
// target, rule-set download detour and DNS detour names one of them.

#include <string>
#include <utility>

#include "desktop/coreconfig/final_rewrite.h"
#include "desktop/coreconfig/messages.h"
#include "desktop/coreconfig/tag_numbers.h"

namespace tovra::coreconfig {

using json::Value;

namespace {

// Takes a null pointer, so a lookup result can go in unchecked: an absent member, a value of
// another type and an empty text are all refused alike.
bool is_non_empty_text(const Value* v) { return v != nullptr && v->is_string() && !v->as_string().empty(); }

// Builds the path shown in error texts, zero-based: "route.rules" with 2 gives "route.rules[2]".
std::string indexed(std::string_view base, std::size_t i) { return std::string(base) + "[" + std::to_string(i) + "]"; }


// Outbounds, then endpoints, each only when it is an array.
template <class F>
Status for_each_entry(const Value& document, F&& f) {
  // This order decides which error comes out first, because the first entry that fails ends the
  // walk. The overload that takes noted entries goes through its lists in the same order.
  for (std::string_view key : {std::string_view("outbounds"), std::string_view("endpoints")}) {
    const Value* list = document.get(key);
    if (list == nullptr || !list->is_array()) continue;
    for (const Value& entry : list->as_array()) TOVRA_TRY(f(entry));
  }
  return ok();
}

// The tags of the document being validated, as views into it: a provider
// graph has thousands of entries and many more references to look up.
class DocumentTags {
 public:
  explicit DocumentTags(std::size_t expected) : tags_(expected) {}
  // False when the tag is already there, which is how check_tag finds duplicates. The number
  // stored with each tag is always 0, since only its presence matters here.
  bool insert(std::string_view tag) { return tags_.insert(tag, 0); }
  bool contains(std::string_view tag) const { return tags_.contains(tag); }

 private:
  TagNumbers tags_;
};

// An upper bound for the tags to store: each element of either list counts, object or not, and
// gives one tag at most.
std::size_t entry_count(const Value& document) {
  std::size_t n = 0;
  for (std::string_view key : {std::string_view("outbounds"), std::string_view("endpoints")}) {
    const Value* list = document.get(key);
    if (list != nullptr && list->is_array()) n += list->as_array().size();
  }
  return n;
}

// The public checks look up an ordered set.
struct OrderedTags {
  const OutboundTags& tags;
  bool contains(std::string_view tag) const { return tags.contains(std::string(tag)); }
};

// `context` only tells the reader of the error where the reference stands; it plays no part in the
// lookup.
template <class Tags>
Status check_ref(const Tags& tags, std::string_view tag, std::string_view context) {
  if (tags.contains(tag)) return ok();
  return fail(msg::sing_box_missing_ref(context, tag));
}

// Checks a rule, then its nested rules by recursion, stopping at the first failure. The context
// grows with the depth: the first rule nested in "route.rules[2]" is reported as
// "route.rules[2].rules[0]".
template <class Tags>
Status check_rule_refs(const Value& rule, const Tags& tags, std::string_view context) {
  if (!rule.is_object()) return ok();
  // A rule may lack an "outbound": the rewrite replaces targets such as "block" with an action and
  // erases the member. One that is present must be a non-empty text.
  if (const Value* outbound = rule.get("outbound")) {
    if (!is_non_empty_text(outbound)) {
      return fail(msg::sing_box_invalid_ref(context));
    }
    TOVRA_TRY(check_ref(tags, outbound->as_string(), context));
  }
  if (const Value* nested = rule.get("rules")) {
    if (!nested->is_array()) {
      return fail(msg::sing_box_invalid_nested_rules(context));
    }
    for (std::size_t j = 0; j < nested->as_array().size(); ++j) {
      TOVRA_TRY(check_rule_refs(nested->as_array()[j], tags, std::string(context) + indexed(".rules", j)));
    }
  }
  return ok();
}

// "final", "rules" and "rule_set" may each be absent, but one that is present with the wrong type
// is an error, not skipped.
template <class Tags>
Status check_route(const Value& route, const Tags& tags) {
  if (const Value* final_tag = route.get("final")) {
    if (!is_non_empty_text(final_tag)) return fail(std::string(msg::kRouteFinalInvalid));
    TOVRA_TRY(check_ref(tags, final_tag->as_string(), "route.final"));
  }
  if (const Value* rules = route.get("rules")) {
    if (!rules->is_array()) return fail(std::string(msg::kRouteRulesInvalid));
    for (std::size_t i = 0; i < rules->as_array().size(); ++i) {
      TOVRA_TRY(check_rule_refs(rules->as_array()[i], tags, indexed("route.rules", i)));
    }
  }
  if (const Value* rule_sets = route.get("rule_set")) {
    if (!rule_sets->is_array()) return fail(std::string(msg::kRouteRuleSetInvalid));
    for (std::size_t i = 0; i < rule_sets->as_array().size(); ++i) {
      const Value* detour = rule_sets->as_array()[i].get("download_detour");
      // Without a download detour the rule set names no outbound, so there is nothing to look up.
      if (detour == nullptr) continue;
      if (!is_non_empty_text(detour)) {
        return fail(msg::rule_set_download_detour_invalid(i));
      }
      TOVRA_TRY(check_ref(tags, detour->as_string(), indexed("route.rule_set", i) + ".download_detour"));
    }
  }
  return ok();
}

template <class Tags>
Status check_dns(const Value& dns, const Tags& tags) {
  const Value* servers = dns.get("servers");
  // Without a list of servers there are no detours to check, so this passes, whereas a route's
  // "rules" or "rule_set" of the wrong type fails.
  if (servers == nullptr || !servers->is_array()) return ok();
  for (std::size_t i = 0; i < servers->as_array().size(); ++i) {
    const Value* detour = servers->as_array()[i].get("detour");
    if (detour == nullptr) continue;
    if (!is_non_empty_text(detour)) {
      return fail(msg::dns_server_detour_invalid(i));
    }
    TOVRA_TRY(check_ref(tags, detour->as_string(), indexed("dns.servers", i) + ".detour"));
  }
  return ok();
}

}  // namespace

// Collects the references without looking them up: whether each tag exists is for check_entry_refs
// to decide. The detour, if any, comes first, then the group members in list order, repeats
// included.
Result<std::vector<std::string_view>> provider_outbound_ref_views(const Value& entry) {
  const std::string* tag = entry.get_string("tag");
  // Only the error texts name the entry.
  auto label = [tag]() -> std::string_view { return tag != nullptr ? std::string_view(*tag) : "<untagged>"; };
  std::vector<std::string_view> refs;

  if (const Value* detour = entry.get("detour")) {
    if (!is_non_empty_text(detour)) return fail(msg::provider_invalid_detour("outbound", label()));
    refs.push_back(detour->as_string());
  }

  const std::string* type = entry.get_string("type");
  // Other types are done here, with the detour as their only possible reference. The comparison is
  // exact, as in is_group_entry, which decides whether the noted entries reach this check at all.
  if (type == nullptr || (*type != "urltest" && *type != "selector")) return refs;
  const Value* members = entry.get("outbounds");
  if (members == nullptr || !members->is_array() || members->as_array().empty()) {
    return fail(msg::provider_no_outbounds(*type, label()));
  }
  // Is 1 when a detour was pushed and 0 otherwise, so that the detour does not pass for a member
  // below. With detour "a", members "b" and "c" and default "a", the search starts at "b" and the
  // default is refused.
  const std::size_t first_member = refs.size();
  refs.reserve(refs.size() + members->as_array().size());
  for (const Value& member : members->as_array()) {
    if (!is_non_empty_text(&member)) return fail(msg::provider_invalid_member(*type, label()));
    refs.push_back(member.as_string());
  }

  if (*type == "selector") {
    if (const Value* default_tag = entry.get("default")) {
      if (!is_non_empty_text(default_tag)) {
        return fail(msg::provider_invalid_default("selector", label()));
      }
      bool is_member = false;
      for (std::size_t i = first_member; i < refs.size() && !is_member; ++i) is_member = refs[i] == default_tag->as_string();
      if (!is_member) {
        return fail(msg::provider_default_not_member("selector", label(), default_tag->as_string()));
      }
    }
  }
  return refs;
}

// Copies the views into strings, so the result stays valid after `entry` changes or goes away.
Result<std::vector<std::string>> check_provider_outbound_refs(const Value& entry) {
  TOVRA_ASSIGN(const std::vector<std::string_view> views, provider_outbound_ref_views(entry));
  return std::vector<std::string>(views.begin(), views.end());
}

namespace {

// The checks after the entries' own: route and DNS.
Status validate_route_and_dns(const Value& document, const DocumentTags& tags) {
  if (const Value* route = document.get("route"); route != nullptr && route->is_object()) {
    TOVRA_TRY(check_route(*route, tags));
  }
  if (const Value* dns = document.get("dns"); dns != nullptr && dns->is_object()) TOVRA_TRY(check_dns(*dns, tags));
  return ok();
}

// Both lists share one set of tags, so an outbound and an endpoint with the same tag count as
// duplicates.
Status check_tag(DocumentTags& tags, const Value* tag) {
  if (!is_non_empty_text(tag)) return fail(std::string(msg::kSingBoxTagMissing));
  if (!tags.insert(tag->as_string())) return fail(msg::sing_box_duplicate_tag(tag->as_string()));
  return ok();
}

Status check_entry_refs(const DocumentTags& tags, const Value& entry) {
  TOVRA_ASSIGN(const std::vector<std::string_view> refs, provider_outbound_ref_views(entry));
  for (std::string_view ref : refs) {
    // Looking up first avoids building the context text for references that resolve; check_ref
    // then only produces the error. The tag can be dereferenced because check_tag has already
    // accepted every entry, so this must run after that step.
    if (!tags.contains(ref)) return check_ref(tags, ref, "outbound '" + *entry.get_string("tag") + "'");
  }
  return ok();
}

}  // namespace

Status validate_sing_box_route(const Value& document) {
  DocumentTags tags(entry_count(document));
  // All tags must be in before any reference is looked up, since an entry may name one that comes
  // later: an outbound's detour may be an endpoint.
  TOVRA_TRY(for_each_entry(document, [&](const Value& entry) { return check_tag(tags, entry.get("tag")); }));
  TOVRA_TRY(for_each_entry(document, [&](const Value& entry) { return check_entry_refs(tags, entry); }));
  return validate_route_and_dns(document, tags);
}

// The same checks in the same order. An entry with neither a detour nor
// group members names no other entry and cannot fail the second step.
Status validate_sing_box_route(const Value& document, const RewrittenEntries& entries) {
  DocumentTags tags(entries.outbounds.size() + entries.endpoints.size());
  for (const RewrittenEntries::List* list : {&entries.outbounds, &entries.endpoints}) {
    // The tag is null for an entry without one or one that is not an object, and check_tag fails
    // on it as on an absent member.
    for (const RewrittenEntry& e : *list) TOVRA_TRY(check_tag(tags, e.tag));
  }
  for (const RewrittenEntries::List* list : {&entries.outbounds, &entries.endpoints}) {
    for (const RewrittenEntry& e : *list) {
      // `entry` points into the document's own lists, so adding, removing or moving entries after
      // the rewrite would leave it dangling.
      if (e.refers) TOVRA_TRY(check_entry_refs(tags, *e.entry));
    }
  }
  return validate_route_and_dns(document, tags);
}

}  // namespace tovra::coreconfig
