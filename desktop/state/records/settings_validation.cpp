#include "desktop/state/records/settings_validation.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/net/ip_address.h"
#include "common/text/path_text.h"
#include "common/text/text.h"
#include "desktop/state/records/lan_listener_port.h"
#include "desktop/state/records/messages.h"
#include "platform/platform.h"

namespace tovra::state {

namespace {

using namespace std::string_view_literals;

constexpr std::array kRuleModes = {"proxy"sv, "block"sv, "direct"sv};

bool contains(std::span<const std::string_view> set, std::string_view value) {
  for (std::string_view entry : set) {
    if (entry == value) return true;
  }
  return false;
}

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }


bool is_ip_or_hostname(std::string_view text) { return net::is_ip_literal(text) || is_valid_hostname(text); }

bool has_host(const url::Url& u) { return u.host.has_value() && !u.host->empty(); }

bool has_credentials(const url::Url& u) { return !u.username.empty() || !u.password.empty(); }

// One part of a number range: optional '+', then one or more digits, no
// overflow.
bool parse_u64(std::string_view digits, std::uint64_t& out) {
  const std::optional<std::uint64_t> value = text::parse_plus_decimal(digits);
  if (value) out = *value;
  return value.has_value();
}

bool is_path_separator(char c) { return c == '\\' || c == '/'; }

// "\\?\C:\..." : a verbatim path that names a drive.
bool is_verbatim_drive_path(std::string_view path) {
  return path.size() >= 7 && path.starts_with(R"(\\?\)") && is_ascii_alpha(path[4]) && path[5] == ':' &&
         path[6] == '\\';
}

// Two leading separators: a UNC share (\\server\share), a device path
// (\\.\..., \\?\UNC\...) or a POSIX "//" path. Only a verbatim drive path is
// let through; the others could make a file check reach the network.
bool is_network_or_device_path(std::string_view path) {
  return path.size() >= 2 && is_path_separator(path[0]) && is_path_separator(path[1]) &&
         !is_verbatim_drive_path(path);
}

bool has_exe_extension(std::string_view path) {
  std::size_t slash = path.find_last_of("\\/");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  // ".exe" alone is a hidden name without an extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  return text::iequals_ascii(name.substr(dot + 1), "exe");
}

bool is_installed_exe_path(std::string_view path) {
  // A name with a control character cannot exist on Windows, an embedded NUL
  // would cut the path short in the file-system call below, and malformed
  // UTF-8 would make the path conversion throw.
  if (!text::is_valid_utf8(path) || text::has_control_characters(path)) return false;
  if (is_network_or_device_path(path)) return false;
  // With network and device forms gone, the host's absolute forms are the
  // drive root ("C:\\", "C:/") and the verbatim drive path on Windows, and
  // "/..." on POSIX. A drive path on a POSIX host is relative to the working
  // folder there and cannot name an installed file.
  // Settings texts are UTF-8; a plain char path would be read in the ANSI
  // code page on Windows.
  const std::filesystem::path native = text::utf8_path(path);
  if (!native.is_absolute()) return false;
  // Where programs carry an execute permission instead of the extension
  // (Linux), such a file is a program too, so the rules can name what the
  // program scan finds there.
  if (!has_exe_extension(path)) return platform::has_execute_permission(native);
  std::error_code ec;
  return std::filesystem::is_regular_file(native, ec) && !ec;
}

// The choice settings and the numbers with bounds, in the order validation
// checks them.
constexpr bool is_choice(const SettingRow& row) { return row.has_choices(); }
constexpr int choice_order(const SettingRow& row) { return row.choices.order; }
constexpr bool is_bounded_number(const SettingRow& row) { return row.range.form == SettingRange::Form::number; }
constexpr int number_order(const SettingRow& row) { return row.range.order; }
constexpr auto kChoiceChecks = setting_rows_in_order<is_choice, choice_order>();
constexpr auto kNumberChecks = setting_rows_in_order<is_bounded_number, number_order>();

Status check_enumerations(const TovraSettings& s) {
  for (std::size_t index : kChoiceChecks) {
    const ChoiceRule& rule = kSettingRows[index].choices;
    TOVRA_TRY(check_allowed_value(*text_setting(s, index), rule.texts, rule.label));
  }
  return ok();
}

Status check_numbers(const TovraSettings& s) {
  for (std::size_t index : kNumberChecks) {
    const SettingRange& range = kSettingRows[index].range;
    const bool inside = visit_setting(s, index, [&](const auto& value) {
      using T = std::remove_cvref_t<decltype(value)>;
      if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        return !std::cmp_less(value, range.minimum) && !std::cmp_greater(value, range.maximum);
      } else {
        return false;  // never: only numbers have bounds
      }
    });
    if (!inside) return fail(std::string(range.text));
  }
  return ok();
}

Status check_texts(const TovraSettings& s) {
  if (s.custom_user_agent.size() > 256 || has_control_characters(s.custom_user_agent)) {
    return fail(std::string(msg::kUserAgentInvalid));
  }
  if (s.socks_username.size() > 128 || s.socks_password.size() > 256 ||
      has_control_characters(s.socks_username) || has_control_characters(s.socks_password)) {
    return fail(std::string(msg::kLanCredentialsInvalid));
  }
  if (!is_simple_token(s.fragment_packets)) return fail(std::string(msg::kFragmentPacketsInvalid));
  if (!is_simple_token(s.noise_type)) return fail(std::string(msg::kNoiseTypeInvalid));
  return ok();
}

Status check_tun_dns(std::string_view tun_dns) {
  std::vector<std::string_view> endpoints;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = tun_dns.find(',', start);
    const std::string_view piece =
        text::trim(tun_dns.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) endpoints.push_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (endpoints.empty() || endpoints.size() > 4) {
    return fail(std::string(msg::kTunDnsCount));
  }
  for (std::string_view endpoint : endpoints) TOVRA_TRY(validate_dns_endpoint(endpoint, msg::kTunDnsLabel));
  return ok();
}

}  // namespace

Status validate_settings(const TovraSettings& settings) {
  TOVRA_TRY(check_enumerations(settings));
  TOVRA_TRY(check_numbers(settings));
  TOVRA_TRY(check_texts(settings));
  if (!settings.subscription_url.empty()) TOVRA_TRY(validate_subscription_url(settings.subscription_url));
  TOVRA_TRY(validate_http_url(settings.health_check_url, msg::kHealthCheckUrlLabel));
  TOVRA_TRY(validate_http_url(settings.ping_test_url, msg::kPingTestUrlLabel));
  TOVRA_TRY(validate_dns_endpoint(settings.dns_primary, msg::kPrimaryDnsLabel));
  TOVRA_TRY(validate_dns_endpoint(settings.dns_secondary, msg::kSecondaryDnsLabel));
  TOVRA_TRY(validate_dns_endpoint(settings.remote_dns, msg::kRemoteDnsLabel));
  TOVRA_TRY(validate_dns_endpoint(settings.local_dns, msg::kLocalDnsLabel));
  TOVRA_TRY(check_tun_dns(settings.tun_dns));
  for (std::size_t index = 0; index < kSettingRows.size(); ++index) {
    const SettingRange& range = kSettingRows[index].range;
    if (range.form != SettingRange::Form::span) continue;
    TOVRA_TRY(validate_number_range(*text_setting(settings, index), range.text, range.minimum, range.maximum));
  }
  TOVRA_TRY(validate_app_routing(settings));
  TOVRA_TRY(validate_lan_proxy_auth(settings));
  TOVRA_TRY(validate_app_rule_path(settings.app_rules));
  return ok();
}

Status check_allowed_value(std::string_view value, std::span<const std::string_view> allowed,
                           std::string_view label) {
  if (contains(allowed, value)) return ok();
  return fail(msg::unsupported_value(label, value));
}

bool has_control_characters(std::string_view text) { return text::has_control_characters(text); }

bool is_simple_token(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '_' && c != '-') return false;
  }
  return true;
}

Status validate_http_url(std::string_view value, std::string_view label) {
  if (value.empty() || value.size() > 4096 || has_control_characters(value)) {
    return fail(msg::label_invalid(label));
  }
  auto parsed = url::parse(value);
  if (!parsed) return fail(msg::label_invalid(label));
  if (!has_host(*parsed) || has_credentials(*parsed) || (parsed->scheme != "http" && parsed->scheme != "https")) {
    return fail(msg::http_url_rule(label));
  }
  return ok();
}

Status validate_provider_link(std::string_view value, std::string_view label) {
  if (!text::starts_with_ascii_ci(value, "tg:")) return validate_http_url(value, label);
  if (value.size() > 4096 || has_control_characters(value) || !url::parse(value)) {
    return fail(msg::label_invalid(label));
  }
  return ok();
}

Status validate_number_range(std::string_view text, std::string_view label, std::uint64_t minimum,
                             std::uint64_t maximum) {
  std::string_view low_text = text;
  std::string_view high_text = text;
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    low_text = text.substr(0, dash);
    high_text = text.substr(dash + 1);
  }
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  if (!parse_u64(text::trim(low_text), low) || !parse_u64(text::trim(high_text), high)) {
    return fail(msg::not_number_or_range(label));
  }
  if (high < low || high > maximum || low < minimum) {
    return fail(msg::between(label, std::to_string(minimum), std::to_string(maximum)));
  }
  return ok();
}

Status validate_dns_endpoint(std::string_view value, std::string_view label) {
  const std::string_view endpoint = text::trim(value);
  const std::string invalid = msg::dns_endpoint_invalid(label);
  if (endpoint.empty() || endpoint.size() > 1024 || has_control_characters(endpoint)) return fail(invalid);

  if (endpoint.find("://") != std::string_view::npos) {
    auto parsed = url::parse(endpoint);
    if (!parsed) return fail(invalid);
    const std::string& scheme = parsed->scheme;
    if ((scheme == "https" || scheme == "tls" || scheme == "quic") && has_host(*parsed) &&
        !has_credentials(*parsed)) {
      return ok();
    }
    return fail(msg::dns_endpoint_schemes(label));
  }

  if (is_ip_or_hostname(endpoint)) return ok();

  // host:port. The serialised host keeps the brackets of an IPv6 address,
  // so "[::1]:53" is refused here as it is refused by the resolver setup.
  auto parsed = url::parse(concat({"dns://", endpoint}));
  if (!parsed) return fail(invalid);
  if (!has_host(*parsed)) return fail(msg::dns_endpoint_no_host(label));
  if (!parsed->port.has_value() || !is_ip_or_hostname(*parsed->host)) return fail(invalid);
  return ok();
}

bool is_valid_hostname(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view label =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

Status validate_app_routing(const TovraSettings& settings) {
  const std::optional<AppsMode> mode = apps_mode(settings);
  if (!mode) {
    return fail(msg::apps_mode_unsupported(settings.apps_mode));
  }
  bool has_proxy_rule = false;
  for (const AppRule& rule : settings.app_rules) {
    const std::string_view path = text::trim(rule.path);
    if (path.empty()) {
      return fail(msg::app_rule_no_path(rule.name));
    }
    if (text::starts_with_ascii_ci(path, "appx://")) {
      return fail(msg::appx_not_routable(rule.name));
    }
    if (!contains(kRuleModes, rule.mode)) {
      return fail(msg::app_rule_mode_unsupported(rule.name, rule.mode));
    }
    if (rule.mode == "proxy") has_proxy_rule = true;
  }
  if (mode == AppsMode::vpn_selected && !has_proxy_rule) {
    return fail(std::string(msg::kVpnSelectedNeedsRule));
  }
  return ok();
}

Status validate_lan_proxy_auth(const TovraSettings& settings) {
  if (connection_mode(settings) != ConnectionMode::proxy) return ok();
  const std::uint16_t proxy_port = std::max<std::uint16_t>(settings.proxy_port, 1024);
  if (settings.clash_api_enabled && proxy_port == std::max<std::uint16_t>(settings.clash_api_port, 1024)) {
    return fail(msg::proxy_port_conflict(std::to_string(proxy_port)));
  }
  if (!settings.allow_lan) return ok();
  TOVRA_TRY(validate_lan_sharing(settings));
  TOVRA_TRY(pick_lan_listener_port(settings));
  return ok();
}

Status validate_lan_sharing(const TovraSettings& settings) {
  if (!settings.allow_lan) return ok();
  if (!settings.socks_auth_required) return fail(std::string(msg::kLanSharingNeedsAuth));
  if (text::trim(settings.socks_username).empty() || settings.socks_password.empty()) {
    return fail(std::string(msg::kLanAuthIncomplete));
  }
  if (!is_long_enough_lan_password(settings.socks_password)) return fail(std::string(msg::kLanPasswordTooShort));
  return ok();
}

bool is_long_enough_lan_password(std::string_view password) {
  // Characters, not bytes: a password in another script is no stronger for
  // its longer encoding. Blanks at the ends and one character over and over
  // are the first things a guesser on the network tries.
  const std::string_view core = text::trim(password);
  std::size_t count = 0;
  bool varied = false;
  char32_t first = 0;
  for (std::size_t pos = 0; pos < core.size() && (count < kLanPasswordMinimum || !varied); ++count) {
    const char32_t cp = text::next_code_point(core, pos);
    if (count == 0) {
      first = cp;
    } else if (cp != first) {
      varied = true;
    }
  }
  return count >= kLanPasswordMinimum && varied;
}

Status validate_app_rule_path(std::span<const AppRule> rules) {
  for (const AppRule& rule : rules) {
    if (!is_installed_exe_path(text::trim(rule.path))) {
      return fail(msg::app_rule_not_installed(rule.name));
    }
  }
  return ok();
}

// The longest subscription address, as text and as the parsed address
// writes itself back (a redirect's bytes can grow several times over in it).
constexpr std::size_t kSubscriptionUrlLimit = 4096;

Result<url::Url> validate_subscription_url(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty() || trimmed.size() > kSubscriptionUrlLimit) return fail(std::string(msg::kSubscriptionUrlInvalid));
  auto parsed = url::parse(trimmed);
  if (!parsed) return fail(std::string(msg::kSubscriptionUrlInvalid));
  return validate_subscription_url(std::move(*parsed));
}

Result<url::Url> validate_subscription_url(url::Url parsed) {
  if (parsed.href().size() > kSubscriptionUrlLimit) return fail(std::string(msg::kSubscriptionUrlInvalid));
  if (parsed.scheme != "https") return fail(std::string(msg::kSubscriptionUrlNotHttps));
  if (has_credentials(parsed)) return fail(std::string(msg::kSubscriptionUrlCredentials));
  if (!has_host(parsed)) return fail(std::string(msg::kSubscriptionUrlNoHost));
  std::string_view host = *parsed.host;
  while (host.ends_with('.')) host.remove_suffix(1);
  const std::string lowered = text::ascii_lower(host);
  if (lowered == "localhost" || lowered.ends_with(".localhost")) {
    return fail(std::string(msg::kSubscriptionUrlLocalHost));
  }
  if (!parsed.port_or_default().has_value()) return fail(std::string(msg::kSubscriptionUrlNoPort));
  return parsed;
}

}  // namespace tovra::state
