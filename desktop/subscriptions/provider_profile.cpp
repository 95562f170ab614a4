/*
 * Reads the provider's JSON profile and writes what it accepts straight into a settings record.
 * The public entry parses the text and passes each section to a helper; a member that is missing
 * or of the wrong type counts as not given. The DNS and routing sections run only while provider
 * routing is active, in a fixed order: routing picks a profile first, because that profile can
 * name the DNS preset applied after it.
 */
#include "desktop/subscriptions/provider_profile.h"

#include <string>

#include "common/json/reader.h"
#include "common/net/ip_address.h"
#include "common/text/text.h"
#include "desktop/coreconfig/dns_block.h"
#include "desktop/state/records/messages.h"
#include "desktop/state/records/settings_validation.h"
#include "desktop/state/store/connection_settings.h"

namespace tovra::subscriptions {
namespace {

using json::Object;
using json::Value;

const Value* member(const Object& o, std::string_view key) { return o.find(key); }

// The pointer leads into the parsed document, so it must not outlive it. Null covers both a
// missing member and one of another type.
const std::string* text_of(const Object& o, std::string_view key) {
  const Value* v = o.find(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

// Three answers: callers compare with true or false, and an absent or mistyped member equals
// neither.
std::optional<bool> bool_of(const Object& o, std::string_view key) {
  const Value* v = o.find(key);
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->as_bool();
}

const Object* object_of(const Object& o, std::string_view key) {
  const Value* v = o.find(key);
  return v != nullptr && v->is_object() ? &v->as_object() : nullptr;
}

// A text, or the text elements of an array in order.
std::vector<std::string> text_list(const Object& o, std::string_view key) {
  std::vector<std::string> out;
  const Value* v = o.find(key);
  if (v == nullptr) return out;
  if (v->is_string()) {
    out.push_back(v->as_string());
  } else if (v->is_array()) {
    for (const Value& e : v->as_array())
      if (e.is_string()) out.push_back(e.as_string());
  }
  return out;
}

// The first object of the array under `key` whose "id" text equals `id`.
const Object* element_with_id(const Object& o, std::string_view key, std::string_view id) {
  const Value* list = o.find(key);
  if (list == nullptr || !list->is_array()) return nullptr;
  for (const Value& e : list->as_array()) {
    if (!e.is_object()) continue;
    const std::string* eid = text_of(e.as_object(), "id");
    if (eid && *eid == id) return &e.as_object();
  }
  return nullptr;
}

void reset_dns(state::TovraSettings& s) {
  const state::TovraSettings d = state::default_settings();
  s.remote_dns = d.remote_dns;
  s.local_dns = d.local_dns;
  s.dns_primary = d.dns_primary;
  s.dns_secondary = d.dns_secondary;
}

// The local resolver is asked straight from this machine, past the tunnel:
// a provider's DNS server on this machine, link-local or in a private
// network would have the profile send requests to this machine's services
// or its LAN. The server is judged as the sing-box configuration will hold
// it. A name is not resolved here.
bool is_off_machine_dns(std::string_view endpoint) {
  const Value server = coreconfig::parse_dns_endpoint("provider", endpoint, std::nullopt);
  const std::string* written = server.get_string("server");
  if (written == nullptr) return false;
  std::string host = text::ascii_lower(*written);
  // An IPv6 literal may come in brackets: "[::1]" becomes "::1" here, so it is judged as an
  // address and not as a name.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty() || host == "localhost" || host.ends_with(".localhost")) return false;
  if (const std::optional<net::IpAddress> address = net::parse_ip_address(host)) return net::is_public_address(*address);
  // Digits and dots alone are a shortened address ("127.1") to some resolvers.
  return host.find_first_not_of("0123456789.") != std::string::npos;
}

bool dns_ok(std::string_view server) {
  return state::validate_dns_endpoint(server, state::msg::kProviderDnsLabel).has_value() && is_off_machine_dns(text::trim(server));
}

void apply_fragmentation(state::TovraSettings& s, const Object& f) {
  // Anything but an explicit true leaves the present values alone, false included. The three
  // values below are judged separately, so a refused one does not hold back the others.
  if (bool_of(f, "enabled") != true) return;
  if (const std::string* mode = text_of(f, "mode"); mode && state::is_simple_token(*mode)) s.fragment_packets = *mode;
  // The provider's "packets" carries the length and its "length" the interval.
  if (const std::string* packets = text_of(f, "packets");
      packets && state::validate_number_range(*packets, state::msg::kFragmentLengthLabel, 1, 1500))
    s.fragment_length = *packets;
  if (const std::string* length = text_of(f, "length");
      length && state::validate_number_range(*length, state::msg::kFragmentIntervalLabel, 0, 60000))
    s.fragment_interval = *length;
}

// An explicit true sets both resolvers to the one server, or leaves them alone when dns_ok refuses
// it; an explicit false restores the defaults; no value leaves the resolvers as they are.
void apply_doh(state::TovraSettings& s, const Object& doh) {
  const auto enabled = bool_of(doh, "enabled");
  if (enabled == true) {
    if (const std::string* server = text_of(doh, "server"); server && dns_ok(*server)) {
      s.remote_dns = *server;
      s.local_dns = *server;
    }
  } else if (enabled == false) {
    reset_dns(s);
  }
  // Independent of "enabled": it is taken even when DoH is off or its server was refused.
  if (auto pre = bool_of(doh, "preResolve")) s.fake_dns = *pre;
}

// Applies "routingProfiles"; answers the chosen profile, if any.
const Object* apply_routing_profiles(state::TovraSettings& s, const Object& r) {
  // What a previous profile may have set is cleared first, so each early return below leaves plain
  // global routing with no provider rules and no ad blocking.
  s.premium_route_rules.clear();
  s.routing_profile = std::string(state::text_of(state::RoutingProfile::global));
  s.provider_route = false;
  s.block_ads = false;
  // Only an explicit false switches the section off; a missing "enabled" counts as on.
  if (bool_of(r, "enabled") == false) return nullptr;
  const Value* profiles = member(r, "profiles");
  if (profiles == nullptr || !profiles->is_array() || profiles->as_array().empty()) return nullptr;
  const std::string* active_text = text_of(r, "active");
  const std::string active = active_text ? *active_text : std::string();
  const Object* chosen = element_with_id(r, "profiles", active);
  // No profile has the active id, so the first element stands in. When that one is not an object
  // nothing is chosen, even if later elements are objects.
  if (chosen == nullptr) {
    const Value& first = profiles->as_array().front();
    if (!first.is_object()) return nullptr;
    chosen = &first.as_object();
  }

  std::vector<Value> rules;
  struct ListRule {
    std::string_view key, match, target;
  };
  // The order here is the order of the stored rules: direct lists, then proxy, then block, and the
  // provider's own entries last.
  for (const ListRule lr : {ListRule{"directGeoip", "geoip", "direct"}, ListRule{"directGeosite", "geosite", "direct"},
                            ListRule{"proxyGeosite", "geosite", "proxy"}, ListRule{"blockGeosite", "geosite", "block"}}) {
    if (auto rule = provider_route_rules(lr.match, text_list(*chosen, lr.key), lr.target)) rules.push_back(std::move(*rule));
  }
  if (const Value* entries = member(*chosen, "providerRules"); entries != nullptr && entries->is_array()) {
    for (const Value& e : entries->as_array())
      if (e.is_string())
        if (auto rule = provider_rule_from_entry(e.as_string())) rules.push_back(std::move(*rule));
  }
  bool ads = false;
  for (const auto& g : text_list(*chosen, "blockGeosite")) ads = ads || g == "category-ads-all";
  s.block_ads = ads;
  s.premium_route_rules = std::move(rules);
  s.provider_route = true;
  s.routing_profile = std::string(state::text_of(state::RoutingProfile::provider_custom));
  return chosen;
}

void apply_dns_profiles(state::TovraSettings& s, const Object& d, const Object* routing, const Object* chosen) {
  std::string id;
  // A dnsProfile named by the chosen routing profile wins over "active", even when no preset has
  // that id: "active" is not tried afterwards.
  const std::string* from_profile = chosen != nullptr ? text_of(*chosen, "dnsProfile") : nullptr;
  if (from_profile) {
    id = *from_profile;
  } else if (const std::string* active = text_of(d, "active")) {
    id = *active;
  }
  const Object* preset = element_with_id(d, "presets", id);
  // With a routing section present, block_ads was already decided there and must survive; only
  // without one is it cleared here.
  if (routing == nullptr) s.block_ads = false;
  // Comes before the preset check, so an unknown preset ends at the default resolvers and not at
  // those from "doh" or an earlier refresh.
  reset_dns(s);
  if (preset == nullptr) return;
  std::vector<std::string> servers;
  for (const auto& t : text_list(*preset, "servers")) {
    const std::string trimmed(text::trim(t));
    if (!trimmed.empty() && dns_ok(trimmed)) servers.push_back(trimmed);
  }
  // Servers A, B and C give remote and primary A, local and secondary B, and C is unused; A alone
  // fills all four. If none was accepted, the defaults set above stay.
  if (!servers.empty()) {
    s.remote_dns = servers[0];
    s.dns_primary = servers[0];
    s.local_dns = servers.size() > 1 ? servers[1] : servers[0];
    s.dns_secondary = s.local_dns;
  }
  // Can only turn blocking on: false does not undo what the routing profile asked for.
  if (bool_of(*preset, "blockAds") == true) s.block_ads = true;
}

}  // namespace

std::optional<json::Value> provider_route_rules(std::string_view match_key, const std::vector<std::string>& values,
                                                std::string_view target) {
  if (values.empty()) return std::nullopt;
  json::Array list;
  for (const auto& v : values) list.emplace_back(v);
  Object rule;
  rule.set(std::string(match_key), std::move(list));
  if (target == "reject" || target == "block") {
    rule.set("action", "reject");
  } else {
    rule.set("action", "route");
    // Of the targets left, all but "direct" go to the proxy, unknown words included, so a caller
    // must check the target beforehand, as provider_rule_from_entry does.
    rule.set("outbound", target == "direct" ? "direct" : "proxy");
  }
  return Value(std::move(rule));
}

// "GeoIP: DE -> Direct" splits at the first arrow into target "direct" and kind "geoip" with value
// "DE", and yields {"geoip":["DE"],"action":"route","outbound":"direct"}. Target and kind are
// lowered; the value keeps its letter case.
std::optional<json::Value> provider_rule_from_entry(std::string_view entry) {
  const auto arrow = entry.find("->");
  if (arrow == std::string_view::npos) return std::nullopt;
  const std::string target = text::ascii_lower(text::trim(entry.substr(arrow + 2)));
  if (target != "direct" && target != "reject" && target != "proxy" && target != "block") return std::nullopt;
  const std::string_view left = text::trim(entry.substr(0, arrow));
  std::string kind = "domain";
  std::string_view value = left;
  // Only the first colon separates the kind, so the value may hold more: "ip: 2001:db8::/32" keeps
  // its whole prefix. Without a colon the entry is taken as a domain.
  if (auto colon = left.find(':'); colon != std::string_view::npos) {
    kind = text::ascii_lower(text::trim(left.substr(0, colon)));
    value = text::trim(left.substr(colon + 1));
  }
  if (value.empty() || value.size() > 255) return std::nullopt;
  std::string_view match;
  // "full" stands for one exact name, whereas "domain" covers subdomains too, hence the crossed
  // words.
  if (kind == "ip" || kind == "cidr") match = "ip_cidr";
  else if (kind == "full") match = "domain";
  else if (kind == "domain" || kind == "suffix") match = "domain_suffix";
  else if (kind == "regex" || kind == "regexp") match = "domain_regex";
  else if (kind == "keyword") match = "domain_keyword";
  else if (kind == "geoip") match = "geoip";
  else if (kind == "geosite") match = "geosite";
  else return std::nullopt;
  return provider_route_rules(match, {std::string(value)}, target);
}

void apply_provider_profile_settings(state::TovraSettings& s, std::string_view premium_features) {
  auto doc = json::parse(premium_features);
  if (!doc || !doc->is_object()) return;
  const Object& p = doc->as_object();
  // Read once before any change, because apply_routing_profiles rewrites routing_profile and
  // provider_route further down.
  const bool provider_routing = state::is_provider_routing_active(s);

  if (const Value* days = member(p, "notifyBeforeExpireDays"); days != nullptr && days->kind() == json::Kind::Unsigned) {
    const std::uint64_t n = days->as_unsigned();
    s.subscription_expire_notify = true;
    // Held to 1..30: 0 becomes 1 and 45 becomes 30. A negative or text value never gets here.
    s.subscription_expire_days = n == 0 ? 1 : (n > 30 ? 30 : n);
  }
  if (const Object* f = object_of(p, "fragmentation")) apply_fragmentation(s, *f);
  if (provider_routing) {
    if (const Object* doh = object_of(p, "doh")) apply_doh(s, *doh);
    const Object* routing = object_of(p, "routingProfiles");
    const Object* chosen = routing != nullptr ? apply_routing_profiles(s, *routing) : nullptr;
    // The routing section is passed besides the chosen profile, so that a missing section can be
    // told from one that chose nothing.
    if (const Object* dns = object_of(p, "dnsProfiles")) apply_dns_profiles(s, *dns, routing, chosen);
  }
  if (const std::string* style = text_of(p, "connectionStyle"); style && state::kConnectButtonModeChoices.parse(*style))
    s.connect_button_mode = *style;
  if (auto ping = bool_of(p, "pingOnRefresh")) s.ping_on_start = *ping;
}

}  // namespace tovra::subscriptions
