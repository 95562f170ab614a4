// The provider road of the Xray builder: the provider's outbounds, balancers
// and a few other sections of its own Xray document, around our SOCKS inbound
// and log. The document is the provider's, not ours, so it passes through an
// allow-list: only sections and outbound protocols that carry the user's
// traffic reach the core, and keys that would make Xray touch local files or
// open the user's network to the provider are removed.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text/text.h"
#include "desktop/coreconfig/messages.h"
#include "desktop/coreconfig/outbound_sanitize.h"
#include "desktop/coreconfig/provider_route_filter.h"
#include "desktop/coreconfig/xray_assets.h"
#include "desktop/coreconfig/xray_roads.h"
#include "desktop/servers/runnable_check.h"

namespace tovra::coreconfig::xray {
namespace {

using json::Array;
using json::Object;
using json::Value;

// Outbound protocols that carry traffic (to a server, directly, into the
// void, or DNS queries to the core's resolver). Xray lower-cases the name
// before looking it up. "loopback" (back into an inbound) and anything Xray
// may add later stay out.
constexpr std::string_view kAllowedProtocols[] = {
    "vless", "vmess", "trojan", "shadowsocks", "socks", "http",  "wireguard",
    "hysteria", "freedom", "direct", "blackhole", "block", "dns",
};
// Of those, the ones without a server of their own; the retired global
// transport never applied to them.
constexpr std::string_view kLocalProtocols[] = {"freedom", "direct", "blackhole", "block", "dns"};

bool is_one_of(std::string_view value, std::span<const std::string_view> options) {
  return std::find(options.begin(), options.end(), value) != options.end();
}

// The protocol of an outbound as Xray looks it up, or nothing. Xray's JSON
// decoder matches member names without regard to case, and of two that
// match the last one wins: so "Protocol" after "protocol" is the one read.
std::optional<std::string> outbound_protocol(const Value& outbound) {
  if (!outbound.is_object()) return std::nullopt;
  const std::string* protocol = nullptr;
  for (const json::Member& m : outbound.as_object()) {
    if (folds_to(m.key, "protocol")) protocol = m.value.is_string() ? &m.value.as_string() : nullptr;
  }
  if (protocol == nullptr) return std::nullopt;
  return text::ascii_lower(*protocol);
}

// Whether a member Xray reads as "echConfigList", at any depth, holds
// anything but the list in base64: the DNS-server form makes Xray query
// the provider's server straight from this machine.
bool has_dns_ech(const Value& value) {
  if (value.is_array()) return std::any_of(value.as_array().begin(), value.as_array().end(), has_dns_ech);
  if (!value.is_object()) return false;
  for (const json::Member& m : value.as_object()) {
    if (folds_to(m.key, "echconfiglist")) {
      if (m.value.is_string() && !m.value.as_string().empty() && !servers::is_base64_ech_config_list(m.value.as_string())) {
        return true;
      }
    } else if (has_dns_ech(m.value)) {
      return true;
    }
  }
  return false;
}

// Xray's WireGuard outbound makes a kernel interface when it may (taking
// the provider's addresses and setting system-wide sysctls on the way);
// "noKernelTun" keeps it in the core's own user-space stack. Every spelling
// of both keys is replaced, so no later one can switch it back.
void keep_wireguard_in_userspace(Value& outbound) {
  if (outbound_protocol(outbound) != "wireguard") return;
  Object& o = outbound.as_object();
  Value settings = Object{};
  for (const json::Member& m : o) {
    if (folds_to(m.key, "settings")) settings = m.value.is_object() ? m.value : Value(Object{});
  }
  o.erase_if([](std::string_view key) { return folds_to(key, "settings"); });
  settings.as_object().erase_if([](std::string_view key) { return folds_to(key, "nokerneltun"); });
  settings.as_object().set("noKernelTun", true);
  o.set("settings", std::move(settings));
}

bool is_allowed_outbound(const Value& outbound) {
  const auto protocol = outbound_protocol(outbound);
  return protocol && is_one_of(*protocol, kAllowedProtocols) && !is_redirecting_freedom(outbound);
}

// A member of `object` whose name Xray reads as `name`.
const Value* folded_member(const Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const std::string folded = go_fold(name);
  for (const json::Member& m : object.as_object()) {
    if (go_fold(m.key) == folded) return &m.value;
  }
  return nullptr;
}

// The pinned Xray refuses a non-empty global "transport" (it was retired in
// favour of per-outbound stream settings). Its sections were the defaults of
// every outbound's stream settings, so each server outbound gets the ones it
// does not set itself, and the section itself is not written.
void fold_global_transport(Array& outbounds, const Value* transport) {
  if (transport == nullptr || !transport->is_object() || transport->as_object().empty()) return;
  for (Value& outbound : outbounds) {
    const auto protocol = outbound_protocol(outbound);
    if (!protocol || is_one_of(*protocol, kLocalProtocols)) continue;
    Object& o = outbound.as_object();
    Value* stream = o.find("streamSettings");
    if (stream == nullptr) stream = &o.set("streamSettings", Object{});
    if (!stream->is_object()) continue;
    for (const json::Member& section : transport->as_object()) {
      if (folded_member(*stream, section.key) == nullptr) stream->as_object().set(section.key, section.value);
    }
  }
}

// The pinned Xray refuses a VLESS user without "encryption"; older cores
// took its absence as "none", which is what providers mean by it.
void default_vless_encryption(Value& outbound) {
  const auto protocol = outbound_protocol(outbound);
  if (!protocol || *protocol != "vless") return;
  Value* settings = outbound.as_object().find("settings");
  if (settings == nullptr || !settings->is_object()) return;
  const auto fill = [](Value& user) {
    if (user.is_object() && folded_member(user, "encryption") == nullptr) user.as_object().set("encryption", "none");
  };
  // The flat form puts the one user in the settings themselves.
  if (settings->as_object().contains("id")) fill(*settings);
  Value* vnext = settings->as_object().find("vnext");
  if (vnext == nullptr || !vnext->is_array()) return;
  for (Value& server : vnext->as_array()) {
    Value* users = server.is_object() ? server.as_object().find("users") : nullptr;
    if (users == nullptr || !users->is_array()) continue;
    for (Value& user : users->as_array()) fill(user);
  }
}

const Value* find_outbound(const Array& outbounds, std::string_view tag) {
  for (const Value& o : outbounds) {
    const std::string* t = o.get_string("tag");
    if (t != nullptr && *t == tag) return &o;
  }
  return nullptr;
}

// Protocol names from the provider go into the message only when they are
// plain words.
std::string refusal_for(const Value& outbound) {
  const std::string* protocol = outbound.get_string("protocol");
  const bool plain = protocol != nullptr && !protocol->empty() && protocol->size() <= 32 &&
                     std::all_of(protocol->begin(), protocol->end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                              c == '-' || c == '_';
                     });
  return msg::xray_selected_protocol_not_allowed(plain ? std::string_view(*protocol) : std::string_view("(unnamed)"));
}

// The selected outbound and every outbound it dials through must be ones the
// allow-list keeps; otherwise the server cannot run as the provider wrote it.
Status check_selected_chain(const Array& outbounds, const std::string& selected) {
  std::set<std::string> seen;
  std::vector<std::string> pending{selected};
  while (!pending.empty()) {
    const std::string tag = std::move(pending.back());
    pending.pop_back();
    if (!seen.insert(tag).second) continue;
    const Value* outbound = find_outbound(outbounds, tag);
    if (outbound == nullptr) continue;  // a dangling reference is Xray's to report
    if (!is_allowed_outbound(*outbound)) return fail(refusal_for(*outbound));
    if (has_dns_ech(*outbound)) return fail(std::string(msg::kXrayEchConfigListNotBase64));
    const Value* proxy = folded_member(*outbound, "proxySettings");
    if (const Value* t = proxy != nullptr ? folded_member(*proxy, "tag") : nullptr; t && t->is_string()) {
      pending.push_back(t->as_string());
    }
    const Value* stream = folded_member(*outbound, "streamSettings");
    const Value* sockopt = stream != nullptr ? folded_member(*stream, "sockopt") : nullptr;
    if (const Value* d = sockopt != nullptr ? folded_member(*sockopt, "dialerProxy") : nullptr; d && d->is_string()) {
      pending.push_back(d->as_string());
    }
  }
  return ok();
}

// Selector entries of a balancer (a string, or the strings of an array),
// trimmed, without the blank ones.
std::vector<std::string> selector_entries(const Value& balancer) {
  std::vector<std::string> entries;
  auto add = [&entries](const Value& v) {
    if (!v.is_string()) return;
    const std::string_view trimmed = text::trim(v.as_string());
    if (!trimmed.empty()) entries.emplace_back(trimmed);
  };
  if (const Value* selector = balancer.get("selector")) {
    if (selector->is_array()) {
      for (const Value& v : selector->as_array()) add(v);
    } else {
      add(*selector);
    }
  }
  return entries;
}

const Value* fallback_of(const Value& balancer) {
  if (const Value* v = balancer.get("fallbackTag")) return v;
  return balancer.get("fallback_tag");
}

const Array* balancers_of(const Value& routing) {
  const Value* b = routing.get("balancers");
  return b != nullptr && b->is_array() ? &b->as_array() : nullptr;
}

std::optional<std::string> choose_balancer(const Value& routing, const std::set<std::string>& tags,
                                           const std::string& selected) {
  const Array* balancers = balancers_of(routing);
  if (balancers == nullptr) return std::nullopt;
  for (const Value& b : *balancers) {
    const std::string* tag = b.get_string("tag");
    if (tag == nullptr || text::trim(*tag).empty()) continue;
    const Value* fallback = fallback_of(b);
    if (fallback == nullptr || !fallback->is_string()) continue;
    const std::string_view fallback_tag = text::trim(fallback->as_string());
    if (fallback_tag.empty() || !tags.contains(std::string(fallback_tag))) continue;
    // The rule names the balancer by its tag as written: Xray looks tags
    // up exactly, so a trimmed one would name no balancer.
    for (const std::string& entry : selector_entries(b)) {
      if (selected.starts_with(entry)) return *tag;
    }
  }
  return std::nullopt;
}

// The selectors of every balancer whose fallback names a kept outbound
// exactly as written; sorted, without duplicates.
Array observatory_selectors(const Value& routing, const std::set<std::string>& tags) {
  std::set<std::string> selectors;
  if (const Array* balancers = balancers_of(routing)) {
    for (const Value& b : *balancers) {
      const Value* fallback = b.is_object() ? fallback_of(b) : nullptr;
      if (fallback == nullptr || !fallback->is_string() || !tags.contains(fallback->as_string())) continue;
      for (std::string& entry : selector_entries(b)) selectors.insert(std::move(entry));
    }
  }
  return Array(selectors.begin(), selectors.end());
}

}  // namespace

namespace {

// The outbound the user chose: the recorded selection, else the entry's own
// tag, else the server's.
std::string selected_outbound_tag(const state::TovraServer& server, const Value& raw) {
  if (const std::string* t = raw.get_string("_xray_selected_tag")) return *t;
  if (const std::string* tag = raw.get_string("tag")) return *tag;
  return server.tag;
}

// The provider's outbounds the allow-list keeps, with the global transport
// folded in, the keys that would act as a host removed and WireGuard kept
// in user space; `tags` gets the kept outbounds' tags. An outbound that
// would have Xray ask a DNS server of the provider's for its ECH list is
// left out (the selected chain is refused for it).
Array kept_outbounds(const Array& provider_outbounds, const Value& root, std::set<std::string>& tags) {
  Array outbounds;
  for (const Value& o : provider_outbounds) {
    if (!is_allowed_outbound(o) || has_dns_ech(o)) continue;
    outbounds.push_back(o);
    if (const std::string* tag = o.get_string("tag")) tags.insert(*tag);
  }
  fold_global_transport(outbounds, root.get("transport"));
  for (Value& o : outbounds) {
    strip_host_acting_keys(o);
    default_vless_encryption(o);
    keep_wireguard_in_userspace(o);
  }
  return outbounds;
}

// The provider's routing with its rules kept (when asked, and safe) or
// dropped, and a last rule that sends the local SOCKS inbound to the chosen
// outbound, or to the balancer that carries it. Returns that balancer.
std::optional<std::string> route_socks_inbound(Value& routing, const std::set<std::string>& tags,
                                               const std::string& selected, bool keep_provider_rules) {
  Object& routing_object = routing.as_object();
  const Value* rules = routing_object.find("rules");
  if (!keep_provider_rules || rules == nullptr || !rules->is_array()) {
    routing_object.set("rules", Array{});
  } else {
    // A rule that reads a file outside the asset folder leaves whole: without
    // its list it would match more.
    std::erase_if(routing_object.find("rules")->as_array(), has_unsafe_ext_reference);
    write_out_private_ranges(*routing_object.find("rules"));
  }
  std::optional<std::string> balancer = choose_balancer(routing, tags, selected);
  Object socks_rule{{"type", "field"}, {"inboundTag", Array{kSocksInboundTag}}};
  if (balancer) {
    socks_rule.set("balancerTag", *balancer);
  } else {
    socks_rule.set("outboundTag", selected);
  }
  routing_object.find("rules")->as_array().push_back(std::move(socks_rule));
  return balancer;
}

// An observatory probes the program's own address, never one of the
// provider's choosing. The plain observatory probes "probeURL" through each
// subject outbound, a freedom one among them; the burst one probes
// "destination" the same way and, when a probe fails, "connectivity"
// straight from here, which leaves (Xray then skips that check).
void replace_probe_urls(Value& observatory, bool burst) {
  if (!observatory.is_object()) return;
  if (!burst) {
    replace_probe_url_members(observatory.as_object(), "probeurl", "probeURL");
    return;
  }
  for (json::Member& m : observatory.as_object()) {
    if (!m.value.is_object() || go_fold(m.key) != "pingconfig") continue;
    replace_probe_url_members(m.value.as_object(), "destination", "destination");
    m.value.as_object().erase_if([](std::string_view key) { return go_fold(key) == "connectivity"; });
  }
}

// The provider's statistics, policy, fake DNS and observatories (probing
// the program's own address); an observatory of its own for a balancer that has
// none.
void copy_provider_blocks(Object& config, const Value& root, const Value& routing, const std::set<std::string>& tags,
                          bool has_balancer) {
  config.set("stats", root.get("stats") != nullptr ? *root.get("stats") : Value(Object{}));
  config.set("policy", root.get("policy") != nullptr
                           ? *root.get("policy")
                           : Value(Object{{"system", Object{{"statsOutboundUplink", true},
                                                            {"statsOutboundDownlink", true}}}}));
  for (std::string_view key : {"fakedns", "observatory", "burstObservatory"}) {
    const Value* v = root.get(key);
    if (v == nullptr) continue;
    Value& copied = config.set(std::string(key), *v);
    if (key != "fakedns") replace_probe_urls(copied, key == "burstObservatory");
  }
  if (!has_balancer || config.contains("observatory")) return;
  Array selectors = observatory_selectors(routing, tags);
  if (selectors.empty()) return;
  config.set("observatory", Object{{"subjectSelector", std::move(selectors)},
                                   {"probeURL", kOwnProbeUrl},
                                   {"probeInterval", "10s"},
                                   {"enableConcurrency", true}});
}

}  // namespace

Result<Value> build_provider_config(const state::TovraServer& server, const Value& raw, Value socks_inbound,
                                    bool keep_provider_rules) {
  const std::string selected = selected_outbound_tag(server, raw);
  const Value& root = *raw.get("_xray_root");
  const Value* outbounds_value = root.get("outbounds");
  if (outbounds_value == nullptr || !outbounds_value->is_array() || outbounds_value->as_array().empty()) {
    return fail(std::string(msg::kXrayProfileNoOutbounds));
  }
  const Array& provider_outbounds = outbounds_value->as_array();
  if (find_outbound(provider_outbounds, selected) == nullptr) {
    return fail(std::string(msg::kXraySelectedOutboundMissing));
  }
  TOVRA_TRY(check_selected_chain(provider_outbounds, selected));

  std::set<std::string> tags;  // of the outbounds the configuration holds
  Array outbounds = kept_outbounds(provider_outbounds, root, tags);

  // No routing gives the default; null counts as an empty object, and so
  // does any other non-object, which Xray could not read anyway.
  Value routing = Object{{"domainStrategy", "IPIfNonMatch"}, {"rules", Array{}}};
  if (const Value* r = root.get("routing")) routing = r->is_object() ? *r : Value(Object{});
  const std::optional<std::string> balancer = route_socks_inbound(routing, tags, selected, keep_provider_rules);

  Object config{{"log", fixed_log()}, {"inbounds", Array{std::move(socks_inbound)}}};
  // The provider's own "dns" never passes: its hosts and servers could point
  // names at this machine's services.
  config.set("dns", Value(Object{{"servers", Array{"1.1.1.1", "8.8.8.8"}}, {"queryStrategy", "UseIP"}}));
  copy_provider_blocks(config, root, routing, tags, balancer.has_value());
  config.set("outbounds", std::move(outbounds));
  config.set("routing", std::move(routing));
  return Value(std::move(config));
}

}  // namespace tovra::coreconfig::xray
