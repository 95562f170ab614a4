#pragma once
// The texts of a tunnel's text (its reading, the AmneziaWG engine's limits
// and the refusals of route_rules.h), in one place: the program and the
// helper say the same.

#include <string>

#include "common/text/text_table.h"

#include "common/net/ip_address.h"
#include "common/wgconf/tunnel_config.h"

namespace tovra::wgconf::msg {

// This library's texts (its constants, its functions and its rows).
#define TOVRA_TEXT_FILE "common/wgconf/texts.inc"
#define TOVRA_TEXT_ROWS kWgconfTextRows
#include "common/text/text_table_body.inc"

// An endpoint as written, with the address it resolved to when that is
// another text ("vpn.example:51820 (192.0.2.7)"): the {endpoint} value of
// the endpoint refusals.
inline std::string endpoint_shown(const PeerEndpoint& e, const net::IpAddress& address) {
  const bool v6 = e.host.find(':') != std::string::npos;
  std::string out = (v6 ? "[" + e.host + "]" : e.host) + ":" + std::to_string(e.port);
  const std::string text = net::address_text(address);
  if (text != e.host) out += " (" + text + ")";
  return out;
}

}  // namespace tovra::wgconf::msg
