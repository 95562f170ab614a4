#pragma once
// What a tunnel's text may ask of the machine's routing, judged before
// anything is written or set up, by the program that builds the text (so the
// user reads why) and by the helper that runs it (the last line): the
// engine must carry it (plain WireGuard here), it names no table of the
// system's own, and its routes take neither the machine's own ranges
// (loopback, link-local) nor a network the machine reaches directly (its
// LAN). A wider network that merely contains the LAN is allowed: the LAN's
// more specific route still wins, and a full tunnel keeps it through its
// rules. The interface's own addresses (Address) obey the same rule, routes
// or not, since the system routes each one's network onto the tunnel.
// A peer's endpoint, once resolved, is a server elsewhere: never this
// machine (loopback, link-local, unspecified) nor a host of its LAN, which
// would get the handshake, the junk and the text's chosen I packets.

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "common/net/on_link_network.h"
#include "common/result.h"
#include "common/wgconf/tunnel_config.h"

namespace tovra::wgconf {

// The routing tables a system has: Linux numbers them; Windows has one, so
// a text there may not name a Table.
enum class RoutingTables { numbered, one };

// How a peer's endpoint becomes addresses (the system's resolver; an
// address literal is itself). Error: why it cannot.
using EndpointResolver = std::function<Result<std::vector<net::IpAddress>>(const PeerEndpoint&)>;

// Error: the first refusal, as a text that names the value and says why.
// `lan` is the machine's on-link networks; those on the tunnel's own
// interface (a running tunnel of the same name) are not the LAN. Every
// address each endpoint resolves to is checked.
Status check_tunnel_text(const TunnelConfig& config, std::string_view tunnel, RoutingTables tables,
                         std::span<const net::OnLinkNetwork> lan, const EndpointResolver& resolve);

// The same, with the on-link networks read from the system (the platform's
// NetworkInterfaces::on_link_networks) only when the text installs routes
// or addresses or names an endpoint; a failed read refuses with its text.
using OnLinkReader = std::function<Result<std::vector<net::OnLinkNetwork>>()>;
Status check_tunnel_text(const TunnelConfig& config, std::string_view tunnel, RoutingTables tables,
                         const OnLinkReader& read_lan, const EndpointResolver& resolve);

// Error: `address`, what `endpoint` resolved to, is this machine's own or
// in its LAN (as above).
Status check_endpoint_address(const PeerEndpoint& endpoint, const net::IpAddress& address, std::string_view tunnel,
                              std::span<const net::OnLinkNetwork> lan);

}  // namespace tovra::wgconf
