#pragma once
// Before a TUN connection starts anything: another VPN or TUN adapter that
// holds a default route would fight sing-box's own over routing, and
// traffic would vanish; such a start is refused while nothing has changed.

#include <span>
#include <string_view>

#include "common/result.h"
#include "platform/network_interfaces.h"

namespace tovra::runtime {

// Nothing unless `connection_mode` is exactly "tun"; then reads the default
// routes and judges them (judge_default_routes). A failed read fails with
// kTunRoutesNotInspected. `own_tun_running`: a connection of this program is
// running in TUN mode, so its own "sing-tun" adapter is not counted.
// `own_awg_running`: the state holds this program's AmneziaWG tunnel, which
// the start replaces; otherwise that tunnel's interface counts like any
// other VPN's, so sing-box TUN and the AmneziaWG tunnel never both hold the
// default route.
Status inspect_routes_before_tun(platform::NetworkInterfaces& interfaces, std::string_view connection_mode,
                                 bool own_tun_running, bool own_awg_running = false);

// The decision over the interfaces that hold a default route, in order: an
// entry whose alias and description (ASCII lower-cased) contain an own
// adapter's word, or a harmless one's, is skipped, and so is "sing-tun"
// under `own_tun_running`; the first that contains a VPN or TUN word fails
// with tun_adapter_active.
// The AmneziaWG tunnel's interface ("TovraAWG") is not an own adapter in
// that sense: it is skipped only under `own_awg_running`.
Status judge_default_routes(std::span<const platform::DefaultRouteInterfaceSnapshot> routes, bool own_tun_running,
                            bool own_awg_running = false);

// A TUN start without elevation (root or CAP_NET_ADMIN on Linux) fails with
// tun_needs_elevation(); the connection start asks this after its core checks,
// so a missing core is reported first.
Status require_elevation_for_tun(std::string_view connection_mode, bool elevated);

}  // namespace tovra::runtime
