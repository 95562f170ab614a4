#pragma once
// A plain WireGuard server's peers on the sing-box road, held to the rule of
// the tunnel helper's endpoints (wgconf::check_endpoint_address): once
// resolved, a peer is a server elsewhere, never this machine nor a host of
// its LAN, which would get the handshake and every keepalive.

#include "common/json/value.h"
#include "common/result.h"
#include "platform/network_interfaces.h"

namespace tovra::runtime {

// For a "wireguard" outbound (`raw`, its peers list or its one-peer form):
// each peer's host resolved (platform::resolve_endpoint_addresses), every
// address checked against the machine's own ranges and the LAN as
// `interfaces` reads it, and the first written in the host's place, so that
// sing-box sends to the address checked rather than to what a later look-up
// gives. Any other outbound is left as it is. Error: the refusal, naming the
// endpoint.
Status pin_wireguard_endpoints(json::Value& raw, platform::NetworkInterfaces& interfaces);

}  // namespace tovra::runtime
