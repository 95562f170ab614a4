/*
 * Decides whether a server and a set of settings can be run together, and whether new settings
 * differ from the running connection in a way that matters. The check functions stop at the first
 * refusal and wrap the parsed server in a CheckedServer only when nothing objects. Change
 * detection is separate: it reduces the connection-related settings to a digest and compares that
 * with the digest stored for the running connection.
 */
#include "desktop/state/store/connection_settings.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/state/records/canonical_json.h"
#include "desktop/state/records/engine_choice.h"
#include "desktop/state/records/messages.h"
#include "desktop/state/records/settings_validation.h"

namespace tovra::state {
namespace {

Status awg_unsupported(std::string_view what) {
  return fail(msg::awg_unsupported(what));
}

// The AmneziaWG helper brings up a plain full tunnel and nothing else, so
// every setting that shapes routing, DNS or transport must be at its default.
Status check_awg_baseline(const TovraSettings& s) {
  // Fields with a meaningful default are compared with this record; plain switches and rule lists
  // are tested directly for being off or empty. A new setting that affects traffic needs its own
  // test here, or it would be accepted without a refusal.
  const TovraSettings d = default_settings();
  if (!is_tun_mode(s)) return awg_unsupported(msg::kAwgWithoutProxyMode);
  if (routing_profile(s) != RoutingProfile::global) return awg_unsupported(msg::kAwgWithoutRoutingProfiles);
  if (s.provider_route || !s.premium_route_rules.empty()) return awg_unsupported(msg::kAwgWithoutRoutingRules);
  if (s.apps_mode != d.apps_mode || !s.app_rules.empty()) return awg_unsupported(msg::kAwgWithoutAppRouting);
  if (s.block_ads) return awg_unsupported(msg::kAwgWithoutAdBlock);
  if (s.block_quic) return awg_unsupported(msg::kAwgWithoutQuicBlocking);
  if (s.xudp_action != d.xudp_action) return awg_unsupported(msg::kAwgWithoutXudpAction);
  if (s.bypass_lan || s.global_proxy || s.strict_route != d.strict_route) {
    return awg_unsupported(msg::kAwgWithoutRoutePolicy);
  }
  if (s.dns_primary != d.dns_primary || s.dns_secondary != d.dns_secondary || s.remote_dns != d.remote_dns ||
      s.local_dns != d.local_dns || s.tun_dns != d.tun_dns || s.dns_strategy != d.dns_strategy ||
      s.dns_hijack != d.dns_hijack || s.ip_family != d.ip_family) {
    return awg_unsupported(msg::kAwgWithoutDnsPolicy);
  }
  if (s.mux_enabled || s.noises_enabled || s.block_udp_in_socks || s.allow_lan) {
    return awg_unsupported(msg::kAwgWithoutTransportModifiers);
  }
  return ok();
}

}  // namespace

Status validate_engine_settings(const TovraServer& server, const TovraSettings& settings) {
  // Parses the raw record for callers that have no parsed tree at hand; the other overload avoids
  // that second parse.
  return validate_engine_settings(server, server.raw.parse(), settings);
}

Status validate_engine_settings(const TovraServer& server, const json::Value& raw, const TovraSettings& settings) {
  TOVRA_TRY(validate_app_routing(settings));
  TOVRA_TRY(validate_lan_proxy_auth(settings));

  const bool awg = is_awg_engine_server(server, raw);
  // Fake DNS needs tunnel mode and DNS hijacking together, and the missing one is named before the
  // engine is considered. The AmneziaWG baseline does not look at this setting, so the refusal
  // here is the only one.
  if (settings.fake_dns) {
    if (!is_tun_mode(settings)) return fail(std::string(msg::kFakeDnsNeedsTunMode));
    if (!settings.dns_hijack) return fail(std::string(msg::kFakeDnsNeedsHijack));
    if (awg) return fail(std::string(msg::kFakeDnsNotOnAwg));
  }
  // Refused for Xray servers, official Hysteria2 ones and AmneziaWG alike. The baseline check
  // below does not cover fragmentation either, so AmneziaWG has to be listed here.
  if (settings.tls_fragment_enabled &&
      (needs_xray_engine(server, raw) || is_official_hysteria2_compatible(server, raw) || awg)) {
    return fail(std::string(msg::kTlsFragmentSingBoxOnly));
  }
  if (awg) return check_awg_baseline(settings);
  return ok();
}

Result<CheckedServer> check_server_for_run(const TovraServer& server, ParsedServer parsed,
                                           const TovraSettings& settings) {
  // Unlike a start, this path does not run validate_settings, so of the settings it covers only
  // what validate_engine_settings looks at.
  TOVRA_TRY(server_probe_flags_error(parsed.raw));
  TOVRA_TRY(validate_engine_settings(server, parsed.raw, settings));
  // The tree is moved only after the checks have read it.
  return CheckedServer(std::move(parsed));
}

Result<CheckedServer> check_server_for_start(const TovraServer& server, ParsedServer parsed,
                                             const TovraSettings& settings) {
  // A server no engine runs is named first; the engine's refusals read a
  // record that is whole.
  TOVRA_TRY(server_probe_flags_error(parsed.raw));
  TOVRA_TRY(validate_settings(settings));
  TOVRA_TRY(validate_engine_settings(server, parsed.raw, settings));
  return CheckedServer(std::move(parsed));
}

bool is_provider_routing_active(const TovraSettings& settings) {
  // The switch alone is not enough: the settings must also be on a provider profile.
  return settings.provider_route && is_provider_profile(settings);
}

std::string connection_settings_json(const TovraSettings& s) {
  // The settings that shape a running connection, in the value forms of the
  // settings' own generic value.
  json::Value all = settings_to_value(s);
  json::Object picked;
  for (const SettingRow& row : kSettingRows) {
    // The lookup result is used without a test, so every connection row in kSettingRows must have
    // its key in the value settings_to_value builds. The value is moved out, which is fine because
    // `all` is local and each row takes its own key.
    if (row.has(setting_role::connection)) picked.set(std::string(row.key), std::move(*all.as_object().find(row.key)));
  }
  return digest_text(json::Value(std::move(picked)));
}

bool connection_settings_changed(const AppStateData& data, const TovraSettings& new_settings) {
  // The digest recorded for the running connection wins over the saved settings, so a change saved
  // earlier but not yet applied still counts as a difference. Without a recorded digest, the saved
  // settings stand in for it.
  const std::string reference = data.running_connection_settings.has_value()
                                    ? *data.running_connection_settings
                                    : connection_settings_json(data.settings);
  return reference != connection_settings_json(new_settings);
}

}  // namespace tovra::state
