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
  if (!ip) ip = url::special_host_address(text);
  if (!ip) {
    const Result<std::string> host = url::parse_special_host(text);
    return host && (*host == "localhost" || *host == "localhost.");
  }
  const net::IpAddress meant = net::unmapped(*ip);
  return net::is_unspecified(meant) || meant == net::IpAddress::v4(0x7F000001) ||
         (!meant.is_v4() && net::is_loopback(meant));
}

}  // namespace tovra::servers
