#pragma once
// The settings that take one of a fixed set of texts, as enums with their
// stored JSON texts. The record keeps the text as stored (a file may hold any
// text until validation refuses it); code that decides by it reads the enum,
// where an unknown text is no value at all, so `!= ConnectionMode::proxy`
// holds for it exactly as a text comparison would. Every reader reads a
// text by this one rule, the rule validation accepts a text by: the stored
// text itself, untrimmed, in its case. Normalisation (trimmed, lower case)
// is what makes a text one of the choices. The texts come in the order the
// settings list shows them; which setting takes which set is written in the
// settings table (settings_table.h).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tovra::state {

// Each value with its text, in one table.
template <class E, std::size_t N>
struct SettingChoices {
  using Value = E;
  std::array<E, N> values;
  std::array<std::string_view, N> texts;

  constexpr std::string_view text(E value) const {
    for (std::size_t i = 0; i < N; ++i)
      if (values[i] == value) return texts[i];
    return {};
  }
  // The value of exactly this text (no trimming, case as stored).
  constexpr std::optional<E> parse(std::string_view text) const {
    for (std::size_t i = 0; i < N; ++i)
      if (texts[i] == text) return values[i];
    return std::nullopt;
  }
};

enum class ConnectionMode : std::uint8_t { tun, proxy };
inline constexpr SettingChoices<ConnectionMode, 2> kConnectionModeChoices{
    {ConnectionMode::tun, ConnectionMode::proxy}, {"tun", "proxy"}};

enum class ViewMode : std::uint8_t { minimal, compact, full, detailed };
inline constexpr SettingChoices<ViewMode, 4> kViewModeChoices{
    {ViewMode::minimal, ViewMode::compact, ViewMode::full, ViewMode::detailed},
    {"minimal", "compact", "full", "detailed"}};

enum class Theme : std::uint8_t { nova, frost, graphite, amoled, provider, aurora, dark, midnight, ocean, light, system };
inline constexpr SettingChoices<Theme, 11> kThemeChoices{
    {Theme::nova, Theme::frost, Theme::graphite, Theme::amoled, Theme::provider, Theme::aurora, Theme::dark,
     Theme::midnight, Theme::ocean, Theme::light, Theme::system},
    {"nova", "frost", "graphite", "amoled", "provider", "aurora", "dark", "midnight", "ocean", "light", "system"}};

enum class RoutingProfile : std::uint8_t { global, provider, provider_custom, balanced, ru_direct, streaming, ads_block };
inline constexpr SettingChoices<RoutingProfile, 7> kRoutingProfileChoices{
    {RoutingProfile::global, RoutingProfile::provider, RoutingProfile::provider_custom, RoutingProfile::balanced,
     RoutingProfile::ru_direct, RoutingProfile::streaming, RoutingProfile::ads_block},
    {"global", "provider", "provider_custom", "balanced", "ru_direct", "streaming", "ads_block"}};

enum class AppsMode : std::uint8_t { bypass_selected, vpn_selected };
inline constexpr SettingChoices<AppsMode, 2> kAppsModeChoices{
    {AppsMode::bypass_selected, AppsMode::vpn_selected}, {"bypass_selected", "vpn_selected"}};

enum class DnsStrategy : std::uint8_t { prefer_ipv4, prefer_ipv6, ipv4_only, ipv6_only };
inline constexpr SettingChoices<DnsStrategy, 4> kDnsStrategyChoices{
    {DnsStrategy::prefer_ipv4, DnsStrategy::prefer_ipv6, DnsStrategy::ipv4_only, DnsStrategy::ipv6_only},
    {"prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"}};

enum class LogLevel : std::uint8_t { trace, debug, info, warn, error, fatal, panic };
inline constexpr SettingChoices<LogLevel, 7> kLogLevelChoices{
    {LogLevel::trace, LogLevel::debug, LogLevel::info, LogLevel::warn, LogLevel::error, LogLevel::fatal,
     LogLevel::panic},
    {"trace", "debug", "info", "warn", "error", "fatal", "panic"}};

enum class Language : std::uint8_t { system, ru, en, uk, tr, fa, zh };
inline constexpr SettingChoices<Language, 7> kLanguageChoices{
    {Language::system, Language::ru, Language::en, Language::uk, Language::tr, Language::fa, Language::zh},
    {"system", "ru", "en", "uk", "tr", "fa", "zh"}};

// `automatic` is the text "auto" (a keyword in C++).
enum class IpFamily : std::uint8_t { automatic, ipv4, ipv6, prefer_ipv4, prefer_ipv6, ipv4_only, ipv6_only };
inline constexpr SettingChoices<IpFamily, 7> kIpFamilyChoices{
    {IpFamily::automatic, IpFamily::ipv4, IpFamily::ipv6, IpFamily::prefer_ipv4, IpFamily::prefer_ipv6,
     IpFamily::ipv4_only, IpFamily::ipv6_only},
    {"auto", "ipv4", "ipv6", "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"}};

enum class XudpAction : std::uint8_t { reject, direct, proxy };
inline constexpr SettingChoices<XudpAction, 3> kXudpActionChoices{
    {XudpAction::reject, XudpAction::direct, XudpAction::proxy}, {"reject", "direct", "proxy"}};

enum class ServerSort : std::uint8_t { provider, ping, country };
inline constexpr SettingChoices<ServerSort, 3> kServerSortChoices{
    {ServerSort::provider, ServerSort::ping, ServerSort::country}, {"provider", "ping", "country"}};

enum class ConnectButtonMode : std::uint8_t { classic, compact };
inline constexpr SettingChoices<ConnectButtonMode, 2> kConnectButtonModeChoices{
    {ConnectButtonMode::classic, ConnectButtonMode::compact}, {"classic", "compact"}};

enum class PingMethod : std::uint8_t { tcp, http, http_get, http_head, icmp, core };
inline constexpr SettingChoices<PingMethod, 6> kPingMethodChoices{
    {PingMethod::tcp, PingMethod::http, PingMethod::http_get, PingMethod::http_head, PingMethod::icmp,
     PingMethod::core},
    {"tcp", "http", "http_get", "http_head", "icmp", "core"}};

enum class PingDisplayUnit : std::uint8_t { ms, seconds };
inline constexpr SettingChoices<PingDisplayUnit, 2> kPingDisplayUnitChoices{
    {PingDisplayUnit::ms, PingDisplayUnit::seconds}, {"ms", "seconds"}};

enum class PingDisplayStyle : std::uint8_t { value, bars, bars_value, dots };
inline constexpr SettingChoices<PingDisplayStyle, 4> kPingDisplayStyleChoices{
    {PingDisplayStyle::value, PingDisplayStyle::bars, PingDisplayStyle::bars_value, PingDisplayStyle::dots},
    {"value", "bars", "bars_value", "dots"}};

// Texts read outside a settings record (the settings' own readers are in
// settings.h).
inline std::optional<ConnectionMode> connection_mode_of(std::string_view text) {
  return kConnectionModeChoices.parse(text);
}
inline std::optional<PingMethod> ping_method_of(std::string_view text) { return kPingMethodChoices.parse(text); }

// The stored text of each value.
constexpr std::string_view text_of(ConnectionMode v) { return kConnectionModeChoices.text(v); }
constexpr std::string_view text_of(ViewMode v) { return kViewModeChoices.text(v); }
constexpr std::string_view text_of(Theme v) { return kThemeChoices.text(v); }
constexpr std::string_view text_of(RoutingProfile v) { return kRoutingProfileChoices.text(v); }
constexpr std::string_view text_of(AppsMode v) { return kAppsModeChoices.text(v); }
constexpr std::string_view text_of(DnsStrategy v) { return kDnsStrategyChoices.text(v); }
constexpr std::string_view text_of(LogLevel v) { return kLogLevelChoices.text(v); }
constexpr std::string_view text_of(Language v) { return kLanguageChoices.text(v); }
constexpr std::string_view text_of(IpFamily v) { return kIpFamilyChoices.text(v); }
constexpr std::string_view text_of(XudpAction v) { return kXudpActionChoices.text(v); }
constexpr std::string_view text_of(ServerSort v) { return kServerSortChoices.text(v); }
constexpr std::string_view text_of(ConnectButtonMode v) { return kConnectButtonModeChoices.text(v); }
constexpr std::string_view text_of(PingMethod v) { return kPingMethodChoices.text(v); }
constexpr std::string_view text_of(PingDisplayUnit v) { return kPingDisplayUnitChoices.text(v); }
constexpr std::string_view text_of(PingDisplayStyle v) { return kPingDisplayStyleChoices.text(v); }

}  // namespace tovra::state
