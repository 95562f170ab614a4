#pragma once
// The last pass over an assembled sing-box configuration: one rule-set entry
// per tag, no rule naming an undefined rule set, the whole document in the
// form the pinned sing-box accepts (no private marker keys, no Xray-only
// keys, no legacy TUN keys or special outbounds, route actions), and every
// tag reference checked. Also the small list helpers the other builders
// share.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "common/result.h"

namespace tovra::coreconfig {

// Rule-set tags that remain after the merge (exact comparison).
using RuleSetTags = std::set<std::string>;
// Tags of every outbound and endpoint of a document.
using OutboundTags = std::set<std::string>;

// A text gives a list of itself; an array its text elements in order (others
// skipped); absent (nullptr) or any other type gives nothing.
std::optional<std::vector<std::string>> json_text_list(const json::Value* value);

// Whether the full Unicode lower case of `text` is `lower` (lower-case
// ASCII), without building the lower-cased text when it cannot match.
bool unicode_lower_equals(std::string_view text, std::string_view lower);

// ---- rule sets --------------------------------------------------------------

// Keeps the first entry of each non-empty text "tag"; entries without such a
// tag always stay. Order preserved.
json::Array dedupe_rule_sets_by_tag(json::Array list);
// The text "tag" of every object entry.
RuleSetTags collect_rule_set_tags(const json::Array& list);
// "rules" of a route object, each through prune_rule_set_refs_in_rule.
void prune_unknown_rule_set_refs(json::Value& route, const RuleSetTags& tags);
// The rule with its "rule_set" names filtered to `tags` (and its nested
// logical rules pruned alike), or nothing when it is not an object or when
// nothing it names remains.
std::optional<json::Value> prune_rule_set_refs_in_rule(json::Value rule, const RuleSetTags& tags);

// ---- rewrite ----------------------------------------------------------------

// What the rewrite noted of each entry of the top-level "outbounds" and
// "endpoints" it left, in list order, so that the validation after it need
// not walk thousands of entries again: the entry, its "tag" (null without
// one) and whether it may name other entries (a "detour", or a group).
struct RewrittenEntry {
  const json::Value* tag = nullptr;
  bool refers = false;
  const json::Value* entry = nullptr;
};
struct RewrittenEntries {
  using List = std::vector<RewrittenEntry>;
  List outbounds;
  List endpoints;
};
// The whole document, in place: sanitize_sing_box_tree, the top-level
// outbounds, TUN inbounds and route rules once more, then "multiplex" removed
// from outbounds and endpoints whose type has none, host-acting keys removed
// from them (strip_host_acting_keys), and a "domain_resolver" that names no
// server of "dns"."servers" pointed at the bootstrap resolver. Returns what
// it noted of the entries it left.
RewrittenEntries rewrite_legacy_sing_box_fields(json::Value& document);
// Any value, recursively: private "_" keys, legacy TUN keys and Xray-only
// keys removed; a TUN object gets the default "address" when it has none;
// "outbound" special targets become route actions; legacy special outbounds
// leave every "outbounds" list.
void sanitize_sing_box_tree(json::Value& value);
// One rule and its nested "rules": the "outbound" rewrite only.
void rewrite_legacy_rule_targets(json::Value& rule);
// Outbounds and endpoints whose "domain_resolver" (a text, or an object's
// "server") names no tag of "dns"."servers" are pointed at "dns-bootstrap".
void repoint_unknown_domain_resolvers(json::Value& document);

// ---- validation -------------------------------------------------------------

// Tags of outbounds and endpoints, their detours and group members,
// route.final, route rules, rule-set download detours and DNS detours.
Status validate_sing_box_route(const json::Value& document);

// validate_sing_box_route on a document whose entries are as `entries`
// notes them, unchanged since.
Status validate_sing_box_route(const json::Value& document, const RewrittenEntries& entries);
// An entry's references: its "detour", then the members of a selector or
// urltest group in order; fails on an invalid detour, member or default.
Result<std::vector<std::string>> check_provider_outbound_refs(const json::Value& entry);
// The same, as views into `entry` (valid while it is unchanged).
Result<std::vector<std::string_view>> provider_outbound_ref_views(const json::Value& entry);

// Removes the "remote" entries of "route"."rule_set" that no rule of the
// route or of "dns" names: sing-box fetches each at every start, and a fetch
// that fails stops the start.
void drop_unnamed_remote_rule_sets(json::Value& document);

// ---- the whole pass ---------------------------------------------------------

// The final pass in its order: `rule_sets`, then the entries of
// "route"."rule_set" (when it is a list), deduplicated, become
// "route"."rule_set" and the rule sets a rule may name (nothing added when
// both are empty); rule references pruned; remote rule sets no rule names
// dropped; rewrite; validation.
Status finish_sing_box_config(json::Value& document, json::Array rule_sets);

}  // namespace tovra::coreconfig
