#pragma once
// A tunnel's DNS settings on Linux, given to systemd-resolved for the
// tunnel's link over the system bus (org.freedesktop.resolve1), the way a
// Linux desktop sets a VPN's DNS. /etc/resolv.conf is never rewritten:
// without systemd-resolved the settings are not applied; a full tunnel is
// then not run, a split one runs and its log says so.

#include <string>
#include <vector>

#include "common/net/ip_address.h"
#include "common/result.h"

namespace tovra::platform {

struct LinkDns {
  std::vector<net::IpAddress> servers;
  std::vector<std::string> search_domains;
  // The link takes every query (a full tunnel): the routing-only domain
  // "~." and the default DNS route, so no query leaves beside the tunnel.
  bool all_queries = false;
};

// The link's servers and domains set; error: why not (resolved absent or
// refusing), for the log.
Status apply_link_dns(int ifindex, const LinkDns& dns);
// Whether systemd-resolved runs on the system bus to take a link's
// settings. Error: why not.
Status link_dns_available();
// The link's settings dropped again (resolved also forgets them with the
// link). Errors are ignored.
void revert_link_dns(int ifindex);

}  // namespace tovra::platform
