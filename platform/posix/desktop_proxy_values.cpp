#include "platform/posix/desktop_proxy_values.h"

#include <algorithm>
#include <charconv>

#include "common/text/text.h"
#include "platform/messages.h"

namespace tovra::platform {

namespace {

bool carries(std::string_view host) {
  if (host.empty()) return false;
  return std::none_of(host.begin(), host.end(), [](char c) {
    return c == ';' || c == '=' || c == '[' || c == ']' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
  });
}

std::string address_text(const DesktopProxyEndpoint& endpoint) {
  const bool v6 = endpoint.host.find(':') != std::string::npos;
  return (v6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + std::to_string(endpoint.port);
}

std::optional<std::uint16_t> port_number(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// "host:port" or "[v6]:port".
std::optional<DesktopProxyEndpoint> parse_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  const auto number = port_number(port);
  if (!number || !carries(host)) return std::nullopt;
  return DesktopProxyEndpoint{std::string(host), *number};
}

std::vector<std::string_view> split_list(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(';', start), text.size());
    const std::string_view entry = text::trim(text.substr(start, end - start));
    if (!entry.empty()) out.push_back(entry);
    start = end + 1;
  }
  return out;
}

bool is_octet(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && text.size() <= 3 && ec == std::errc() && end == text.data() + text.size() && value <= 255;
}

// "10.*" -> "10.0.0.0/8", "172.16.*" -> "172.16.0.0/16", "1.2.3.*" -> "1.2.3.0/24".
std::optional<std::string> address_wildcard_network(std::string_view entry) {
  if (!entry.ends_with(".*")) return std::nullopt;
  std::string_view head = entry.substr(0, entry.size() - 2);
  std::vector<std::string_view> octets;
  while (true) {
    const std::size_t dot = head.find('.');
    octets.push_back(head.substr(0, dot));
    if (dot == std::string_view::npos) break;
    head.remove_prefix(dot + 1);
  }
  if (octets.size() > 3 || !std::all_of(octets.begin(), octets.end(), is_octet)) return std::nullopt;
  std::string network;
  for (std::string_view octet : octets) network += std::string(octet) + ".";
  for (std::size_t i = octets.size(); i < 4; ++i) network += "0.";
  network.pop_back();
  return network + "/" + std::to_string(8 * octets.size());
}

}  // namespace

std::optional<std::string> proxy_server_text(const DesktopProxyEndpoints& endpoints) {
  bool any = false;
  bool same = true;
  for (const auto& endpoint : endpoints) {
    if (!endpoint) {
      same = false;
      continue;
    }
    if (!carries(endpoint->host)) return std::nullopt;
    any = true;
    same = same && *endpoint == *endpoints.front();
  }
  if (!any) return std::nullopt;
  if (same) return address_text(*endpoints.front());
  std::string text;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    if (!endpoints[i]) continue;
    if (!text.empty()) text += ';';
    text += std::string(kDesktopProxyProtocols[i]) + "=" + address_text(*endpoints[i]);
  }
  return text;
}

Result<DesktopProxyEndpoints> parse_proxy_server_text(std::string_view text) {
  const auto refused = [&] { return fail(msg::desktop_proxy_server_refused(text)); };
  const std::vector<std::string_view> entries = split_list(text);
  if (entries.empty()) return refused();
  DesktopProxyEndpoints endpoints;
  if (entries.size() == 1 && entries.front().find('=') == std::string_view::npos) {
    const auto endpoint = parse_address(entries.front());
    if (!endpoint) return refused();
    endpoints.fill(*endpoint);
    return endpoints;
  }
  for (std::string_view entry : entries) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) return refused();
    const std::string protocol = text::ascii_lower(text::trim(entry.substr(0, equals)));
    const auto* slot = std::find(kDesktopProxyProtocols.begin(), kDesktopProxyProtocols.end(), protocol);
    const auto endpoint = parse_address(text::trim(entry.substr(equals + 1)));
    if (slot == kDesktopProxyProtocols.end() || !endpoint) return refused();
    endpoints[static_cast<std::size_t>(slot - kDesktopProxyProtocols.begin())] = *endpoint;
  }
  return endpoints;
}

std::string proxy_override_text(const std::vector<std::string>& ignore_hosts) {
  std::string text;
  for (const std::string& host : ignore_hosts) {
    if (&host != &ignore_hosts.front()) text += ';';
    text += host;
  }
  return text;
}

std::vector<std::string> ignore_hosts_from_override(std::string_view text) {
  std::vector<std::string> hosts;
  const auto add = [&](std::string host) {
    if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(std::move(host));
  };
  for (std::string_view entry : split_list(text)) {
    if (text::iequals_ascii(entry, "<local>")) continue;
    if (text::iequals_ascii(entry, "<-loopback>")) {
      for (const char* loopback : {"localhost", "127.0.0.0/8", "::1"}) add(loopback);
    } else if (auto network = address_wildcard_network(entry)) {
      add(std::move(*network));
    } else {
      add(std::string(entry));
    }
  }
  return hosts;
}

}  // namespace tovra::platform
