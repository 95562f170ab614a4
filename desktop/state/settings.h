#pragma once
// TovraSettings: every user setting of the desktop program, with its four
// external forms (settings.json, the snapshot's compact form, the generic
// value of a backup, the save_settings argument).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "common/result.h"
#include "desktop/state/app_rule.h"
#include "desktop/state/protected_value.h"
#include "desktop/state/setting_choices.h"

namespace tovra::state {

struct TovraSettings {
  std::uint32_t settings_schema_version = 0;
  std::uint32_t settings_honesty_version = 2;
  std::string connection_mode{kConnectionModeChoices.text(ConnectionMode::tun)};
  std::string view_mode = "minimal";
  std::string theme = "nova";
  std::optional<bool> follow_provider_theme;
  std::string selected_server_id;
  bool welcome_seen = false;
  bool auto_reconnect = true;
  bool fastest_enabled = true;
  std::string subscription_url;
  std::string routing_profile = "global";
  bool provider_route = false;
  bool bypass_lan = false;
  bool dns_hijack = true;
  std::string apps_mode = "bypass_selected";
  std::vector<AppRule> app_rules;
  std::vector<json::Value> premium_route_rules;
  bool launch_at_login = false;
  bool start_minimized = false;
  bool minimize_to_tray = true;
  bool auto_update_subscription = true;
  std::uint64_t last_subscription_update_ms = 0;
  std::uint16_t proxy_port = 2080;
  std::uint16_t tun_mtu = 9000;
  std::string dns_strategy = "ipv4_only";
  std::string log_level = "info";
  bool strict_route = true;
  bool block_quic = false;
  bool clash_api_enabled = true;
  std::uint16_t clash_api_port = 9097;
  bool block_ads = false;
  bool health_check_enabled = true;
  std::string health_check_url = "https://api.ipify.org/?format=json";
  std::string dns_primary = "1.1.1.1";
  std::string dns_secondary = "8.8.8.8";
  std::uint64_t reconnect_delay_ms = 1200;
  std::string language = "system";
  bool kill_switch = false;
  bool ping_on_start = false;
  bool refresh_subscription_on_start = false;
  bool subscription_expire_notify = true;
  std::uint64_t subscription_expire_days = 3;
  bool send_hwid = true;
  std::string custom_user_agent;
  std::string remote_dns = "https://1.1.1.1/dns-query";
  std::string local_dns = "https://8.8.8.8/dns-query";
  std::string tun_dns = "1.1.1.1,8.8.8.8";
  bool fake_dns = false;
  bool global_proxy = false;
  bool allow_lan = false;
  bool allow_hotspot_clients = false;
  bool lan_proxy = false;
  std::uint64_t tcp_idle_timeout = 60;
  std::uint64_t max_tcp_connections = 256;
  std::uint64_t max_udp_connections = 128;
  std::string ip_family = "auto";
  bool sniffing = true;
  bool mux_enabled = false;
  std::int64_t mux_concurrency = 8;
  std::string xudp_action = "proxy";
  bool tls_fragment_enabled = false;
  std::string fragment_packets = "tlshello";
  std::string fragment_length = "100-200";
  std::string fragment_interval = "10-20";
  bool noises_enabled = false;
  std::string noise_type = "rand";
  std::string noise_packet = "50-100";
  std::string noise_delay = "10-16";
  std::string server_sort = "provider";
  std::string connect_button_mode = "classic";
  bool proxy_only_button = false;
  std::string ping_method{kPingMethodChoices.text(PingMethod::http_get)};
  std::string ping_test_url = "https://www.gstatic.com/generate_204";
  std::uint64_t ping_timeout_ms = 5000;
  std::string ping_display_unit = "ms";
  std::string ping_display_style = "bars_value";
  bool socks_auth_required = false;
  std::string socks_username;
  std::string socks_password;
  bool block_udp_in_socks = false;

  // Not one of the 81 keys: protected file values that could not be
  // unprotected, kept for the next write of settings.json.
  std::optional<KeptProtectedValue> kept_subscription_url;
  std::optional<KeptProtectedValue> kept_socks_password;

  bool operator==(const TovraSettings&) const = default;
};

inline constexpr std::size_t kSettingsKeyCount = 81;

TovraSettings default_settings();

// The interface cannot show a protected secret that was kept as stored and
// sends it back empty: such a field of `received` keeps `live`'s stored
// value, so saving another setting does not erase it. A secret the user
// typed replaces it.
void carry_kept_secrets(const TovraSettings& live, TovraSettings& received);

// settings.json content -> record. Protected values are unprotected; a value
// that cannot be unprotected leaves the field empty and is kept (see above).
Result<TovraSettings> parse_settings_json(std::string_view text);
// An already parsed value (backup member, save_settings argument).
Result<TovraSettings> read_settings_value(const json::Value& value);
// The text of settings.json, with subscription_url and socks_password
// protected. Fails when protection fails: a secret is never written plain.
Result<std::string> serialize_settings(const TovraSettings& settings);
// The compact form of the snapshot (plain secrets).
void write_settings_compact(std::string& out, const TovraSettings& settings);
// The generic value of a backup document (plain secrets).
json::Value settings_to_value(const TovraSettings& settings);
// The backup's form: plain secrets, but a secret kept as stored goes out in
// its stored (protected) form, so that a restore keeps it instead of
// replacing it with an empty value.
json::Value settings_backup_value(const TovraSettings& settings);
// The other side of settings_backup_value, after read_settings_value: a
// secret in its protected form is unprotected, or kept as stored when it
// cannot be.
void read_backup_secrets(TovraSettings& settings);
// The secrets kept as stored, each with its key, in key order of the record.
std::vector<std::pair<std::string_view, const KeptProtectedValue*>> kept_secrets(const TovraSettings& settings);

// The settings' choices as enums (none for a text that is no choice).
inline std::optional<ConnectionMode> connection_mode(const TovraSettings& s) {
  return connection_mode_of(s.connection_mode);
}
inline std::optional<PingMethod> ping_method(const TovraSettings& s) { return ping_method_of(s.ping_method); }
// Whether the settings ask for TUN mode (exactly "tun").
inline bool is_tun_mode(const TovraSettings& s) { return connection_mode(s) == ConnectionMode::tun; }

}  // namespace tovra::state
