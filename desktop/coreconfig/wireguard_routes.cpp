#include "desktop/coreconfig/wireguard_routes.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

#include "common/text/text.h"
#include "common/url/ip_literal.h"
#include "desktop/coreconfig/messages.h"
#include "desktop/state/engine_choice.h"

namespace tovra::coreconfig {
namespace {

__extension__ typedef unsigned __int128 U128;

constexpr std::size_t kMaxQuickConfigBytes = 1024 * 1024;

int address_bits(IpFamily family) { return family == IpFamily::v4 ? 32 : 128; }
std::size_t address_bytes(IpFamily family) { return family == IpFamily::v4 ? 4 : 16; }

unsigned parse_decimal(std::string_view digits) {
  unsigned value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

// `text` is a valid dotted IPv4 literal.
void write_ipv4(std::string_view text, std::uint8_t* out) {
  for (int i = 0; i < 4; ++i) {
    const std::size_t dot = text.find('.');
    out[i] = static_cast<std::uint8_t>(parse_decimal(text.substr(0, dot)));
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
}

// `text` is a valid IPv6 literal: groups around at most one "::", maybe an
// IPv4 tail.
std::array<std::uint8_t, 16> ipv6_bytes(std::string_view text) {
  auto parse_groups = [](std::string_view part, std::vector<std::uint8_t>& out) {
    while (!part.empty()) {
      const std::size_t colon = part.find(':');
      const std::string_view group = part.substr(0, colon);
      if (group.find('.') != std::string_view::npos) {
        std::uint8_t v4[4];
        write_ipv4(group, v4);
        out.insert(out.end(), v4, v4 + 4);
      } else {
        unsigned value = 0;
        std::from_chars(group.data(), group.data() + group.size(), value, 16);
        out.push_back(static_cast<std::uint8_t>(value >> 8));
        out.push_back(static_cast<std::uint8_t>(value & 0xff));
      }
      part = colon == std::string_view::npos ? std::string_view() : part.substr(colon + 1);
    }
  };
  std::vector<std::uint8_t> head, tail;
  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    parse_groups(text, head);
  } else {
    parse_groups(text.substr(0, gap), head);
    parse_groups(text.substr(gap + 2), tail);
  }
  std::array<std::uint8_t, 16> bytes{};
  std::copy(head.begin(), head.end(), bytes.begin());
  std::copy(tail.begin(), tail.end(), bytes.end() - static_cast<std::ptrdiff_t>(tail.size()));
  return bytes;
}

U128 to_number(const IpAddress& a) {
  U128 n = 0;
  for (std::size_t i = 0; i < address_bytes(a.family); ++i) n = (n << 8) | a.bytes[i];
  return n;
}

IpAddress from_number(IpFamily family, U128 n) {
  IpAddress a{family, {}};
  for (std::size_t i = address_bytes(family); i-- > 0;) {
    a.bytes[i] = static_cast<std::uint8_t>(n & 0xff);
    n >>= 8;
  }
  return a;
}

// Addresses covered below the prefix: 2^(bits - prefix) - 1.
U128 host_mask(int bits, int prefix) {
  const int host_bits = bits - prefix;
  if (host_bits >= 128) return ~U128(0);
  return (U128(1) << host_bits) - 1;
}

IpNetwork clear_host_bits(IpNetwork net) {
  const int bits = address_bits(net.address.family);
  net.address = from_number(net.address.family, to_number(net.address) & ~host_mask(bits, net.prefix_length));
  return net;
}

std::unexpected<Error> route_error() { return fail(std::string(msg::kWireGuardRouteInvalid)); }

// Each item of a comma list; an empty item fails like any bad one.
Status parse_route_list(std::string_view value, std::vector<IpNetwork>& out) {
  while (true) {
    const std::size_t comma = value.find(',');
    TOVRA_ASSIGN(IpNetwork net, parse_route_net(text::trim(value.substr(0, comma))));
    out.push_back(net);
    if (comma == std::string_view::npos) return ok();
    value = value.substr(comma + 1);
  }
}

std::vector<IpNetwork> default_networks(const WireGuardRoutes& routes) {
  std::vector<IpNetwork> defaults;
  for (const IpNetwork& n : aggregate_networks(routes.allowed_ips)) {
    if (n.prefix_length == 0) defaults.push_back(n);
  }
  return defaults;
}

}  // namespace

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  IpAddress a;
  if (url::is_ipv4_literal(text)) {
    a.family = IpFamily::v4;
    write_ipv4(text, a.bytes.data());
    return a;
  }
  if (url::is_ipv6_literal(text)) {
    a.family = IpFamily::v6;
    a.bytes = ipv6_bytes(text);
    return a;
  }
  return std::nullopt;
}

std::string ip_address_text(const IpAddress& a) {
  if (a.family == IpFamily::v4) {
    return std::to_string(a.bytes[0]) + "." + std::to_string(a.bytes[1]) + "." + std::to_string(a.bytes[2]) + "." +
           std::to_string(a.bytes[3]);
  }
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned(a.bytes[2 * i]) << 8) | a.bytes[2 * i + 1];
  // IPv4-mapped addresses keep the dotted form of their IPv4 part.
  if (std::all_of(groups, groups + 5, [](unsigned g) { return g == 0; }) && groups[5] == 0xffff) {
    return "::ffff:" + std::to_string(a.bytes[12]) + "." + std::to_string(a.bytes[13]) + "." +
           std::to_string(a.bytes[14]) + "." + std::to_string(a.bytes[15]);
  }
  // The longest run of two or more zero groups (the first of equals) is "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::string group;
    for (unsigned v = groups[i]; group.empty() || v != 0; v >>= 4) group.insert(group.begin(), kHex[v & 0xf]);
    out += group;
  }
  return out;
}

Result<std::string> awg_quick_config(const state::TovraServer& server) {
  if (!state::is_awg_engine_server(server)) return fail(std::string(msg::kNotAmneziaWgProfile));
  const std::string* stored = server.raw.get_string("_awg_quick_config");
  if (stored == nullptr || text::trim(*stored).empty()) return fail(std::string(msg::kAwgQuickConfigMissing));
  const std::string& config = *stored;
  if (config.size() > kMaxQuickConfigBytes || config.find('\0') != std::string::npos) {
    return fail(std::string(msg::kAwgQuickConfigInvalid));
  }
  // Hook commands would run as the tunnel service; any line, in any section,
  // comment or not, that sets one is refused.
  for (std::size_t start = 0; start <= config.size();) {
    std::size_t end = config.find('\n', start);
    if (end == std::string::npos) end = config.size();
    std::string_view line(config.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (const std::size_t eq = line.find('='); eq != std::string_view::npos) {
      const std::string key = text::ascii_lower(text::trim(line.substr(0, eq)));
      if (key == "preup" || key == "postup" || key == "predown" || key == "postdown") {
        return fail(std::string(msg::kWireGuardHooksNotAllowed));
      }
    }
    start = end + 1;
  }
  return config;
}

Result<IpNetwork> parse_route_net(std::string_view item) {
  const std::size_t slash = item.find('/');
  const std::optional<IpAddress> address = parse_ip_address(item.substr(0, slash));
  if (!address) return route_error();
  const int bits = address_bits(address->family);
  int prefix = bits;
  if (slash != std::string_view::npos) {
    const std::string_view digits = item.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return route_error();
    }
    prefix = static_cast<int>(parse_decimal(digits));
    if (prefix > bits) return route_error();
  }
  return IpNetwork{*address, static_cast<std::uint8_t>(prefix)};
}

Result<WireGuardRoutes> parse_wireguard_routes(std::string_view text) {
  WireGuardRoutes routes;
  std::string section;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);

    line = text::trim(line.substr(0, line.find_first_of("#;")));
    if (line.empty()) continue;
    if (line.front() == '[') {
      section = std::string(line);
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = text::trim(line.substr(0, eq));
    const std::string_view value = text::trim(line.substr(eq + 1));

    if (text::iequals_ascii(section, "[Interface]")) {
      if (text::iequals_ascii(key, "Table")) {
        routes.routes_enabled = !text::iequals_ascii(value, "off");
      } else if (text::iequals_ascii(key, "Address")) {
        std::vector<IpNetwork> nets;
        TOVRA_TRY(parse_route_list(value, nets));
        for (const IpNetwork& n : nets) routes.interface_addresses.push_back(n.address);
      }
    } else if (text::iequals_ascii(section, "[Peer]") && text::iequals_ascii(key, "AllowedIPs")) {
      std::vector<IpNetwork> nets;
      TOVRA_TRY(parse_route_list(value, nets));
      for (const IpNetwork& n : nets) routes.allowed_ips.push_back(clear_host_bits(n));
    }
  }
  // Networks of a family the interface has no address of cannot be routed.
  std::erase_if(routes.allowed_ips, [&routes](const IpNetwork& n) {
    return std::none_of(routes.interface_addresses.begin(), routes.interface_addresses.end(),
                        [&n](const IpAddress& a) { return a.family == n.address.family; });
  });
  return routes;
}

std::vector<IpNetwork> aggregate_networks(std::vector<IpNetwork> networks) {
  std::vector<IpNetwork> result;
  for (IpFamily family : {IpFamily::v4, IpFamily::v6}) {
    const int bits = address_bits(family);
    const U128 max = host_mask(bits, 0);
    std::vector<std::pair<U128, U128>> ranges;
    for (const IpNetwork& n : networks) {
      if (n.address.family != family) continue;
      const U128 mask = host_mask(bits, n.prefix_length);
      const U128 start = to_number(n.address) & ~mask;
      ranges.emplace_back(start, start | mask);
    }
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<U128, U128>> merged;
    for (const auto& r : ranges) {
      if (!merged.empty() && (merged.back().second == max || r.first <= merged.back().second + 1)) {
        merged.back().second = std::max(merged.back().second, r.second);
      } else {
        merged.push_back(r);
      }
    }
    // Each merged range as the fewest aligned blocks, largest first.
    for (auto [start, end] : merged) {
      while (true) {
        int prefix = 0;
        while ((start & host_mask(bits, prefix)) != 0 || (start | host_mask(bits, prefix)) > end) ++prefix;
        result.push_back({from_number(family, start), static_cast<std::uint8_t>(prefix)});
        const U128 last = start | host_mask(bits, prefix);
        if (last >= end) break;
        start = last + 1;
      }
    }
  }
  return result;
}

bool is_full_tunnel(const WireGuardRoutes& routes) {
  return routes.routes_enabled && !default_networks(routes).empty();
}

std::optional<IpAddress> full_tunnel_interface_address(const WireGuardRoutes& routes) {
  const std::vector<IpNetwork> defaults = default_networks(routes);
  if (defaults.size() != 1) return std::nullopt;
  for (const IpAddress& a : routes.interface_addresses) {
    if (a.family == defaults.front().address.family) return a;
  }
  return std::nullopt;
}

}  // namespace tovra::coreconfig
