#include "desktop/coreconfig/provider_routing.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/text/text.h"
#include "desktop/coreconfig/final_rewrite.h"

namespace tovra::coreconfig {
namespace {

constexpr std::array<std::string_view, 4> kLocalNetworkSuffixes{"local", "localhost", "lan", "home.arpa"};

// Keys of a sing-box rule that shape what a matching rule does rather than
// what it matches.
constexpr std::array<std::string_view, 25> kNonConditionKeys{
    "action", "outbound", "invert", "type", "mode",
    // route-options
    "override_address", "override_port", "network_strategy", "fallback_network_type", "fallback_delay",
    "udp_disable_domain_unmapping", "udp_connect", "udp_timeout", "tls_fragment", "tls_fragment_fallback_delay",
    "tls_record_fragment",
    // reject, sniff, resolve
    "method", "no_drop", "sniffer", "timeout", "server", "strategy", "disable_cache", "rewrite_ttl",
    "client_subnet"};

bool is_non_condition_key(std::string_view key) {
  for (std::string_view k : kNonConditionKeys) {
    if (k == key) return true;
  }
  return false;
}

// sing-box leaves out a condition whose list is empty or whose flag is off.
bool is_void_condition(const json::Value& v) {
  return v.is_null() || (v.is_bool() && !v.as_bool()) || (v.is_array() && v.as_array().empty());
}

bool has_match_condition(const json::Object& rule) {
  for (const json::Member& m : rule) {
    if (!is_non_condition_key(m.key) && !is_void_condition(m.value)) return true;
  }
  return false;
}

// Trimmed, ASCII lower-cased, ":" -> "-".
std::string normalize_list_name(std::string_view name) {
  std::string out = text::ascii_lower(text::trim(name));
  for (char& c : out) {
    if (c == ':') c = '-';
  }
  return out;
}

json::Value text_array(std::vector<std::string> texts) {
  json::Array out;
  out.reserve(texts.size());
  for (std::string& t : texts) out.emplace_back(std::move(t));
  return out;
}

json::Value local_network_suffixes() {
  json::Array out;
  for (std::string_view s : kLocalNetworkSuffixes) out.emplace_back(s);
  return out;
}

struct PendingRuleSet {
  std::string tag;
  std::string url;
};

// The rule being converted and the rule sets it names, appended to the
// route's list only once the rule is accepted.
struct Conversion {
  json::Object rule;
  std::vector<PendingRuleSet> pending;
  bool refused = false;

  enum class List { geosite, geoip };

  // Adds the rule-set tag of a geosite or geoip list name to `tags`; refuses
  // the rule for an unsafe name.
  void add(List list, std::string_view name, std::vector<std::string>& tags) {
    if (!is_safe_rule_set_name(normalize_list_name(name))) {
      refused = true;
      return;
    }
    std::string tag = list == List::geosite ? geosite_rule_set(name) : geoip_rule_set(name);
    pending.push_back({tag, list == List::geosite ? geosite_rule_set_url(tag) : geoip_rule_set_url(tag)});
    tags.push_back(std::move(tag));
  }

  // Reads `key` as a text list (as json_text_list does) and removes it;
  // nothing (key untouched) for another type. The texts are moved out of
  // the member that leaves.
  std::optional<std::vector<std::string>> take_list(std::string_view key) {
    json::Value* v = rule.find(key);
    if (v == nullptr || !(v->is_string() || v->is_array())) return std::nullopt;
    std::vector<std::string> list;
    if (v->is_string()) {
      list.push_back(std::move(v->as_string()));
    } else {
      list.reserve(v->as_array().size());
      for (json::Value& item : v->as_array()) {
        if (item.is_string()) list.push_back(std::move(item.as_string()));
      }
    }
    rule.erase(key);
    return list;
  }

  void extend_rule_set(const std::vector<std::string>& tags) {
    if (tags.empty()) return;
    std::vector<std::string> all = json_text_list(rule.find("rule_set")).value_or(std::vector<std::string>{});
    all.insert(all.end(), tags.begin(), tags.end());
    rule.set("rule_set", text_array(std::move(all)));
  }
};

void set_target(json::Object& rule, std::string_view tag, std::string_view proxy_tag, const KnownTags* known_tags) {
  rule.set("outbound", json::Value(convert_xray_outbound_tag(tag, proxy_tag, known_tags)));
  rule.set("action", "route");
}

// Takes `key` as the target when it holds a text, and removes it.
void take_target(json::Object& rule, std::string_view key, std::string_view proxy_tag, const KnownTags* known_tags) {
  const json::Value* v = rule.find(key);
  if (!v || !v->is_string()) return;
  const std::string tag = v->as_string();
  rule.erase(key);
  set_target(rule, tag, proxy_tag, known_tags);
}

// An Xray port list ("53", "1000-2000", "53,443", or a number) as sing-box
// "port" numbers and "port_range" texts; nothing when a piece is no port.
struct PortLists {
  json::Array ports;
  json::Array ranges;
};

std::optional<std::uint16_t> port_number(std::string_view text) {
  const std::optional<std::uint64_t> n = text::parse_plus_decimal(text::trim(text));
  if (!n || *n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

std::optional<PortLists> xray_ports(const json::Value& value) {
  PortLists out;
  if (value.kind() == json::Kind::Unsigned) {
    if (value.as_unsigned() > 65535) return std::nullopt;
    out.ports.emplace_back(value.as_unsigned());
    return out;
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view rest = value.as_string();
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = text::trim(rest.substr(0, comma));
    if (const std::size_t dash = piece.find('-'); dash != std::string_view::npos) {
      const auto low = port_number(piece.substr(0, dash));
      const auto high = port_number(piece.substr(dash + 1));
      if (!low || !high || *low > *high) return std::nullopt;
      out.ranges.emplace_back(std::to_string(*low) + ":" + std::to_string(*high));
    } else if (!piece.empty()) {
      const auto port = port_number(piece);
      if (!port) return std::nullopt;
      out.ports.emplace_back(static_cast<std::uint64_t>(*port));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (out.ports.empty() && out.ranges.empty()) return std::nullopt;
  return out;
}

// Xray's port keys in sing-box's words; false when a port list cannot be read
// (the rule would match more without it).
bool convert_ports(json::Object& rule, std::string_view from, std::string_view port_key,
                   std::string_view range_key) {
  const json::Value* value = rule.find(from);
  if (value == nullptr) return true;
  // sing-box's own numeric form passes as it is.
  if (from == port_key && (value->kind() == json::Kind::Unsigned || value->is_array())) return true;
  const std::optional<PortLists> lists = xray_ports(*value);
  rule.erase(from);
  if (!lists) return false;
  if (!lists->ports.empty()) rule.set(std::string(port_key), json::Value(lists->ports));
  if (!lists->ranges.empty()) rule.set(std::string(range_key), json::Value(lists->ranges));
  return true;
}

}  // namespace

bool is_safe_rule_set_name(std::string_view name) {
  if (name.empty()) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(name.front())) return false;
  for (char c : name) {
    if (!lower_or_digit(c) && c != '.' && c != '_' && c != '!' && c != '@' && c != '-') return false;
  }
  return name.find("..") == std::string_view::npos;
}

std::string geosite_rule_set(std::string_view name) {
  const std::string n = normalize_list_name(name);
  if (n == "ru") return "geosite-category-ru";
  return "geosite-" + n;
}

std::string geoip_rule_set(std::string_view name) { return "geoip-" + normalize_list_name(name); }

std::string convert_xray_outbound_tag(std::string_view tag, std::string_view proxy_tag, const KnownTags* known_tags) {
  if (known_tags && known_tags->contains(tag)) return std::string(tag);
  const std::string lower = text::ascii_lower(tag);
  if (lower == "dns" || lower == "dns-out") return "dns-out";
  if (lower == "block") return "block";
  if (lower == "direct") return "direct";
  if (lower == "proxy") return std::string(proxy_tag);
  return known_tags ? std::string(tag) : std::string(proxy_tag);
}

void convert_logical_rule(json::Value& rule) {
  // Iterative, so that a deeply nested rule cannot exhaust the stack.
  std::vector<json::Value*> stack{&rule};
  while (!stack.empty()) {
    json::Value* v = stack.back();
    stack.pop_back();
    if (!v->is_object()) continue;
    json::Object& obj = v->as_object();
    const std::string* type = v->get_string("type");
    if (!type || !text::iequals_ascii(*type, "logical")) obj.erase("mode");
    if (json::Value* nested = obj.find("rules"); nested && nested->is_array()) {
      for (json::Value& child : nested->as_array()) stack.push_back(&child);
    }
  }
}

namespace {

// The rule's target: a later key wins, so "outbound_tag" beats
// "outboundTag", which beats "balancerTag", then "balancer", then a plain
// "outbound".
void take_rule_target(json::Object& r, std::string_view proxy_tag, const KnownTags* known_tags) {
  const json::Value* balancer_tag = r.find("balancerTag");
  if (balancer_tag && balancer_tag->is_string()) {
    take_target(r, "balancerTag", proxy_tag, known_tags);
    if (const json::Value* b = r.find("balancer"); b && b->is_string()) r.erase("balancer");
  } else {
    take_target(r, "balancer", proxy_tag, known_tags);
  }
  take_target(r, "outboundTag", proxy_tag, known_tags);
  if (const json::Value* outbound = r.find("outbound"); outbound && outbound->is_string()) {
    const std::string tag = outbound->as_string();
    set_target(r, tag, proxy_tag, known_tags);
  }
  take_target(r, "outbound_tag", proxy_tag, known_tags);
}

// Xray's "domain" list by its prefixes: full names, suffixes (the default),
// keywords, expressions and geosite lists.
void convert_domains(Conversion& c, std::vector<std::string>& domains, std::vector<std::string>& new_tags) {
  std::vector<std::string> full, suffix, keyword, regex;
  for (std::string& entry : domains) {
    if (text::starts_with_ascii_ci(entry, "geosite:")) {
      const std::string_view rest = std::string_view(entry).substr(8);
      if (text::ascii_lower(rest) == "private") {
        suffix.insert(suffix.end(), kLocalNetworkSuffixes.begin(), kLocalNetworkSuffixes.end());
      } else {
        c.add(Conversion::List::geosite, rest, new_tags);
      }
    } else if (entry.starts_with("full:")) {
      full.push_back(entry.substr(5));
    } else if (entry.starts_with("domain:")) {
      suffix.push_back(entry.substr(7));
    } else if (entry.starts_with("keyword:")) {
      keyword.push_back(entry.substr(8));
    } else if (entry.starts_with("regexp:")) {
      regex.push_back(entry.substr(7));
    } else {
      suffix.push_back(std::move(entry));
    }
  }
  json::Object& r = c.rule;
  if (!full.empty()) r.set("domain", text_array(std::move(full)));
  if (!suffix.empty()) r.set("domain_suffix", text_array(std::move(suffix)));
  if (!keyword.empty()) r.set("domain_keyword", text_array(std::move(keyword)));
  if (!regex.empty()) r.set("domain_regex", text_array(std::move(regex)));
}

// Xray's "ip" list: networks and geoip lists; anything else, a bare address
// among them, is dropped.
void convert_ips(Conversion& c, std::vector<std::string>& ips, std::vector<std::string>& new_tags) {
  std::vector<std::string> cidrs;
  for (std::string& entry : ips) {
    if (text::starts_with_ascii_ci(entry, "geoip:")) {
      const std::string_view rest = std::string_view(entry).substr(6);
      if (text::ascii_lower(rest) == "private") {
        c.rule.set("ip_is_private", true);
      } else {
        c.add(Conversion::List::geoip, rest, new_tags);
      }
    } else if (entry.find('/') != std::string::npos) {
      cidrs.push_back(std::move(entry));
    }
  }
  if (!cidrs.empty()) c.rule.set("ip_cidr", text_array(std::move(cidrs)));
}

// The rule's own "geosite" and "geoip" lists; whether it had either.
bool convert_geo_lists(Conversion& c) {
  bool had_condition = false;
  std::vector<std::string> list_tags;
  if (auto geosites = c.take_list("geosite")) {
    had_condition = true;
    for (const std::string& entry : *geosites) {
      if (entry == "private") {
        c.rule.set("domain_suffix", local_network_suffixes());
      } else {
        c.add(Conversion::List::geosite, entry, list_tags);
      }
    }
  }
  if (auto geoips = c.take_list("geoip")) {
    had_condition = true;
    for (const std::string& entry : *geoips) {
      if (entry == "private") {
        c.rule.set("ip_is_private", true);
      } else {
        c.add(Conversion::List::geoip, entry, list_tags);
      }
    }
  }
  c.extend_rule_set(list_tags);
  return had_condition;
}

}  // namespace

std::optional<json::Value> convert_provider_routing(json::Value rule, json::Array& rule_sets,
                                                    std::string_view proxy_tag, const KnownTags* known_tags,
                                                    const RuleSetFolder& rule_set_folder) {
  if (!rule.is_object()) return rule;
  Conversion c{std::move(rule.as_object()), {}, false};
  json::Object& r = c.rule;

  if (const json::Value* type = r.find("type"); type && type->is_string() && text::iequals_ascii(type->as_string(), "field")) {
    r.erase("type");
  }
  take_rule_target(r, proxy_tag, known_tags);
  // Xray-only keys sing-box refuses: a balancer that was no text, and the
  // inbound tags of Xray's own inbounds. A rule that matched only on those
  // would match all traffic here.
  bool had_condition = r.contains("inboundTag");
  for (std::string_view key : {"balancerTag", "balancer", "inboundTag"}) r.erase(key);
  if (!convert_ports(r, "port", "port", "port_range") ||
      !convert_ports(r, "sourcePort", "source_port", "source_port_range")) {
    return std::nullopt;
  }
  if (auto sources = c.take_list("source")) {
    had_condition = true;
    if (!sources->empty()) r.set("source_ip_cidr", text_array(std::move(*sources)));
  }
  std::vector<std::string> new_tags;
  if (auto domains = c.take_list("domain")) {
    had_condition = true;
    convert_domains(c, *domains, new_tags);
  }
  if (auto ips = c.take_list("ip")) {
    had_condition = true;
    convert_ips(c, *ips, new_tags);
  }
  c.extend_rule_set(new_tags);
  had_condition = convert_geo_lists(c) || had_condition;

  // A name that would leave the rule-set folder or the collection's path
  // refuses the whole rule: a rule without its list would match more.
  if (c.refused) return std::nullopt;
  // A rule whose lists all converted to nothing would match all traffic.
  if (had_condition && !has_match_condition(r)) return std::nullopt;

  json::Value out(std::move(c.rule));
  convert_logical_rule(out);
  for (const PendingRuleSet& p : c.pending) rule_sets.push_back(make_rule_set_entry(p.tag, p.url, rule_set_folder));
  return out;
}

}  // namespace tovra::coreconfig
