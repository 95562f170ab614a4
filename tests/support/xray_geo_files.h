#pragma once
// Small geosite.dat and geoip.dat files for tests: the community lists' own
// format (a protobuf list of entries, each a code and its domains or
// ranges), with only the codes a test names. Xray finds an entry by its code
// in capitals, as these files write it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/net/ip_address.h"

namespace tovra::test {

namespace geo_detail {

inline void varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}
// A length-delimited field (wire type 2).
inline void bytes_field(std::string& out, unsigned field, std::string_view bytes) {
  varint(out, (field << 3) | 2);
  varint(out, bytes.size());
  out += bytes;
}
inline void varint_field(std::string& out, unsigned field, std::uint64_t v) {
  varint(out, field << 3);
  varint(out, v);
}
inline std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace geo_detail

// Each list: its code and its domains (matched as domain suffixes).
inline std::string geosite_dat(const std::vector<std::pair<std::string, std::vector<std::string>>>& lists) {
  using namespace geo_detail;
  constexpr unsigned kDomainSuffix = 2;
  std::string file;
  for (const auto& [code, domains] : lists) {
    std::string site;
    bytes_field(site, 1, upper(code));
    for (const std::string& d : domains) {
      std::string domain;
      varint_field(domain, 1, kDomainSuffix);
      bytes_field(domain, 2, d);
      bytes_field(site, 2, domain);
    }
    bytes_field(file, 1, site);
  }
  return file;
}

// Each list: its code and its ranges, "address/prefix" of either family.
inline std::string geoip_dat(const std::vector<std::pair<std::string, std::vector<std::string>>>& lists) {
  using namespace geo_detail;
  std::string file;
  for (const auto& [code, ranges] : lists) {
    std::string entry;
    bytes_field(entry, 1, upper(code));
    for (const std::string& range : ranges) {
      const std::size_t slash = range.find('/');
      const std::optional<net::IpAddress> address = net::parse_ip_address(range.substr(0, slash));
      std::string ip;
      if (address) ip.assign(reinterpret_cast<const char*>(address->bytes.data()), address->byte_count());
      std::string cidr;
      bytes_field(cidr, 1, ip);
      varint_field(cidr, 2, std::stoul(range.substr(slash + 1)));
      bytes_field(entry, 2, cidr);
    }
    bytes_field(file, 1, entry);
  }
  return file;
}

}  // namespace tovra::test
