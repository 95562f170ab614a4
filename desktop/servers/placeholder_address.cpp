#include "desktop/servers/placeholder_address.h"

#include <optional>

#include "common/net/ip_address.h"
#include "common/text/text.h"
#include "common/url/url.h"

namespace tovra::servers {

bool is_placeholder_address(std::string_view address) {
  const std::string_view text = text::trim(address);
  if (text.empty()) return true;
  std::optional<net::IpAddress> ip = net::parse_ipv6(text);
  if (!ip) {
    // The host read once, as url::special_host_address reads it, for both
    // questions: its address, else its name.
    const Result<std::string> host = url::parse_special_host(text);
    if (!host) return false;
    const std::string_view read = *host;
    ip = read.starts_with('[') ? net::parse_ipv6(read.substr(1, read.size() - 2)) : net::parse_ipv4(read);
    if (!ip) return read == "localhost" || read == "localhost.";
  }
  const net::IpAddress meant = net::unmapped(*ip);
  return net::is_unspecified(meant) || meant == net::IpAddress::v4(0x7F000001) ||
         (!meant.is_v4() && net::is_loopback(meant));
}

}  // namespace tovra::servers
