#include "common/net/ip_prefix.h"

#include <algorithm>
#include <utility>

namespace tovra::net {
namespace {

__extension__ typedef unsigned __int128 U128;

U128 to_number(const IpAddress& a) {
  U128 n = 0;
  for (std::size_t i = 0; i < a.byte_count(); ++i) n = (n << 8) | a.bytes[i];
  return n;
}

IpAddress from_number(IpFamily family, U128 n) {
  IpAddress a;
  a.family = family;
  for (std::size_t i = a.byte_count(); i-- > 0;) {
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

}  // namespace

std::optional<IpPrefix> parse_ip_prefix(std::string_view text) {
  const std::size_t slash = text.find('/');
  const std::optional<IpAddress> address = parse_ip_address(text.substr(0, slash));
  if (!address) return std::nullopt;
  const int bits = address->bit_count();
  int prefix = bits;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    prefix = 0;
    for (const char c : digits) prefix = prefix * 10 + (c - '0');
    if (prefix > bits) return std::nullopt;
  }
  return IpPrefix{*address, static_cast<std::uint8_t>(prefix)};
}

IpPrefix masked(IpPrefix prefix) {
  const int bits = prefix.address.bit_count();
  prefix.address =
      from_number(prefix.address.family, to_number(prefix.address) & ~host_mask(bits, prefix.prefix_length));
  return prefix;
}

bool contains(const IpPrefix& prefix, const IpAddress& address) {
  if (prefix.address.family != address.family) return false;
  const U128 mask = ~host_mask(address.bit_count(), prefix.prefix_length);
  return (to_number(prefix.address) & mask) == (to_number(address) & mask);
}

std::string prefix_text(const IpPrefix& prefix, MappedForm mapped) {
  return address_text(prefix.address, mapped) + "/" + std::to_string(prefix.prefix_length);
}

std::vector<IpPrefix> aggregate(const std::vector<IpPrefix>& prefixes) {
  std::vector<IpPrefix> result;
  for (IpFamily family : {IpFamily::v4, IpFamily::v6}) {
    const int bits = family == IpFamily::v4 ? 32 : 128;
    const U128 max = host_mask(bits, 0);
    std::vector<std::pair<U128, U128>> ranges;
    for (const IpPrefix& n : prefixes) {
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

}  // namespace tovra::net
