#include "desktop/coreconfig/route_block.h"

#include <array>
#include <initializer_list>
#include <utility>

#include "common/net/ip_address.h"
#include "common/net/ip_prefix.h"
#include "common/text/text.h"
#include "desktop/coreconfig/dns_block.h"
#include "desktop/coreconfig/provider_route_filter.h"
#include "desktop/coreconfig/provider_routing.h"
#include "desktop/servers/server_identity.h"
#include "desktop/state/store/connection_settings.h"

namespace tovra::coreconfig {
namespace {

struct BuiltinRuleSet {
  std::string_view tag;
  std::string_view url;
};

constexpr std::array<BuiltinRuleSet, 11> kBuiltinRuleSets{{
    {"geosite-category-ads-all", "https://raw.githubusercontent.com/SagerNet/sing-geosite/rule-set/geosite-category-ads-all.srs"},
    {"legiz-ru-bundle", "https://raw.githubusercontent.com/legiz-ru/sb-rule-sets/main/ru-bundle.srs"},
    {"legiz-rknasnblock", "https://raw.githubusercontent.com/legiz-ru/sb-rule-sets/main/rknasnblock.srs"},
    {"roscomvpn-geosite-category-ru", "https://cdn.jsdelivr.net/gh/hydraponique/roscomvpn-geosite/release/sing-box/category-ru.srs"},
    {"roscomvpn-geoip-whitelist", "https://cdn.jsdelivr.net/gh/hydraponique/roscomvpn-geoip/release/sing-box/whitelist.srs"},
    {"roscomvpn-geoip-direct", "https://cdn.jsdelivr.net/gh/hydraponique/roscomvpn-geoip/release/sing-box/direct.srs"},
    {"geosite-category-ru", "https://raw.githubusercontent.com/SagerNet/sing-geosite/rule-set/geosite-category-ru.srs"},
    {"geoip-ru", "https://raw.githubusercontent.com/SagerNet/sing-geoip/rule-set/geoip-ru.srs"},
    {"geosite-netflix", "https://raw.githubusercontent.com/SagerNet/sing-geosite/rule-set/geosite-netflix.srs"},
    {"geosite-disney", "https://raw.githubusercontent.com/SagerNet/sing-geosite/rule-set/geosite-disney.srs"},
    {"geosite-youtube", "https://raw.githubusercontent.com/SagerNet/sing-geosite/rule-set/geosite-youtube.srs"},
}};

constexpr std::array<std::string_view, 19> kRuDirectSuffixes{
    "ru",         "su",       "xn--p1ai",  "2ip.ru",   "2ip.io",     "2ip.ua",       "2ip.me",
    "2ip.kz",     "2ip.su",   "reg.ru",    "yandex.ru", "ya.ru",     "vk.com",       "vk.ru",
    "mail.ru",    "gosuslugi.ru", "sberbank.ru", "tbank.ru", "vtb.ru"};

constexpr std::string_view kAdsTag = "geosite-category-ads-all";

json::Value text_array(std::initializer_list<std::string_view> texts) {
  json::Array out;
  for (std::string_view t : texts) out.emplace_back(t);
  return out;
}

json::Object route_to(std::string_view outbound) {
  json::Object rule;
  rule.set("action", "route");
  rule.set("outbound", json::Value(outbound));
  return rule;
}

json::Object action_rule(std::string_view action) {
  json::Object rule;
  rule.set("action", json::Value(action));
  return rule;
}

json::Object with(json::Object rule, std::string key, json::Value value) {
  rule.set(std::move(key), std::move(value));
  return rule;
}

json::Object udp_443(json::Object rule) {
  rule.set("network", "udp");
  rule.set("port", 443);
  return rule;
}

void append_builtin_rule_set(json::Array& rule_sets, std::string_view tag, const RuleSetFolder& folder) {
  for (const BuiltinRuleSet& b : kBuiltinRuleSets) {
    if (b.tag == tag) {
      rule_sets.push_back(make_rule_set_entry(b.tag, b.url, folder));
      return;
    }
  }
}

// Appends each tag's entry and returns the "rule_set" condition naming them.
json::Value use_builtin_rule_sets(json::Array& rule_sets, std::initializer_list<std::string_view> tags,
                                  const RuleSetFolder& folder) {
  for (std::string_view tag : tags) append_builtin_rule_set(rule_sets, tag, folder);
  return text_array(tags);
}

bool has_white_space(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (text::is_unicode_white_space(text::next_code_point(s, pos))) return true;
  }
  return false;
}

// Keeps the connection to the server itself off the tunnel.
std::optional<json::Object> server_bypass_rule(const state::TovraServer& server) {
  const std::string host = servers::normalize_host(server.address);
  if (host.empty() || host.find('/') != std::string::npos || host.find('\\') != std::string::npos ||
      has_white_space(host)) {
    return std::nullopt;
  }
  if (auto cidr = host_cidr(host)) return with(route_to("direct"), "ip_cidr", text_array({*cidr}));
  return with(route_to("direct"), "domain", text_array({host}));
}

void append_provider_rule(json::Array& rules, json::Value rule, json::Array& rule_sets,
                          std::string_view proxy_tag, const KnownTags* known_tags, const RuleSetFolder& folder) {
  if (rule_overrides_to_local(rule)) return;
  if (auto converted = convert_provider_routing(std::move(rule), rule_sets, proxy_tag, known_tags, folder)) {
    rules.push_back(std::move(*converted));
  }
}

}  // namespace

json::Value ru_direct_domain_suffixes() {
  json::Array out;
  for (std::string_view s : kRuDirectSuffixes) out.emplace_back(s);
  return out;
}

std::optional<std::string> host_cidr(std::string_view text) {
  const std::optional<net::IpAddress> address = net::parse_ip_address(text);
  if (!address) return std::nullopt;
  // IPv6 in the compressed lower-case form the URL host serialiser writes.
  return net::prefix_text({*address, static_cast<std::uint8_t>(address->bit_count())}, net::MappedForm::groups);
}

namespace {

// The rules that come before any profile: sniffing, TLS fragments, the
// server's own address direct, DNS hijacking.
void add_connection_rules(json::Array& rules, const state::TovraServer& server, const state::TovraSettings& settings) {
  if (settings.sniffing) rules.push_back(action_rule("sniff"));
  if (settings.tls_fragment_enabled) rules.push_back(with(action_rule("route-options"), "tls_fragment", true));
  if (auto bypass = server_bypass_rule(server)) rules.push_back(std::move(*bypass));
  if (settings.dns_hijack) {
    rules.push_back(with(action_rule("hijack-dns"), "protocol", "dns"));
    rules.push_back(with(with(action_rule("hijack-dns"), "network", "udp"), "port", 53));
    rules.push_back(with(with(action_rule("hijack-dns"), "network", "tcp"), "port", 53));
  }
}

// One rule per program with a path (packaged apps have none to match).
void add_app_rules(json::Array& rules, const state::TovraSettings& settings, std::string_view proxy_tag) {
  for (const state::AppRule& app : settings.app_rules) {
    if (text::trim(app.path).empty() || app.path.starts_with("appx://")) continue;
    json::Object rule;
    if (app.mode == "block") {
      rule = action_rule("reject");
    } else if (app.mode == "proxy") {
      rule = route_to(proxy_tag);
    } else {
      rule = route_to("direct");
    }
    rule.set("process_path", text_array({app.path}));
    rules.push_back(std::move(rule));
  }
}

void add_udp_443_rules(json::Array& rules, const state::TovraSettings& settings, std::string_view proxy_tag) {
  if (settings.block_quic) rules.push_back(udp_443(action_rule("reject")));
  const std::optional<state::XudpAction> action = state::xudp_action(settings);
  if (action == state::XudpAction::proxy) {
    rules.push_back(udp_443(route_to(proxy_tag)));
  } else if (action == state::XudpAction::reject) {
    rules.push_back(udp_443(action_rule("reject")));
  } else if (action == state::XudpAction::direct) {
    rules.push_back(udp_443(route_to("direct")));
  }
}

// The built-in profiles' rules and the rule sets they use.
void add_profile_rules(json::Array& rules, json::Array& sets, const state::TovraSettings& settings,
                       std::string_view proxy_tag, const RuleSetFolder& rule_set_folder) {
  using state::RoutingProfile;
  const std::optional<RoutingProfile> profile = state::routing_profile(settings);
  if (settings.block_ads || profile == RoutingProfile::ads_block) {
    rules.push_back(with(action_rule("reject"), "rule_set", use_builtin_rule_sets(sets, {kAdsTag}, rule_set_folder)));
  }
  if (profile == RoutingProfile::ru_direct) {
    rules.push_back(with(route_to("direct"), "domain_suffix", ru_direct_domain_suffixes()));
    rules.push_back(with(route_to(proxy_tag), "rule_set",
                         use_builtin_rule_sets(sets, {"legiz-ru-bundle", "legiz-rknasnblock"}, rule_set_folder)));
    rules.push_back(with(route_to("direct"), "rule_set",
                         use_builtin_rule_sets(sets,
                                               {"roscomvpn-geosite-category-ru", "roscomvpn-geoip-whitelist",
                                                "roscomvpn-geoip-direct", "geosite-category-ru", "geoip-ru"},
                                               rule_set_folder)));
  }
  if (profile == RoutingProfile::streaming) {
    rules.push_back(with(route_to(proxy_tag), "rule_set",
                         use_builtin_rule_sets(sets, {"geosite-netflix", "geosite-disney", "geosite-youtube"},
                                               rule_set_folder)));
  }
}

void add_lan_rules(json::Array& rules, const state::TovraSettings& settings) {
  if (!settings.bypass_lan) return;
  rules.push_back(with(route_to("direct"), "ip_is_private", true));
  rules.push_back(with(route_to("direct"), "domain_suffix", text_array({"local", "localhost", "lan"})));
}

}  // namespace

RouteBlock build_route_block(const state::TovraServer& server, const state::TovraSettings& settings,
                             std::string_view proxy_tag, const KnownTags* known_tags,
                             const RuleSetFolder& rule_set_folder, json::Value* provider_route_tree) {
  RouteBlock block;
  const bool provider_active = state::is_provider_routing_active(settings) && server.provider_route.is_object();

  json::Object route;
  // The provider's own rules are converted last, read in place: the route
  // gets its own "rules" below.
  json::Value provider_route;
  json::Value* provider_rules = nullptr;
  if (provider_active) {
    provider_route = provider_route_tree != nullptr ? std::move(*provider_route_tree) : server.provider_route.parse();
    route = allowed_provider_route(provider_route.as_object(), proxy_tag);
    provider_rules = provider_route.as_object().find("rules");
  }

  json::Array rules;
  json::Array& sets = block.rule_sets;
  add_connection_rules(rules, server, settings);
  add_app_rules(rules, settings, proxy_tag);
  add_udp_443_rules(rules, settings, proxy_tag);
  add_profile_rules(rules, sets, settings, proxy_tag, rule_set_folder);
  for (const json::Value& rule : settings.premium_route_rules) {
    append_provider_rule(rules, rule, sets, proxy_tag, known_tags, rule_set_folder);
  }
  add_lan_rules(rules, settings);
  if (provider_rules != nullptr && provider_rules->is_array()) {
    // The parsed route is ours: its rules are converted where they stand.
    for (json::Value& rule : provider_rules->as_array()) {
      append_provider_rule(rules, std::move(rule), sets, proxy_tag, known_tags, rule_set_folder);
    }
  }

  const bool vpn_selected_apps =
      state::apps_mode(settings) == state::AppsMode::vpn_selected && !settings.app_rules.empty();
  route.set("auto_detect_interface", true);
  route.set("default_domain_resolver", json::Value(kDnsRemoteTag));
  route.set("final", json::Value(vpn_selected_apps ? std::string_view("direct") : proxy_tag));
  route.set("rules", std::move(rules));
  block.route = std::move(route);
  return block;
}

}  // namespace tovra::coreconfig
