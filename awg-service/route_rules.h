#pragma once
// What a tunnel's text may ask of the machine's routing, judged when the
// configuration is loaded, before anything is set up: the engine must carry
// it (plain WireGuard here), it names no table of the system's own, and its
// routes take neither the machine's own ranges (loopback, link-local) nor a
// network the machine reaches directly (its LAN). A wider network that
// merely contains the LAN is allowed: the LAN's more specific route still
// wins, and a full tunnel keeps it through its rules.

#include <span>
#include <string_view>

#include "common/result.h"
#include "common/wgconf/tunnel_config.h"
#include "platform/network_interfaces.h"

namespace tovra::awg {

// Error: the first refusal, as a text that names the value and says why.
// `lan` is the machine's on-link networks; those on the tunnel's own
// interface (a running tunnel of the same name) are not the LAN.
Status check_tunnel_text(const wgconf::TunnelConfig& config, std::string_view tunnel,
                         std::span<const platform::OnLinkNetwork> lan);

}  // namespace tovra::awg
