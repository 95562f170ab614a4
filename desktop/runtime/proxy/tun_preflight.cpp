/*
 * Decides whether a TUN start may go ahead, from the adapters that carry default routes and from
 * the process's elevation. Adapters are recognised by words in their alias and description, and
 * the first one that looks like another tunnel refuses the start. Other connection modes pass
 * without the routes being read.
 */
#include "desktop/runtime/proxy/tun_preflight.h"

#include <algorithm>
#include <string>

#include "common/text/text.h"
#include "desktop/coreconfig/engine_table.h"
#include "desktop/runtime/messages.h"
#include "desktop/state/records/setting_choices.h"

namespace tovra::runtime {

namespace {

constexpr std::string_view kOwnWords[] = {"tovra"};
constexpr std::string_view kHarmlessWords[] = {"teredo", "isatap", "loopback"};
// Matched as substrings of lowercased text, so entries must be lowercase.
constexpr std::string_view kRefusedWords[] = {"happ",      "wintun",    "wireguard", "amnezia", "openvpn", "tap-windows",
                                              "tailscale", "zerotier", "vpn",       "tun",     "sing-tun"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::string_view (&words)[N]) {
  return std::any_of(std::begin(words), std::end(words),
                     [&](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

}  // namespace

Status judge_default_routes(std::span<const platform::DefaultRouteInterfaceSnapshot> routes, bool own_tun_running,
                            bool own_awg_running) {
  for (const platform::DefaultRouteInterfaceSnapshot& route : routes) {
    const std::string text = text::ascii_lower(route.alias + " " + route.description);
    const std::string_view alias = text::trim(route.alias);
    // Tested before the own words: an alias such as "TovraAWG" contains "tovra" and would
    // otherwise pass even when this run does not own the tunnel.
    if (text::iequals_ascii(alias, coreconfig::kAwgHelper.interface_alias)) {
      if (own_awg_running) continue;
      return fail(msg::tun_adapter_active(alias));
    }
    if (contains_any(text, kOwnWords)) continue;
    if (own_tun_running && text::iequals_ascii(alias, "sing-tun")) continue;
    // Has to precede the refused words: "Teredo Tunneling Pseudo-Interface" contains "tun" but
    // passes here.
    if (contains_any(text, kHarmlessWords)) continue;
    if (contains_any(text, kRefusedWords)) {
      // An adapter with a blank alias is named by its description.
      return fail(msg::tun_adapter_active(alias.empty() ? text::trim(route.description) : alias));
    }
  }
  // Adapters that match no list pass, as does an empty route list.
  return ok();
}

Status inspect_routes_before_tun(platform::NetworkInterfaces& interfaces, std::string_view connection_mode,
                                 bool own_tun_running, bool own_awg_running) {
  if (state::connection_mode_of(connection_mode) != state::ConnectionMode::tun) return ok();
  auto routes = interfaces.default_routes();
  // Routes that can't be read refuse the start, because a competing tunnel can't be ruled out.
  if (!routes) return fail(std::string(msg::kTunRoutesNotInspected));
  return judge_default_routes(*routes, own_tun_running, own_awg_running);
}

Status require_elevation_for_tun(std::string_view connection_mode, bool elevated) {
  if (state::connection_mode_of(connection_mode) != state::ConnectionMode::tun || elevated) return ok();
  return fail(msg::tun_needs_elevation());
}

}  // namespace tovra::runtime
