#include "desktop/state/connection_settings.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/state/canonical_json.h"
#include "desktop/state/engine_choice.h"
#include "desktop/state/settings_validation.h"

namespace tovra::state {
namespace {

Status awg_unsupported(std::string_view what) {
  std::string message = "AmneziaWG native engine does not implement ";
  message += what;
  message += "; switch that setting back to the global TUN baseline before connecting";
  return fail(std::move(message));
}

// The AmneziaWG helper brings up a plain full tunnel and nothing else, so
// every setting that shapes routing, DNS or transport must be at its default.
Status check_awg_baseline(const TovraSettings& s) {
  const TovraSettings d = default_settings();
  if (s.connection_mode != "tun") return awg_unsupported("Proxy mode; use TUN mode");
  if (s.routing_profile != "global") return awg_unsupported("non-global routing profiles");
  if (s.provider_route || !s.premium_route_rules.empty()) return awg_unsupported("provider or custom routing rules");
  if (s.apps_mode != d.apps_mode || !s.app_rules.empty()) return awg_unsupported("per-application routing");
  if (s.block_ads) return awg_unsupported("ad-block routing");
  if (s.block_quic) return awg_unsupported("QUIC blocking");
  if (s.xudp_action != d.xudp_action) return awg_unsupported("a custom xUDP/UDP-443 action");
  if (s.bypass_lan || s.global_proxy || s.strict_route != d.strict_route) {
    return awg_unsupported("custom route policy");
  }
  if (s.dns_primary != d.dns_primary || s.dns_secondary != d.dns_secondary || s.remote_dns != d.remote_dns ||
      s.local_dns != d.local_dns || s.tun_dns != d.tun_dns || s.dns_strategy != d.dns_strategy ||
      s.dns_hijack != d.dns_hijack || s.ip_family != d.ip_family) {
    return awg_unsupported("custom DNS or IP-family policy");
  }
  if (s.mux_enabled || s.noises_enabled || s.block_udp_in_socks || s.allow_lan) {
    return awg_unsupported("proxy transport modifiers");
  }
  return ok();
}

}  // namespace

Status validate_engine_settings(const TovraServer& server, const TovraSettings& settings) {
  TOVRA_TRY(validate_app_routing(settings));
  TOVRA_TRY(validate_lan_proxy_auth(settings));

  const bool awg = is_awg_engine_server(server);
  if (settings.fake_dns) {
    if (settings.connection_mode != "tun") return fail("FakeDNS requires TUN mode");
    if (!settings.dns_hijack) return fail("FakeDNS requires DNS hijacking");
    if (awg) return fail("FakeDNS is not supported by the AmneziaWG engine");
  }
  if (settings.tls_fragment_enabled &&
      (needs_xray_engine(server) || is_official_hysteria2_compatible(server) || awg)) {
    return fail("TLS fragmentation is supported only by native sing-box; turn off TLS fragmentation for this server");
  }
  if (awg) return check_awg_baseline(settings);
  return ok();
}

bool is_provider_routing_active(const TovraSettings& settings) {
  return settings.provider_route &&
         (settings.routing_profile == "provider" || settings.routing_profile == "provider_custom");
}

std::string connection_settings_json(const TovraSettings& s) {
  json::Object o;
  o.set("allow_lan", s.allow_lan);
  o.set("app_rules", app_rules_to_json_value(s.app_rules));
  o.set("apps_mode", s.apps_mode);
  o.set("block_ads", s.block_ads);
  o.set("block_quic", s.block_quic);
  o.set("bypass_lan", s.bypass_lan);
  o.set("clash_api_enabled", s.clash_api_enabled);
  o.set("clash_api_port", static_cast<std::uint64_t>(s.clash_api_port));
  o.set("connection_mode", s.connection_mode);
  o.set("dns_hijack", s.dns_hijack);
  o.set("dns_primary", s.dns_primary);
  o.set("dns_secondary", s.dns_secondary);
  o.set("dns_strategy", s.dns_strategy);
  o.set("fake_dns", s.fake_dns);
  o.set("global_proxy", s.global_proxy);
  o.set("health_check_enabled", s.health_check_enabled);
  o.set("health_check_url", s.health_check_url);
  o.set("local_dns", s.local_dns);
  o.set("log_level", s.log_level);
  o.set("mux_concurrency", s.mux_concurrency);
  o.set("mux_enabled", s.mux_enabled);
  o.set("premium_route_rules", json::Array(s.premium_route_rules));
  o.set("provider_route", s.provider_route);
  o.set("proxy_port", static_cast<std::uint64_t>(s.proxy_port));
  o.set("remote_dns", s.remote_dns);
  o.set("routing_profile", s.routing_profile);
  o.set("sniffing", s.sniffing);
  o.set("socks_auth_required", s.socks_auth_required);
  o.set("socks_password", s.socks_password);
  o.set("socks_username", s.socks_username);
  o.set("strict_route", s.strict_route);
  o.set("tls_fragment_enabled", s.tls_fragment_enabled);
  o.set("tun_dns", s.tun_dns);
  o.set("tun_mtu", static_cast<std::uint64_t>(s.tun_mtu));
  o.set("xudp_action", s.xudp_action);
  return digest_text(json::Value(std::move(o)));
}

bool connection_settings_changed(const AppStateData& data, const TovraSettings& new_settings) {
  const std::string reference = data.running_connection_settings.has_value()
                                    ? *data.running_connection_settings
                                    : connection_settings_json(data.settings);
  return reference != connection_settings_json(new_settings);
}

}  // namespace tovra::state
