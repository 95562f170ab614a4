#pragma once
// The provider's client profile: a JSON object in the subscription
// metadata's premium_features text that adjusts the settings each time a
// subscription is applied (expiry reminder, fragmentation, and with
// provider routing on, DNS, routing rules and ad blocking).

#include <optional>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "desktop/state/records/settings.h"

namespace tovra::subscriptions {

// One provider route rule: {match_key: [values...], "action": "reject"} for
// the targets reject and block, else {"action": "route", "outbound":
// "direct" or "proxy"}. Nothing for an empty list.
std::optional<json::Value> provider_route_rules(std::string_view match_key, const std::vector<std::string>& values,
                                                std::string_view target);

// The rule of one "kind: value -> target" entry, when it is usable.
std::optional<json::Value> provider_rule_from_entry(std::string_view entry);

// Changes `settings` by the profile in `premium_features`; a text that is not
// a JSON object changes nothing. Refused values are dropped silently; a DNS
// server is refused when the settings would refuse it, and when it is on
// this machine or its networks (localhost, or an IP literal outside the
// public ranges: loopback, private, link-local, shared, unspecified).
void apply_provider_profile_settings(state::TovraSettings& settings, std::string_view premium_features);

}  // namespace tovra::subscriptions
