#pragma once
// The gate a settings record passes before it is committed or used for a
// connection. Every check answers with success or the first failure as one
// user-facing message; nothing here changes the record (normalize_settings
// does the trimming and lower-casing beforehand).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/result.h"
#include "common/url/url.h"
#include "desktop/state/records/app_rule.h"
#include "desktop/state/records/settings.h"

namespace tovra::state {

// All checks in their fixed order; the first failure is the result.
Status validate_settings(const TovraSettings& settings);

// Exact, case-sensitive membership; "unsupported <label>: <value>" otherwise.
Status check_allowed_value(std::string_view value, std::span<const std::string_view> allowed,
                           std::string_view label);

// Code points U+0000..U+001F and U+007F..U+009F.
bool has_control_characters(std::string_view text);

// 1 to 64 bytes of ASCII letters, digits, '_' and '-'.
bool is_simple_token(std::string_view text);

// An http(s) URL with a host and no embedded credentials.
Status validate_http_url(std::string_view value, std::string_view label);
// A provider's link (its web page, support, announcement) as the program
// opens it and a backup restores it: what validate_http_url takes, or a
// tg: address (a messenger's support chat), of at most 4096 bytes.
Status validate_provider_link(std::string_view value, std::string_view label);

// One unsigned decimal number or "low-high", inside [minimum, maximum].
Status validate_number_range(std::string_view text, std::string_view label, std::uint64_t minimum,
                             std::uint64_t maximum);

// An https/tls/quic URL, an IP address, a host name, or host:port.
Status validate_dns_endpoint(std::string_view value, std::string_view label);

// Dot-separated labels of ASCII letters, digits and '-', 1 to 253 bytes.
bool is_valid_hostname(std::string_view text);

// apps_mode and the per-application rules (path present, no appx://, mode).
Status validate_app_routing(const TovraSettings& settings);

// Proxy mode only: the Clash API port conflict and the LAN sharing
// credentials, and that the LAN listener has a port.
Status validate_lan_proxy_auth(const TovraSettings& settings);
// With `allow_lan` on: that the listener can open, with its password
// required, both the username (trimmed) and the password (as it is) set,
// and the password at least kLanPasswordMinimum characters long (anyone on
// the network may try to guess it).
Status validate_lan_sharing(const TovraSettings& settings);
inline constexpr std::size_t kLanPasswordMinimum = 12;
// Whether `password`, without the white space at its ends, has at least
// kLanPasswordMinimum characters (code points; a malformed byte counts as
// one) and not all of them the same.
bool is_long_enough_lan_password(std::string_view password);

// Each rule's path must be an absolute path of an existing .exe file. Network
// and device paths are refused before the file system is asked.
Status validate_app_rule_path(std::span<const AppRule> rules);

// The subscription address: https, a non-local host, no credentials. The
// result is the parsed URL.
Result<url::Url> validate_subscription_url(std::string_view text);
// The checks after parsing, for an already parsed URL (a redirect target).
Result<url::Url> validate_subscription_url(url::Url parsed);

}  // namespace tovra::state
