#pragma once
// An IP network: an address and a prefix length.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/ip_address.h"

namespace tovra::net {

struct IpPrefix {
  IpAddress address;  // host bits as given; see `masked`
  std::uint8_t prefix_length = 0;
  bool operator==(const IpPrefix&) const = default;
};

// "a.b.c.d/n", "x::y/n" (n: one to three decimal digits, at most the
// family's bit count), or a bare address, which is a host network. The
// address is kept as written, host bits included.
std::optional<IpPrefix> parse_ip_prefix(std::string_view text);

// The network with its host bits cleared.
IpPrefix masked(IpPrefix prefix);
bool contains(const IpPrefix& prefix, const IpAddress& address);
// "address/length" with the address as `address_text` writes it.
std::string prefix_text(const IpPrefix& prefix, MappedForm mapped = MappedForm::dotted);

// The networks of each family merged into the fewest that cover the same
// addresses, each with host bits cleared: IPv4 first, each family in
// address order.
std::vector<IpPrefix> aggregate(const std::vector<IpPrefix>& prefixes);

}  // namespace tovra::net
