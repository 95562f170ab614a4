#include "desktop/coreconfig/dns_block.h"

#include <charconv>

#include "common/net/ip_address.h"
#include "common/net/ip_prefix.h"
#include "common/text/text.h"
#include "common/url/url.h"
#include "desktop/coreconfig/route_block.h"

namespace tovra::coreconfig {

namespace {

constexpr std::string_view kFallbackHost = "1.1.1.1";

std::string_view trim_ws(std::string_view s) { return text::trim(s); }

// The text between a leading "[" and the first "]" after it, when both exist.
std::optional<std::pair<std::string_view, std::string_view>> split_bracketed(std::string_view s) {
  if (s.empty() || s.front() != '[') return std::nullopt;
  const std::size_t close = s.find(']', 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::make_pair(s.substr(1, close - 1), s.substr(close + 1));
}

std::uint16_t parse_port_text(std::string_view port, std::uint16_t default_port) {
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  if (port.empty()) return default_port;
  for (char c : port) {
    if (c < '0' || c > '9') return default_port;
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return default_port;
  return static_cast<std::uint16_t>(value);
}

json::Object server_object(std::string_view type, std::string_view tag, std::string server,
                           std::uint16_t port) {
  json::Object o;
  o.set("type", json::Value(type));
  o.set("tag", json::Value(tag));
  o.set("server", json::Value(std::move(server)));
  o.set("server_port", json::Value(static_cast<unsigned>(port)));
  return o;
}

// The authority of "tls://host:port/..." or "quic://...": up to the first "/".
std::string_view authority_of(std::string_view rest) {
  const std::size_t slash = rest.find('/');
  return slash == std::string_view::npos ? rest : rest.substr(0, slash);
}

bool needs_bootstrap(const json::Object& server) {
  const json::Value* host = server.find("server");
  if (!host || !host->is_string()) return false;
  std::string_view h = host->as_string();
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return !net::is_ip_literal(h);
}

json::Object dns_rule(std::string_view key, json::Value condition, std::string_view server) {
  json::Object rule;
  rule.set(std::string(key), std::move(condition));
  rule.set("server", json::Value(server));
  return rule;
}

}  // namespace

std::string dns_endpoint_host(std::string_view input) {
  const std::string_view s = trim_ws(input);
  if (s.empty()) return std::string(kFallbackHost);
  if (auto bracketed = split_bracketed(s)) {
    return bracketed->first.empty() ? std::string(kFallbackHost) : std::string(bracketed->first);
  }
  if (net::is_ip_literal(s)) return std::string(s);
  return std::string(s.substr(0, s.find(':')));
}

std::uint16_t dns_endpoint_port(std::string_view input, std::uint16_t default_port) {
  const std::string_view s = trim_ws(input);
  if (auto bracketed = split_bracketed(s)) {
    const std::string_view after = bracketed->second;
    if (after.empty() || after.front() != ':') return default_port;
    return parse_port_text(after.substr(1), default_port);
  }
  if (net::is_ip_literal(s)) return default_port;
  const std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return default_port;
  return parse_port_text(s.substr(colon + 1), default_port);
}

json::Value parse_dns_endpoint(std::string_view tag, std::string_view input,
                               std::optional<std::string_view> detour) {
  const std::string_view s = trim_ws(input);
  json::Object server;
  if (s.starts_with("https://")) {
    Result<url::Url> parsed = url::parse(s);
    if (!parsed) {
      server = server_object("udp", tag, std::string(kFallbackHost), 53);
    } else {
      const std::string host =
          parsed->host ? dns_endpoint_host(*parsed->host) : std::string(kFallbackHost);
      server = server_object("https", tag, host, parsed->port_or_default().value_or(443));
      server.set("path", json::Value(parsed->path));
    }
  } else if (s.starts_with("tls://") || s.starts_with("quic://")) {
    const bool tls = s.starts_with("tls://");
    const std::string_view authority = authority_of(s.substr(tls ? 6 : 7));
    server = server_object(tls ? "tls" : "quic", tag, dns_endpoint_host(authority),
                           dns_endpoint_port(authority, 853));
  } else {
    server = server_object("udp", tag, dns_endpoint_host(s), dns_endpoint_port(s, 53));
  }
  if (detour) server.set("detour", json::Value(*detour));
  return json::Value(std::move(server));
}

bool in_fake_ip_ranges(const net::IpAddress& address) {
  for (std::string_view range : {kFakeIpRange4, kFakeIpRange6}) {
    if (net::contains(*net::parse_ip_prefix(range), address)) return true;
  }
  return false;
}

json::Value build_dns_block(const state::TovraSettings& settings, std::string_view proxy_tag) {
  const std::string& local_text =
      trim_ws(settings.local_dns).empty() ? settings.dns_secondary : settings.local_dns;
  const std::string& remote_text =
      trim_ws(settings.remote_dns).empty() ? settings.dns_primary : settings.remote_dns;

  json::Array servers;
  servers.push_back(parse_dns_endpoint(kDnsLocalTag, local_text, std::nullopt));
  servers.push_back(parse_dns_endpoint(kDnsRemoteTag, remote_text, proxy_tag));
  servers.push_back(parse_dns_endpoint(kDnsRemoteFallbackTag, settings.dns_secondary, proxy_tag));
  for (json::Value& s : servers) {
    if (needs_bootstrap(s.as_object())) s.as_object().set("domain_resolver", json::Value(kDnsBootstrapTag));
  }
  servers.push_back(json::Value(server_object("udp", kDnsBootstrapTag, std::string(kFallbackHost), 53)));
  if (settings.fake_dns) {
    json::Object fake;
    fake.set("type", json::Value("fakeip"));
    fake.set("tag", json::Value(kDnsFakeTag));
    fake.set("inet4_range", json::Value(kFakeIpRange4));
    fake.set("inet6_range", json::Value(kFakeIpRange6));
    servers.push_back(json::Value(std::move(fake)));
  }

  json::Array rules;
  if (settings.bypass_lan) {
    rules.push_back(json::Value(dns_rule(
        "domain_suffix", json::Value(json::Array{"local", "localhost", "lan", "home.arpa"}), kDnsLocalTag)));
    if (!settings.fake_dns) rules.push_back(json::Value(dns_rule("ip_is_private", json::Value(true), kDnsLocalTag)));
  }
  if (state::is_provider_profile(settings) && !settings.fake_dns) {
    rules.push_back(json::Value(dns_rule("ip_is_private", json::Value(true), kDnsLocalTag)));
  }
  if (state::routing_profile(settings) == state::RoutingProfile::ru_direct) {
    rules.push_back(json::Value(dns_rule("domain_suffix", json::Value(ru_direct_domain_suffixes()), kDnsLocalTag)));
  }
  if (settings.fake_dns) {
    rules.push_back(json::Value(dns_rule("query_type", json::Value(json::Array{"A", "AAAA"}), kDnsFakeTag)));
  }

  json::Object dns;
  dns.set("servers", json::Value(std::move(servers)));
  dns.set("rules", json::Value(std::move(rules)));
  dns.set("final", json::Value(kDnsRemoteTag));
  dns.set("strategy", json::Value(settings.dns_strategy));
  return json::Value(std::move(dns));
}

}  // namespace tovra::coreconfig
