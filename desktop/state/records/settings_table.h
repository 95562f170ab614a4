#pragma once
// The one table of the user settings: per setting its key, kind, default,
// choices, range and roles, in the fixed key order of settings.json. The
// record (settings.h), its four forms, validation, normalisation, the
// connection-settings identity, the probe rules and the settings list the
// interface's tests compare with all read this table; a setting is described
// nowhere else.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "desktop/state/records/messages.h"
#include "desktop/state/records/setting_choices.h"

namespace tovra::state {

// Columns of TOVRA_SETTINGS_TABLE(X), one X(kind, key, default, choices, range, roles) per setting:
//  kind     U32, U16, U64, I64 (numbers), Bool, OptBool (true, false or null), Text, Secret (a text
//           that settings.json stores protected), Rules (the application rules), Values (JSON values
//           kept as they are).
//  default  the value of a new record; a choice setting names its enum value.
//  choices  none, or choices(table, label, order): the texts the setting accepts (a table of
//           setting_choices.h), the label of its validation message, and where validation checks it
//           among the choice settings (the first failure is the answer).
//  range    none; numbers(min, max, message, order): the bounds of a number, the message when it
//           breaks them, and where validation checks it among the numbers; or span(min, max, label):
//           a text holding one number or "low-high" inside [min, max], which normalisation resets to
//           the default when it does not.
//  roles    an OR of setting_role flags (below), or none.
#define TOVRA_SETTINGS_TABLE(X)                                                                            \
  X(U32, settings_schema_version, 0, none, none, none)                                                       \
  X(U32, settings_honesty_version, 2, none, none, none)                                                      \
  X(Text, connection_mode, ConnectionMode::tun, choices(kConnectionModeChoices, msg::kConnectionModeLabel, 1), none, \
    connection)                                                                                              \
  X(Text, view_mode, ViewMode::minimal, choices(kViewModeChoices, msg::kViewModeLabel, 15), none, none)              \
  X(Text, theme, Theme::nova, choices(kThemeChoices, msg::kThemeLabel, 14), none, none)                               \
  X(OptBool, follow_provider_theme, std::nullopt, none, none, none)                                          \
  X(Text, selected_server_id, "", none, none, as_typed)                                                      \
  X(Bool, welcome_seen, false, none, none, page_only)                                                        \
  X(Bool, auto_reconnect, true, none, none, none)                                                            \
  X(Bool, fastest_enabled, true, none, none, none)                                                           \
  X(Secret, subscription_url, "", none, none, none)                                                          \
  X(Text, routing_profile, RoutingProfile::global, choices(kRoutingProfileChoices, msg::kRoutingProfileLabel, 2),    \
    none, connection | blank_to_default)                                                                     \
  X(Bool, provider_route, false, none, none, connection)                                                     \
  X(Bool, bypass_lan, false, none, none, connection)                                                         \
  X(Bool, dns_hijack, true, none, none, connection)                                                          \
  X(Text, apps_mode, AppsMode::bypass_selected, choices(kAppsModeChoices, msg::kAppsModeLabel, 3),    \
    none, connection)                                                                                        \
  X(Rules, app_rules, {}, none, none, connection)                                                            \
  X(Values, premium_route_rules, {}, none, none, connection)                                                 \
  X(Bool, launch_at_login, false, none, none, none)                                                          \
  X(Bool, start_minimized, false, none, none, none)                                                          \
  X(Bool, minimize_to_tray, true, none, none, none)                                                          \
  X(Bool, auto_update_subscription, true, none, none, none)                                                  \
  X(U64, last_subscription_update_ms, 0, none, none, none)                                                   \
  X(U16, proxy_port, 2080, none, numbers(1024, 65535, msg::kListenerPorts, 1), connection)                   \
  X(U16, tun_mtu, 9000, none, numbers(1280, 9000, msg::kTunMtuRange, 3), connection)                         \
  X(Text, dns_strategy, DnsStrategy::ipv4_only, choices(kDnsStrategyChoices, msg::kDnsStrategyLabel, 4), none,       \
    connection)                                                                                              \
  X(Text, log_level, LogLevel::info, choices(kLogLevelChoices, msg::kLogLevelLabel, 5), none, connection)            \
  X(Bool, strict_route, true, none, none, connection)                                                        \
  X(Bool, block_quic, false, none, none, connection)                                                         \
  X(Bool, clash_api_enabled, true, none, none, connection)                                                   \
  X(U16, clash_api_port, 9097, none, numbers(1024, 65535, msg::kListenerPorts, 2), connection)               \
  X(Bool, block_ads, false, none, none, connection)                                                          \
  X(Bool, health_check_enabled, true, none, none, connection)                                                \
  X(Text, health_check_url, "https://api.ipify.org/?format=json", none, none, connection | probe)            \
  X(Text, dns_primary, "1.1.1.1", none, none, connection)                                                    \
  X(Text, dns_secondary, "8.8.8.8", none, none, connection)                                                  \
  X(U64, reconnect_delay_ms, 1200, none, numbers(250, 300000, msg::kTimeouts, 5), none)                      \
  X(Text, language, Language::system, choices(kLanguageChoices, msg::kLanguageLabel, 13), none, none)                 \
  X(Bool, kill_switch, false, none, none, none)                                                              \
  X(Bool, ping_on_start, false, none, none, page_only)                                                       \
  X(Bool, refresh_subscription_on_start, false, none, none, none)                                            \
  X(Bool, subscription_expire_notify, true, none, none, page_only)                                           \
  X(U64, subscription_expire_days, 3, none, numbers(1, 30, msg::kExpiryDaysRange, 10), page_only)            \
  X(Bool, send_hwid, true, none, none, none)                                                                 \
  X(Text, custom_user_agent, "", none, none, none)                                                           \
  X(Text, remote_dns, "https://1.1.1.1/dns-query", none, none, connection)                                   \
  X(Text, local_dns, "https://8.8.8.8/dns-query", none, none, connection)                                    \
  X(Text, tun_dns, "1.1.1.1,8.8.8.8", none, none, connection)                                                \
  X(Bool, fake_dns, false, none, none, connection)                                                           \
  X(Bool, global_proxy, false, none, none, connection)                                                       \
  X(Bool, allow_lan, false, none, none, connection)                                                          \
  X(Bool, allow_hotspot_clients, false, none, none, none)                                                    \
  X(Bool, lan_proxy, false, none, none, none)                                                                \
  X(U64, tcp_idle_timeout, 60, none, numbers(1, 86400, msg::kLimits, 7), none)                               \
  X(U64, max_tcp_connections, 256, none, numbers(1, 1000000, msg::kLimits, 8), none)                         \
  X(U64, max_udp_connections, 128, none, numbers(1, 1000000, msg::kLimits, 9), none)                         \
  X(Text, ip_family, IpFamily::automatic, choices(kIpFamilyChoices, msg::kIpFamilyLabel, 6), none, none)             \
  X(Bool, sniffing, true, none, none, connection)                                                            \
  X(Bool, mux_enabled, false, none, none, connection)                                                        \
  X(I64, mux_concurrency, 8, none, numbers(1, 1024, msg::kMuxConcurrencyRange, 4), connection)               \
  X(Text, xudp_action, XudpAction::proxy, choices(kXudpActionChoices, msg::kXudpActionLabel, 7), none,               \
    connection | blank_to_default)                                                                           \
  X(Bool, tls_fragment_enabled, false, none, none, connection)                                               \
  X(Text, fragment_packets, "tlshello", none, none, none)                                                    \
  X(Text, fragment_length, "100-200", none, span(1, 1500, msg::kFragmentLengthLabel), none)                          \
  X(Text, fragment_interval, "10-20", none, span(0, 60000, msg::kFragmentIntervalLabel), none)                       \
  X(Bool, noises_enabled, false, none, none, none)                                                           \
  X(Text, noise_type, "rand", none, none, none)                                                              \
  X(Text, noise_packet, "50-100", none, span(1, 65535, msg::kNoisePacketSizeLabel), none)                           \
  X(Text, noise_delay, "10-16", none, span(0, 60000, msg::kNoiseDelayLabel), none)                                   \
  X(Text, server_sort, ServerSort::provider, choices(kServerSortChoices, msg::kServerSortLabel, 11), none,           \
    page_only)                                                                                               \
  X(Text, connect_button_mode, ConnectButtonMode::classic,                                                   \
    choices(kConnectButtonModeChoices, msg::kConnectButtonModeLabel, 12), none, none)                               \
  X(Bool, proxy_only_button, false, none, none, none)                                                        \
  X(Text, ping_method, PingMethod::http_get, choices(kPingMethodChoices, msg::kPingMethodLabel, 8), none,            \
    probe | blank_to_default)                                                                                \
  X(Text, ping_test_url, "https://www.gstatic.com/generate_204", none, none, probe)                          \
  X(U64, ping_timeout_ms, 5000, none, numbers(250, 120000, msg::kTimeouts, 6), probe)                        \
  X(Text, ping_display_unit, PingDisplayUnit::ms, choices(kPingDisplayUnitChoices, msg::kPingDisplayUnitLabel, 9),  \
    none, page_only)                                                                                         \
  X(Text, ping_display_style, PingDisplayStyle::bars_value,                                                  \
    choices(kPingDisplayStyleChoices, msg::kPingDisplayStyleLabel, 10), none, page_only)                            \
  X(Bool, socks_auth_required, false, none, none, connection)                                                \
  X(Text, socks_username, "", none, none, connection)                                                        \
  X(Secret, socks_password, "", none, none, connection | as_typed)                                           \
  X(Bool, block_udp_in_socks, false, none, none, none)

// What else a setting is, besides its value.
namespace setting_role {
inline constexpr std::uint8_t none = 0;
// Shapes a running connection: a change restarts it (connection_settings_json).
inline constexpr std::uint8_t connection = 1 << 0;
// Keys the probe results: a change clears the measured pings (same_probe_settings).
inline constexpr std::uint8_t probe = 1 << 1;
// Only the page acts on it; the back end keeps it (and a provider may set it).
inline constexpr std::uint8_t page_only = 1 << 2;
// A text that normalisation keeps as typed (an id, a password): not trimmed.
inline constexpr std::uint8_t as_typed = 1 << 3;
// Older versions could store it blank: migration puts the default in.
inline constexpr std::uint8_t blank_to_default = 1 << 4;
}  // namespace setting_role

enum class SettingKind : std::uint8_t { U32, U16, U64, I64, Bool, OptBool, Text, Secret, Rules, Values };

// The choices column; no texts means the setting has none.
struct ChoiceRule {
  std::span<const std::string_view> texts;
  std::string_view label;
  int order = 0;
};

// The range column.
struct SettingRange {
  enum class Form : std::uint8_t { none, number, span };
  Form form = Form::none;
  std::uint64_t minimum = 0;
  std::uint64_t maximum = 0;
  // The whole message (a number) or the label of the messages (a span).
  std::string_view text;
  int order = 0;
};

// One row of the table, without its value (the record holds that).
struct SettingRow {
  std::string_view key;
  SettingKind kind;
  ChoiceRule choices;
  SettingRange range;
  std::uint8_t roles;

  constexpr bool has(std::uint8_t role) const { return (roles & role) != 0; }
  constexpr bool has_choices() const { return !choices.texts.empty(); }
  constexpr bool is_text() const { return kind == SettingKind::Text || kind == SettingKind::Secret; }
};

// The columns as values. The tokens of the choices and range columns select
// the macro that makes their value.
#define TOVRA_SETTING_CHOICES_none ChoiceRule{}
#define TOVRA_SETTING_CHOICES_choices(table, label, order) ChoiceRule{table.texts, label, order}
#define TOVRA_SETTING_RANGE_none SettingRange{}
#define TOVRA_SETTING_RANGE_numbers(minimum, maximum, message, order) \
  SettingRange{SettingRange::Form::number, minimum, maximum, message, order}
#define TOVRA_SETTING_RANGE_span(minimum, maximum, label) SettingRange{SettingRange::Form::span, minimum, maximum, label, 0}
#define TOVRA_SETTING_ROW(kind, name, def, choices, range, roles) \
  SettingRow{#name, SettingKind::kind, TOVRA_SETTING_CHOICES_##choices, TOVRA_SETTING_RANGE_##range, roles},

inline constexpr auto kSettingRows = [] {
  using namespace setting_role;
  return std::array{TOVRA_SETTINGS_TABLE(TOVRA_SETTING_ROW)};
}();
#undef TOVRA_SETTING_ROW

inline constexpr std::size_t kSettingsKeyCount = kSettingRows.size();

// Choices, spans and the text roles are for texts; bounds are for numbers.
static_assert(std::all_of(kSettingRows.begin(), kSettingRows.end(), [](const SettingRow& row) {
  const bool text_only = row.has_choices() || row.range.form == SettingRange::Form::span ||
                         row.has(setting_role::as_typed) || row.has(setting_role::blank_to_default);
  const bool number = row.kind == SettingKind::U32 || row.kind == SettingKind::U16 || row.kind == SettingKind::U64 ||
                      row.kind == SettingKind::I64;
  return (!text_only || row.is_text()) && (row.range.form != SettingRange::Form::number || number);
}));

// The indexes of the rows that Pick selects, in the order Place gives them
// (then in key order): the order of validation's checks.
template <auto Pick, auto Place>
constexpr auto setting_rows_in_order() {
  constexpr auto n = static_cast<std::size_t>(std::count_if(kSettingRows.begin(), kSettingRows.end(), Pick));
  std::array<std::size_t, n> out{};
  std::size_t next = 0;
  for (std::size_t i = 0; i < kSettingRows.size(); ++i)
    if (Pick(kSettingRows[i])) out[next++] = i;
  std::sort(out.begin(), out.end(), [](std::size_t a, std::size_t b) {
    const int pa = Place(kSettingRows[a]);
    const int pb = Place(kSettingRows[b]);
    return pa != pb ? pa < pb : a < b;
  });
  return out;
}

}  // namespace tovra::state
