/*
 * Pins which settings are accepted and the exact message given when one is refused, both for whole
 * records through validate_settings and for narrower checks on numbers, URLs, DNS endpoints, host
 * names, application rules and LAN sharing. Most tests are tables: a row changes a default record
 * or supplies a text, the check runs, and message_of turns the outcome into a string where ""
 * stands for success. Message wording is therefore part of what is compared, and so is the order
 * of checks, since only the first failure is reported. The path tests work on real files in a
 * folder made for each test, and the port table covers how a LAN listener port is picked.
 */
#include "desktop/state/records/settings_validation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/text/path_text.h"
#include "desktop/state/records/lan_listener_port.h"
#include "desktop/state/records/messages.h"
#include "desktop/state/records/settings_migration.h"
#include "platform/platform.h"

namespace tovra::state {
namespace {

namespace fs = std::filesystem;

// "" means success.
std::string message_of(const Status& status) { return status ? std::string() : status.error().message; }

// The value of a successful result is dropped, so callers compare outcomes only; tests that need
// the value, such as the picked port or the parsed subscription URL, keep the result in a
// variable. An error must carry a non-empty message, or it could not be told apart from success.
template <class T>
std::string message_of(const Result<T>& result) {
  return result ? std::string() : result.error().message;
}

// One row of a whole-record table. The callback edits a default record in place and expected holds
// the full error message, or "" when the edited record must still pass.
struct SettingsCase {
  const char* name;
  std::function<void(TovraSettings&)> change;
  std::string expected;
};

// Each row starts from a fresh default record, so an edit made by one row cannot reach the next.
// EXPECT_EQ lets the table run on after a mismatch, and SCOPED_TRACE adds the row's name to the
// failure output.
void run_settings_cases(const std::vector<SettingsCase>& cases) {
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.name);
    TovraSettings s = default_settings();
    c.change(s);
    EXPECT_EQ(message_of(validate_settings(s)), c.expected);
  }
}

// The tables built on default_settings rest on this: a row that changes one field and expects ""
// can pass only if the untouched fields are valid. When this test fails, look here before reading
// the table failures.
TEST(ValidateSettings, DefaultRecordPasses) { EXPECT_TRUE(validate_settings(default_settings())); }

// Runs each listed value through the whole validator, then two near misses of it. The routing mode
// "vpn_selected" is not listed because it also needs a rule in proxy mode;
// ValidateSettingsAcceptsAnInstalledRule covers it with such a rule.
TEST(ValidateSettings, EveryEnumerationAcceptsItsValuesExactly) {
  struct Enumeration {
    // A pointer to member lets one loop set a different field for each entry. It works only for
    // fields stored as std::string.
    std::string TovraSettings::*field;
    const char* label;
    std::vector<std::string> values;
  };
  const std::vector<Enumeration> enumerations = {
      {&TovraSettings::connection_mode, "connection mode", {"tun", "proxy"}},
      {&TovraSettings::routing_profile,
       "routing profile",
       {"global", "provider", "provider_custom", "balanced", "ru_direct", "streaming", "ads_block"}},
      {&TovraSettings::apps_mode, "application routing mode", {"bypass_selected"}},
      {&TovraSettings::dns_strategy, "DNS strategy", {"prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"}},
      {&TovraSettings::log_level, "log level", {"trace", "debug", "info", "warn", "error", "fatal", "panic"}},
      {&TovraSettings::ip_family,
       "IP family",
       {"auto", "ipv4", "ipv6", "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"}},
      {&TovraSettings::xudp_action, "xUDP action", {"reject", "direct", "proxy"}},
      {&TovraSettings::ping_method, "ping method", {"tcp", "http", "http_get", "http_head", "icmp", "core"}},
      {&TovraSettings::ping_display_unit, "ping display unit", {"ms", "seconds"}},
      {&TovraSettings::ping_display_style, "ping display style", {"value", "bars", "bars_value", "dots"}},
      {&TovraSettings::server_sort, "server sort", {"provider", "ping", "country"}},
      {&TovraSettings::connect_button_mode, "connect button mode", {"classic", "compact"}},
      {&TovraSettings::language, "language", {"system", "ru", "en", "uk", "tr", "fa", "zh"}},
      {&TovraSettings::theme,
       "theme",
       {"nova", "frost", "graphite", "amoled", "provider", "aurora", "dark", "midnight", "ocean", "light",
        "system"}},
      {&TovraSettings::view_mode, "view mode", {"minimal", "compact", "full", "detailed"}},
  };
  for (const Enumeration& e : enumerations) {
    for (const std::string& value : e.values) {
      SCOPED_TRACE(value);
      TovraSettings s = default_settings();
      s.*e.field = value;
      // The streamed message is evaluated only when the expectation fails, so the second
      // validation costs nothing on a passing run.
      EXPECT_TRUE(validate_settings(s)) << message_of(validate_settings(s));

      // Neither case nor surrounding blanks are forgiven here.
      for (const std::string& wrong : {std::string(1, static_cast<char>(value[0] - 32)) + value.substr(1),
                                       value + " "}) {
        // Subtracting 32 turns an ASCII lower-case letter into its capital: 't' is 116, 116 - 32 =
        // 84 is 'T', so "tun" gives "Tun" and "tun ". A value added to the table must start with a
        // lower-case letter, or the first near miss becomes some other character. The message has
        // to repeat the refused text as it was given, trailing blank included.
        s.*e.field = wrong;
        EXPECT_EQ(message_of(validate_settings(s)), std::string("unsupported ") + e.label + ": " + wrong);
      }
    }
  }
}

// Rows sit on a limit or one step outside it, so a comparison that is off by one shows up. Fields
// that share a message are told apart only by the row name: both ports report "listener ports",
// and the reconnect delay and ping timeout both report "connection timeouts" although their upper
// limits differ.
TEST(ValidateSettings, NumericBounds) {
  run_settings_cases({
      {"proxy port 1023 in TUN mode", [](auto& s) { s.proxy_port = 1023; },
       "listener ports must be between 1024 and 65535"},
      {"proxy port 1024", [](auto& s) { s.proxy_port = 1024; }, ""},
      {"Clash API port 80 while the API is off",
       [](auto& s) {
         // The port range holds even while the API is switched off. This differs from the conflict
         // check in validate_lan_proxy_auth, which ignores the API port in that state.
         s.clash_api_enabled = false;
         s.clash_api_port = 80;
       },
       "listener ports must be between 1024 and 65535"},
      {"TUN MTU 1279", [](auto& s) { s.tun_mtu = 1279; }, "TUN MTU must be between 1280 and 9000"},
      {"TUN MTU 1280", [](auto& s) { s.tun_mtu = 1280; }, ""},
      {"TUN MTU 9001", [](auto& s) { s.tun_mtu = 9001; }, "TUN MTU must be between 1280 and 9000"},
      {"mux 0", [](auto& s) { s.mux_concurrency = 0; }, "Mux concurrency must be between 1 and 1024"},
      {"mux negative", [](auto& s) { s.mux_concurrency = -5; }, "Mux concurrency must be between 1 and 1024"},
      {"mux 1024", [](auto& s) { s.mux_concurrency = 1024; }, ""},
      {"mux 1025", [](auto& s) { s.mux_concurrency = 1025; }, "Mux concurrency must be between 1 and 1024"},
      {"reconnect delay 249", [](auto& s) { s.reconnect_delay_ms = 249; },
       "connection timeouts are outside the supported range"},
      {"reconnect delay 300000", [](auto& s) { s.reconnect_delay_ms = 300000; }, ""},
      {"reconnect delay 300001", [](auto& s) { s.reconnect_delay_ms = 300001; },
       "connection timeouts are outside the supported range"},
      {"ping timeout 120001", [](auto& s) { s.ping_timeout_ms = 120001; },
       "connection timeouts are outside the supported range"},
      {"ping timeout 250", [](auto& s) { s.ping_timeout_ms = 250; }, ""},
      {"TCP idle 0", [](auto& s) { s.tcp_idle_timeout = 0; }, "connection limits are outside the supported range"},
      {"TCP idle 86401", [](auto& s) { s.tcp_idle_timeout = 86401; },
       "connection limits are outside the supported range"},
      {"TCP connections 1000001", [](auto& s) { s.max_tcp_connections = 1000001; },
       "connection limits are outside the supported range"},
      {"UDP connections 0", [](auto& s) { s.max_udp_connections = 0; },
       "connection limits are outside the supported range"},
      {"UDP connections 1000000", [](auto& s) { s.max_udp_connections = 1000000; }, ""},
      {"expiry days 0", [](auto& s) { s.subscription_expire_days = 0; },
       "subscription expiry notification must be between 1 and 30 days"},
      {"expiry days 31", [](auto& s) { s.subscription_expire_days = 31; },
       "subscription expiry notification must be between 1 and 30 days"},
      {"expiry days 30", [](auto& s) { s.subscription_expire_days = 30; }, ""},
  });
}

// Length limits count bytes and are tried at the limit and one past it, for example 256 and 257
// for the User-Agent. U+0085 is a control character written as the two bytes C2 85, so a test for
// bytes below 0x20 alone would let it through. User name and password are checked for form even
// though these rows leave authentication untouched; whether they are needed at all is decided by
// validate_lan_proxy_auth.
TEST(ValidateSettings, TextsTokensAndUrls) {
  run_settings_cases({
      {"User-Agent of 256 bytes", [](auto& s) { s.custom_user_agent = std::string(256, 'a'); }, ""},
      {"User-Agent of 257 bytes", [](auto& s) { s.custom_user_agent = std::string(257, 'a'); },
       "custom User-Agent is invalid"},
      {"User-Agent with a tab", [](auto& s) { s.custom_user_agent = "Agent\t1"; }, "custom User-Agent is invalid"},
      {"User-Agent with U+0085", [](auto& s) { s.custom_user_agent = "Agent\xC2\x85"; },
       "custom User-Agent is invalid"},
      {"username of 129 bytes without authentication", [](auto& s) { s.socks_username = std::string(129, 'u'); },
       "LAN proxy credentials are invalid"},
      {"password of 256 bytes", [](auto& s) { s.socks_password = std::string(256, 'p'); }, ""},
      {"password of 257 bytes", [](auto& s) { s.socks_password = std::string(257, 'p'); },
       "LAN proxy credentials are invalid"},
      {"password with a line feed", [](auto& s) { s.socks_password = "pa\nss"; },
       "LAN proxy credentials are invalid"},
      {"fragment packets with a blank", [](auto& s) { s.fragment_packets = "tls hello"; },
       "fragment packet mode is invalid"},
      {"fragment packets of 65 characters", [](auto& s) { s.fragment_packets = std::string(65, 'a'); },
       "fragment packet mode is invalid"},
      {"fragment packets 1-3", [](auto& s) { s.fragment_packets = "1-3"; }, ""},
      {"empty noise type", [](auto& s) { s.noise_type = ""; }, "noise type is invalid"},
      {"http subscription", [](auto& s) { s.subscription_url = "http://example.com/sub"; },
       "subscription URL must use HTTPS"},
      {"https subscription", [](auto& s) { s.subscription_url = "https://example.com/sub?token=1"; }, ""},
      {"empty health-check URL", [](auto& s) { s.health_check_url = ""; }, "health-check URL is invalid"},
      {"health-check URL with a user", [](auto& s) { s.health_check_url = "https://user@example.com/"; },
       "health-check URL must use HTTP or HTTPS with a valid host and no embedded credentials"},
      {"ftp ping-test URL", [](auto& s) { s.ping_test_url = "ftp://example.com/"; },
       "ping-test URL must use HTTP or HTTPS with a valid host and no embedded credentials"},
      {"udp remote DNS", [](auto& s) { s.remote_dns = "udp://1.1.1.1"; },
       "remote DNS endpoint must use https://, tls:// or quic://"},
      {"secondary DNS with an underscore", [](auto& s) { s.dns_secondary = "my_dns"; },
       "secondary DNS endpoint is invalid"},
      {"local DNS empty", [](auto& s) { s.local_dns = " "; }, "local DNS endpoint is invalid"},
  });
}

TEST(ValidateSettings, TunDnsList) {
  run_settings_cases({
      {"two addresses and a trailing comma", [](auto& s) { s.tun_dns = "1.1.1.1, 8.8.8.8,"; }, ""},
      {"four endpoints", [](auto& s) { s.tun_dns = "1.1.1.1,8.8.8.8,9.9.9.9,dns.google"; }, ""},
      {"five endpoints", [](auto& s) { s.tun_dns = "1.1.1.1,8.8.8.8,9.9.9.9,dns.google,1.0.0.1"; },
       "TUN DNS must contain between one and four endpoints"},
      {"commas only", [](auto& s) { s.tun_dns = " , ,"; }, "TUN DNS must contain between one and four endpoints"},
      {"a bad second endpoint", [](auto& s) { s.tun_dns = "1.1.1.1,bad_host"; }, "TUN DNS endpoint is invalid"},
  });
}

// The two fragment ranges have different lower limits: a length of 0 is refused, an interval of 0
// is allowed. In "0-60001" the first number is fine and the second breaks the limit, so both ends
// of a range must be inside it.
TEST(ValidateSettings, RangeTextsAndRules) {
  run_settings_cases({
      {"fragment length 0", [](auto& s) { s.fragment_length = "0"; }, "fragment length must be between 1 and 1500"},
      {"fragment interval 0", [](auto& s) { s.fragment_interval = "0"; }, ""},
      {"fragment interval abc", [](auto& s) { s.fragment_interval = "abc"; },
       "fragment interval must be a number or range"},
      {"noise packet 65536", [](auto& s) { s.noise_packet = "65536"; },
       "noise packet size must be between 1 and 65535"},
      {"noise delay 60001", [](auto& s) { s.noise_delay = "0-60001"; }, "noise delay must be between 0 and 60000"},
      {"rule with mode vpn",
       [](auto& s) { s.app_rules = {{"Browser", "C:\\b.exe", "vpn", std::nullopt}}; },
       "application routing rule 'Browser' has unsupported mode 'vpn'"},
      {"LAN sharing without authentication in proxy mode",
       [](auto& s) {
         // No credentials are set and authentication is left at its default, so this row depends
         // on socks_auth_required being off in default_settings. With it on, the expected message
         // would be the one about needing both a username and a password.
         s.connection_mode = "proxy";
         s.allow_lan = true;
       },
       "sharing the proxy with the local network requires a username and password"},
      // The path check comes last and runs whatever apps_mode is.
      {"relative rule path in bypass mode",
       [](auto& s) { s.app_rules = {{"Game", "game.exe", "direct", std::nullopt}}; },
       "application routing rule 'Game' must resolve to an installed absolute .exe path"},
  });
}

// Each row breaks more than one rule and expects the message of the check that runs first. Moving
// a check inside validate_settings can change which message is reported, even though the same
// records are refused. Only the pairs listed here are held in place; the MTU and User-Agent
// checks, for instance, are not compared with each other.
TEST(ValidateSettings, FirstFailureInOrderWins) {
  run_settings_cases({
      {"enumeration before port",
       [](auto& s) {
         s.connection_mode = "TUN";
         s.proxy_port = 1;
       },
       "unsupported connection mode: TUN"},
      {"connection mode before view mode",
       [](auto& s) {
         s.view_mode = "x";
         s.connection_mode = "y";
       },
       "unsupported connection mode: y"},
      {"port before MTU",
       [](auto& s) {
         s.tun_mtu = 1;
         s.clash_api_port = 1;
       },
       "listener ports must be between 1024 and 65535"},
      {"User-Agent before subscription URL",
       [](auto& s) {
         s.subscription_url = "ftp://x";
         s.custom_user_agent = "\x01";
       },
       "custom User-Agent is invalid"},
      {"subscription before health check",
       [](auto& s) {
         // "localhost." with a trailing dot still names the local host, so the subscription URL
         // fails on its host and not on its form. The empty health-check URL is also invalid, but
         // its message must not appear.
         s.health_check_url = "";
         s.subscription_url = "https://localhost./";
       },
       "subscription URL uses a local host"},
      {"primary before secondary DNS",
       [](auto& s) {
         s.dns_secondary = "a..b";
         s.dns_primary = "-a";
       },
       "primary DNS endpoint is invalid"},
      {"TUN DNS before range texts",
       [](auto& s) {
         s.fragment_length = "x";
         s.tun_dns = "";
       },
       "TUN DNS must contain between one and four endpoints"},
      {"routing before LAN auth before path",
       [](auto& s) {
         // Three checks would refuse this record: the rule has a blank path, sharing has no
         // authentication, and a blank path cannot resolve to a file. Only the routing message may
         // come back, which puts validate_app_routing ahead of the other two.
         s.connection_mode = "proxy";
         s.allow_lan = true;
         s.app_rules = {{"A", "  ", "proxy", std::nullopt}};
       },
       "application routing rule 'A' has no executable path"},
  });
}

// validate_settings compares values as they are and repairs nothing, so text from outside has to
// go through normalize_settings first. The first expectation shows that the raw record fails;
// without it the second would not prove that normalisation made the difference.
TEST(ValidateSettings, UpperCaseConnectionModePassesAfterNormalisation) {
  TovraSettings s = default_settings();
  s.connection_mode = "TUN";
  EXPECT_EQ(message_of(validate_settings(s)), "unsupported connection mode: TUN");
  normalize_settings(s);
  EXPECT_TRUE(validate_settings(s)) << message_of(validate_settings(s));
}

TEST(CheckAllowedValue, ReportsTheUntrimmedValue) {
  const std::string_view allowed[] = {"a", "b"};
  EXPECT_TRUE(check_allowed_value("b", allowed, "thing"));
  // Two blanks follow the colon: one belongs to the message, the other is the first character of
  // the refused value. Trimming before the comparison would accept " a ", and trimming only for
  // the message would hide why it was refused.
  EXPECT_EQ(message_of(check_allowed_value(" a ", allowed, "thing")), "unsupported thing:  a ");
  EXPECT_EQ(message_of(check_allowed_value("", allowed, "thing")), "unsupported thing: ");
}

// The control range above ASCII runs from U+0080 to U+009F, written C2 80 to C2 9F. C2 9F is the
// last one refused and C2 A0, the no-break space, the first accepted, so the second byte has to be
// looked at and not just the C2 lead.
TEST(TextPredicates, ControlCharactersAndTokens) {
  EXPECT_FALSE(has_control_characters("plain text \xC2\xA0 nbsp"));
  // The explicit length of 3 keeps the zero byte and the "b" after it. Built from the bare
  // literal, the view would end at the zero byte and hold just "a".
  EXPECT_TRUE(has_control_characters(std::string_view("a\0b", 3)));
  EXPECT_TRUE(has_control_characters("del\x7F"));
  EXPECT_TRUE(has_control_characters("c1 \xC2\x9F"));
  EXPECT_FALSE(has_control_characters("after c1 \xC2\xA0"));

  EXPECT_TRUE(is_simple_token("a"));
  EXPECT_TRUE(is_simple_token(std::string(64, 'Z')));
  EXPECT_TRUE(is_simple_token("tls_hello-2"));
  // A token has 1 to 64 characters, taken from ASCII letters, digits, '_' and '-'. The last entry
  // is a letter outside ASCII, which must not pass through a locale-dependent letter test.
  for (const char* bad : {"", "a.b", "a b", "a+b", "\xC3\xA9"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_simple_token(bad));
  }
  EXPECT_FALSE(is_simple_token(std::string(65, 'Z')));
}

// A text is either one number or two joined by '-', with blanks allowed around each number and a
// plus sign allowed before it. The limits are inclusive and apply to both ends.
TEST(ValidateNumberRange, Table) {
  struct Case {
    std::string text;
    std::uint64_t minimum;
    std::uint64_t maximum;
    std::string expected;
  };
  // Two different failures are kept apart. Text that cannot be read as numbers gets the shape
  // message; numbers that were read but lie outside the limits, or run backwards as in "200-100",
  // get the range message.
  const std::string range = "size must be between 1 and 1500";
  const std::string shape = "size must be a number or range";
  // 18446744073709551615 is the largest 64-bit value and passes, while one more cannot be stored
  // and counts as unreadable instead of wrapping round to 0. The literal with the Unicode blanks
  // is split before the 7 because a hex escape takes in every hex digit that follows it.
  const std::vector<Case> cases = {
      {"100-200", 1, 1500, ""},
      {" 100 - 200 ", 1, 1500, ""},
      {"+5", 1, 1500, ""},
      {"+5-+7", 1, 1500, ""},
      {"1500", 1, 1500, ""},
      {"\xE3\x80\x80" "7\xC2\xA0", 1, 1500, ""},  // Unicode blanks around the number
      {"200-100", 1, 1500, range},
      {"0", 1, 1500, range},
      {"1501", 1, 1500, range},
      {"0-5", 1, 1500, range},
      {"5-1501", 1, 1500, range},
      {"-5", 1, 1500, shape},
      {"5-", 1, 1500, shape},
      {"1.5", 1, 1500, shape},
      {"", 1, 1500, shape},
      {"+", 1, 1500, shape},
      {"1-2-3", 1, 1500, shape},
      {"1 2", 1, 1500, shape},
      {"0x10", 1, 1500, shape},
      {"18446744073709551615", 0, UINT64_MAX, ""},
      {"18446744073709551616", 0, UINT64_MAX, shape},
      {"0", 0, 0, ""},
      {"9", 10, 20, "size must be between 10 and 20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(message_of(validate_number_range(c.text, "size", c.minimum, c.maximum)), c.expected);
  }
}

// "URL is invalid" covers empty, overlong, control-character and unparsable input. The longer
// message is for text that did parse but has the wrong scheme or carries a user name or password;
// a password alone, as in ":secret@", is enough.
TEST(ValidateHttpUrl, Table) {
  const std::string scheme = "URL must use HTTP or HTTPS with a valid host and no embedded credentials";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://api.ipify.org/?format=json", ""},
      {"http://example.com:8080/x", ""},
      {"  HTTPS://Example.com/  ", ""},  // the parser drops the blanks and folds the scheme
      {"https://[2001:db8::1]/", ""},
      {"", "URL is invalid"},
      {std::string("https://a.com/") + std::string(4096, 'x'), "URL is invalid"},
      {"https://a.com/\x7F", "URL is invalid"},
      {"not a url", "URL is invalid"},
      {"https://", "URL is invalid"},
      {"https://user@example.com/", scheme},
      {"https://:secret@example.com/", scheme},
      {"ftp://example.com/", scheme},
      {"mailto:someone@example.com", scheme},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(message_of(validate_http_url(value, "URL")), expected);
  }
  EXPECT_TRUE(validate_http_url(std::string("https://a.com/") + std::string(4096 - 14, 'x'), "URL"));
}

// An endpoint may be a bare address or host name, either of these with a port (except IPv6), or a
// URL with one of three schemes. Colons make the forms easy to confuse: "1:2:3:4:5:6:7:8" is a
// full IPv6 address, and seven groups without "::" are neither an address nor a host with a port.
// Brackets are refused outside a URL. "/path:53" has its own message because nothing is left of
// the host once the path is taken off.
TEST(ValidateDnsEndpoint, Table) {
  const std::string invalid = "primary DNS endpoint is invalid";
  const std::string scheme = "primary DNS endpoint must use https://, tls:// or quic://";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.1.1.1", ""},
      {" 8.8.8.8\xE2\x80\xA8", ""},  // trimmed first, U+2028 included
      {"2606:4700:4700::1111", ""},
      {"::ffff:1.2.3.4", ""},
      {"dns.google", ""},
      {"1.1.1.1:53", ""},
      {"dns.google:853", ""},
      {"https://dns.google/dns-query", ""},
      {"tls://dns.google", ""},
      {"quic://dns.adguard.com:853", ""},
      {"udp://1.1.1.1", scheme},
      {"h3://1.1.1.1", scheme},
      {"https://user:pw@dns.google/", scheme},
      {"dns.google:", invalid},
      {"1:2:3:4:5:6:7:8", ""},
      {"1:2:3:4:5:6:7::", ""},
      {"::", ""},
      {"1:2:3:4:5:6:7:8:9", invalid},
      {"1::2::3", invalid},
      {"12345::1", invalid},
      {"1:2:3:4:5:6:7", invalid},
      {"fe80::1%eth0", invalid},
      {"::1.2.3.256", invalid},
      {"my_host", invalid},
      {"my_host:53", invalid},
      {"[2606:4700::1111]:53", invalid},
      {"[2606:4700::1111]", invalid},
      {"1.1.1.1:99999", invalid},
      {"https://", invalid},
      {"", invalid},
      {"\t", invalid},
      {"1.1.1.1\x01", invalid},
      {std::string(1025, 'a'), invalid},
      {"/path:53", "primary DNS endpoint has no host"},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(message_of(validate_dns_endpoint(value, "primary")), expected);
  }
}

// Labels hold 1 to 63 ASCII letters, digits or hyphens, with no hyphen at either end. An empty
// label is refused wherever it stands, so the trailing dot of a fully qualified name does not pass
// here.
TEST(IsValidHostname, Table) {
  const std::string label63(63, 'a');
  // The literal with the non-ASCII letter is split after \xBC because the "c" that follows is a
  // hex digit and would be read as part of the escape.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"localhost", true},
      {"dns.google", true},
      {"a-b.c-d.example", true},
      {"123.example", true},
      {label63 + ".com", true},
      {std::string(64, 'a') + ".com", false},
      {"", false},
      {".example", false},
      {"example.", false},
      {"a..b", false},
      {"-a.com", false},
      {"a-.com", false},
      {"a_b.com", false},
      {"b\xC3\xBC" "cher.de", false},
      {"a b", false},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_valid_hostname(text), expected);
  }
  // 253 bytes pass, 254 fail.
  std::string name = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a');
  // Three labels of 63, three dots and a last label of 61 give 189 + 3 + 61 = 253. One more letter
  // makes the last label 62, which is still legal, so the refusal after it can come only from the
  // limit on the whole name.
  ASSERT_EQ(name.size(), 253u);
  EXPECT_TRUE(is_valid_hostname(name));
  EXPECT_FALSE(is_valid_hostname(name + "a"));
}

TEST(ValidateAppRouting, Table) {
  // This message concerns the list as a whole. With "vpn_selected", one rule in proxy mode is
  // enough; direct and block rules do not count, however many there are.
  const std::string vpn_message =
      "VPN-selected application routing requires at least one resolvable executable assigned to VPN; "
      "connection was kept unchanged";
  struct Case {
    const char* name;
    std::string apps_mode;
    std::vector<AppRule> rules;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no rules, bypass", "bypass_selected", {}, ""},
      {"unknown mode", "VPN_selected", {}, "unsupported application routing mode: VPN_selected"},
      {"blank path", "bypass_selected", {{"Tool", " \t", "direct", {}}},
       "application routing rule 'Tool' has no executable path"},
      {"appx path in capitals", "bypass_selected", {{"Store App", "  APPX://Microsoft.App", "proxy", {}}},
       "appx:// application identities cannot be routed by the Windows packet core; select a resolvable .exe "
       "executable instead (Store App)"},
      {"mode vpn", "bypass_selected", {{"Browser", "C:\\b.exe", "vpn", {}}},
       "application routing rule 'Browser' has unsupported mode 'vpn'"},
      {"mode in capitals", "bypass_selected", {{"Browser", "C:\\b.exe", "Proxy", {}}},
       "application routing rule 'Browser' has unsupported mode 'Proxy'"},
      {"VPN-selected with direct rules only", "vpn_selected",
       {{"A", "C:\\a.exe", "direct", {}}, {"B", "C:\\b.exe", "block", {}}}, vpn_message},
      {"VPN-selected without rules", "vpn_selected", {}, vpn_message},
      {"VPN-selected with a proxy rule", "vpn_selected",
       {{"A", "C:\\a.exe", "direct", {}}, {"B", "C:\\b.exe", "proxy", {}}}, ""},
      {"first bad rule is named", "bypass_selected",
       {{"Good", "C:\\g.exe", "proxy", {}}, {"Bad", "", "proxy", {}}, {"Worse", "", "x", {}}},
       "application routing rule 'Bad' has no executable path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TovraSettings s = default_settings();
    s.apps_mode = c.apps_mode;
    s.app_rules = c.rules;
    EXPECT_EQ(message_of(validate_app_routing(s)), c.expected);
  }
}

// These rules apply to proxy mode; in TUN mode neither a port clash nor incomplete sharing is
// reported. Password length is measured in characters after trimming the ends, with a minimum of
// twelve, and a password made of a single repeated character is refused with the same message.
TEST(ValidateLanProxyAuth, Table) {
  // Taken from the shared message constant, so a change to that wording needs no edit in this
  // table.
  const std::string kTooShort(msg::kLanPasswordTooShort);
  // A complete, valid sharing setup. Rows call it first and then spoil one thing, so the message
  // they get can have only that cause. "correct horse" has 13 characters, one above the minimum.
  const auto sharing = [](TovraSettings& s) {
    s.connection_mode = "proxy";
    s.allow_lan = true;
    s.socks_auth_required = true;
    s.socks_username = "user";
    s.socks_password = "correct horse";
  };
  struct Case {
    const char* name;
    std::function<void(TovraSettings&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"complete sharing", sharing, ""},
      {"proxy port equals Clash API port",
       [](auto& s) {
         // Only the proxy port is set, so the clash depends on the defaults having the Clash API
         // switched on at port 9097. Changing either default means changing this row, the two
         // later rows that use 9097 and the port table's expectations about clashes if they are
         // meant to match.
         s.connection_mode = "proxy";
         s.proxy_port = 9097;
       },
       "local proxy port 9097 conflicts with the Clash API port; choose different ports"},
      {"low ports both count as 1024",
       [](auto& s) {
         // 80 and 443 differ, but ports below 1024 are raised to 1024 before the comparison and so
         // collide. The message shows the raised number, not the one that was entered.
         // validate_settings would refuse such ports earlier; this check is called directly.
         s.connection_mode = "proxy";
         s.proxy_port = 80;
         s.clash_api_port = 443;
       },
       "local proxy port 1024 conflicts with the Clash API port; choose different ports"},
      {"same ports with the API off",
       [](auto& s) {
         s.connection_mode = "proxy";
         s.proxy_port = 9097;
         s.clash_api_enabled = false;
       },
       ""},
      {"same ports in TUN mode", [](auto& s) { s.proxy_port = 9097; }, ""},
      {"TUN mode ignores incomplete sharing",
       [&](auto& s) {
         sharing(s);
         s.connection_mode = "tun";
         s.socks_auth_required = false;
       },
       ""},
      {"sharing without authentication",
       [&](auto& s) {
         sharing(s);
         s.socks_auth_required = false;
       },
       "sharing the proxy with the local network requires a username and password"},
      {"blank user name",
       [&](auto& s) {
         sharing(s);
         s.socks_username = "  ";
       },
       "LAN proxy authentication requires both a username and a password"},
      {"empty password",
       [&](auto& s) {
         sharing(s);
         s.socks_password = "";
       },
       "LAN proxy authentication requires both a username and a password"},
      {"password of eleven characters",
       [&](auto& s) {
         sharing(s);
         s.socks_password = "abcdefghijk";
       },
       kTooShort},
      {"password of one character",
       [&](auto& s) {
         sharing(s);
         s.socks_password = "x";
       },
       kTooShort},
      // Counted in characters: eleven Cyrillic letters are 22 bytes.
      {"password of eleven two-byte characters",
       [&](auto& s) {
         sharing(s);
         s.socks_password = "\u043f\u0430\u0440\u043e\u043b\u044c\u043f\u0430\u0440\u043e\u043b";
       },
       kTooShort},
      // Blanks at the ends and a character repeated are what a guesser
      // tries first; blanks inside count.
      {"password of twelve blanks", [&](auto& s) { sharing(s); s.socks_password = std::string(12, ' '); }, kTooShort},
      {"eleven characters padded with blanks",
       [&](auto& s) {
         // Fifteen characters as typed, 2 + 11 + 2, but eleven once the blanks and the tab at the
         // ends are gone, which is one short.
         sharing(s);
         s.socks_password = "  abcdefghijk \t";
       },
       kTooShort},
      {"twelve of one letter", [&](auto& s) { sharing(s); s.socks_password = std::string(12, 'a'); }, kTooShort},
      {"twelve of one two-byte letter",
       [&](auto& s) {
         sharing(s);
         s.socks_password = "\u044f\u044f\u044f\u044f\u044f\u044f\u044f\u044f\u044f\u044f\u044f\u044f";
       },
       kTooShort},
      {"eleven of one letter and another", [&](auto& s) { sharing(s); s.socks_password = std::string(11, 'a') + "b"; }, ""},
      {"twelve with blanks inside", [&](auto& s) { sharing(s); s.socks_password = " ab cd ef gh ij "; }, ""},
      {"password of twelve two-byte characters",
       [&](auto& s) {
         // Twelve letters in 24 bytes, just enough. Together with the row of eleven such letters
         // it shows that neither the limit nor the count is in bytes.
         sharing(s);
         s.socks_password = "\u043f\u0430\u0440\u043e\u043b\u044c\u043f\u0430\u0440\u043e\u043b\u044c";
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TovraSettings s = default_settings();
    c.change(s);
    EXPECT_EQ(message_of(validate_lan_proxy_auth(s)), c.expected);
  }
}

// The search starts one above the proxy port, steps over the API port while the API is on, and
// goes from 65535 back to 1024. For 65534 with the API on 65535, the first candidate is taken and
// the next is 1024. For 65535 with the API on 1024, the search wraps to 1024, finds it taken and
// settles on 1025.
TEST(PickLanListenerPort, Table) {
  struct Case {
    std::uint16_t proxy_port;
    std::uint16_t api_port;
    bool api_enabled;
    std::uint16_t expected;
  };
  const std::vector<Case> cases = {
      {2080, 9097, true, 2081},
      {2080, 2081, true, 2082},
      {2080, 2081, false, 2081},
      {65535, 9097, true, 1024},
      {65535, 1024, true, 1025},
      {65534, 65535, true, 1024},
      {80, 9097, true, 1025},     // a low proxy port counts as 1024
      {80, 1000, true, 1025},     // the API port counts as 1024 too, which is the start
      {2080, 80, true, 2081},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.proxy_port) + " / " + std::to_string(c.api_port));
    TovraSettings s = default_settings();
    s.proxy_port = c.proxy_port;
    s.clash_api_port = c.api_port;
    s.clash_api_enabled = c.api_enabled;
    auto port = pick_lan_listener_port(s);
    // Stops the test here on an error, because the next line reads the port out of the result.
    ASSERT_TRUE(port) << port.error().message;
    EXPECT_EQ(*port, c.expected);
  }
}

// The checks run in the order form, scheme, credentials, local host. Host matching ignores case
// and trailing dots and covers names below localhost, such as "api.LocalHost", but it works on
// whole labels, so "notlocalhost" passes.
TEST(ValidateSubscriptionUrl, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://provider.example/sub/abc?x=1", ""},
      {"  https://provider.example:8443/sub  ", ""},
      {"", "subscription URL is invalid"},
      {"   ", "subscription URL is invalid"},
      {"https://a.example/" + std::string(4096, 'x'), "subscription URL is invalid"},
      {"not a url", "subscription URL is invalid"},
      {"http://provider.example/", "subscription URL must use HTTPS"},
      {"wss://provider.example/", "subscription URL must use HTTPS"},
      {"https://user@provider.example/", "subscription URL must not contain credentials"},
      {"https://:pw@provider.example/", "subscription URL must not contain credentials"},
      {"https://localhost/sub", "subscription URL uses a local host"},
      {"https://LOCALHOST../sub", "subscription URL uses a local host"},
      {"https://api.LocalHost/sub", "subscription URL uses a local host"},
      {"https://notlocalhost/sub", ""},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(message_of(validate_subscription_url(text)), expected);
  }
  auto parsed = validate_subscription_url("  HTTPS://Provider.Example/sub ");
  ASSERT_TRUE(parsed);
  // On success the parsed address comes back in its normal form, with blanks dropped and scheme
  // and host in lower case, so callers should keep this text and not what was typed.
  EXPECT_EQ(parsed->href(), "https://provider.example/sub");
  // A redirect target short as text whose written-back address is over the
  // bound (each byte that is not UTF-8 becomes nine): refused, so that an
  // accepted target always reads back as itself.
  auto base = url::parse("https://provider.example/a");
  ASSERT_TRUE(base);
  auto grown = url::parse("/" + std::string(600, '\xff'), *base);
  ASSERT_TRUE(grown);
  ASSERT_GT(grown->href().size(), 4096u);
  EXPECT_EQ(message_of(validate_subscription_url(std::move(*grown))), "subscription URL is invalid");
}

// Real files under a temporary folder: the positive cases need a file that
// exists, the negative ones a file that would pass but for one property.
class AppRulePathTest : public ::testing::Test {
 protected:
  // The test's name keeps the tests of this fixture in separate folders. The path can repeat from
  // run to run, so anything left by an interrupted run is deleted before the files are made.
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("tovra-app-rule-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // Also creates root_ itself. The directory has the right extension, so only its being a
    // directory can get it refused.
    fs::create_directories(root_ / "folder.exe");
    for (const char* name : {"app.exe", "UPPER.EXE", "tool.bat", ".exe", "noext", "\xD0\xBF\xD1\x80\xD0\xB8.exe"}) {
      // The temporary stream is closed at the end of the statement, so the file is complete before
      // the test body looks at it.
      std::ofstream(root_ / utf8_path(name)) << "MZ";
    }
  }
  void TearDown() override {
    // The error_code overload keeps a failed clean-up from throwing and failing a test that has
    // already passed.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Rule paths are UTF-8 text, whatever the host's narrow encoding is.
  static fs::path utf8_path(std::string_view text) { return text::utf8_path(text); }
  // Builds the absolute rule text for a name under root_, without asking whether the file exists;
  // "missing.exe" relies on that. The result is dereferenced unchecked, so the path must be
  // convertible to text.
  std::string at(const char* name) const { return *text::path_text(root_ / utf8_path(name)); }

  // Checks a list of one rule. Its name, "Rule", is the one quoted in the expected messages.
  static std::string message_for(const std::string& path) {
    const AppRule rules[] = {{"Rule", path, "proxy", std::nullopt}};
    return message_of(validate_app_rule_path(rules));
  }

  fs::path root_;
};

TEST_F(AppRulePathTest, Table) {
  const std::string refused = "application routing rule 'Rule' must resolve to an installed absolute .exe path";
  const std::string app = at("app.exe");
  // Most refused rows differ from an accepted path in a single property. The last one appends a
  // zero byte and "/x.exe", 7 bytes in all, with the length given so that the zero byte is kept:
  // the whole text ends in .exe, but a system call would stop at the zero byte and find the real
  // app.exe.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {app, ""},
      {at("UPPER.EXE"), ""},
      {at("\xD0\xBF\xD1\x80\xD0\xB8.exe"), ""},  // a Cyrillic name
      {at("app.exe") + "\xFF.exe", refused},   // malformed UTF-8
      {"  " + app + "\xC2\xA0", ""},  // trimmed before the check
      {"app.exe", refused},           // relative
      {at("folder.exe"), refused},    // a directory
      {at("tool.bat"), refused},
      {at(".exe"), refused},  // a hidden name, no extension
      {at("noext"), refused},
      {at("missing.exe"), refused},
      {app + ".", refused},
      {"C:\\Program Files\\nothing\\app.exe", refused},  // no drive C on this host
      {"\\\\server\\share\\app.exe", refused},
      {"\\\\?\\UNC\\server\\share\\app.exe", refused},
      {"\\\\.\\pipe\\app.exe", refused},
      // Doubled leading separator: the file exists on POSIX, but the path
      // has the shape of a share and is refused without asking.
      {"/" + app, refused},
      {std::string(app) + std::string("\0/x.exe", 7), refused},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(message_for(path), expected);
  }
}

// Relative names would resolve against the working folder; a matching file
// there must not make them pass.
TEST_F(AppRulePathTest, RelativePathsIgnoreTheWorkingFolder) {
  std::vector<std::string> paths = {"app.exe", "./app.exe", ".\\app.exe"};
  const std::string drive_path = "C:\\app.exe";
  // Where the drive path is absolute, joining it to root_ would discard root_ and write to the
  // drive itself, so the file is made only where the text counts as relative.
  if (!fs::path(drive_path).is_absolute()) {
    // On a POSIX host a drive path is just a file name in the working folder.
    std::ofstream(root_ / drive_path) << "MZ";
    paths.push_back(drive_path);
  }
  // Changes the working folder, which is shared by the whole process, and puts it back on leaving
  // the scope. The old folder is stored by the member initialiser, before the constructor body
  // changes it. The object is destroyed before TearDown runs, so root_ is no longer the working
  // folder when it is deleted. The destructor uses the error_code overload because an exception
  // leaving it would end the program.
  struct WorkingFolder {
    fs::path previous = fs::current_path();
    explicit WorkingFolder(const fs::path& to) { fs::current_path(to); }
    ~WorkingFolder() {
      std::error_code ec;
      fs::current_path(previous, ec);
    }
  } in_root(root_);
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(message_for(path), "application routing rule 'Rule' must resolve to an installed absolute .exe path");
  }
}

// Where files carry an execute permission (Linux), a program without the
// extension is one too: the program scan finds such programs there.
TEST_F(AppRulePathTest, ExecutableFilesWithoutTheExtensionWhereTheSystemMarksThem) {
  const fs::path program = root_ / "browser";
  std::ofstream(program) << "#!/bin/sh\n";
  fs::permissions(program, fs::perms::owner_all);
  // The permission was just set, so a negative answer means the system does not mark programs this
  // way and the rest of the test has no meaning there.
  if (!platform::has_execute_permission(program)) GTEST_SKIP() << "this system runs programs by their extension";
  EXPECT_EQ(message_for(*text::path_text(program)), "");
  // Not executable, a folder, or relative: still refused.
  EXPECT_NE(message_for(at("noext")), "");
  fs::create_directories(root_ / "dir");
  // Folders carry execute bits too, where they allow entry. The permission alone must therefore
  // not make a path count as a program.
  fs::permissions(root_ / "dir", fs::perms::owner_all);
  EXPECT_NE(message_for(*text::path_text(root_ / "dir")), "");
  EXPECT_NE(message_for("browser"), "");
}

TEST_F(AppRulePathTest, FirstFailingRuleIsNamed) {
  // "Dir" and "Bat" would both be refused, so naming "Dir" shows that the check goes in list order
  // and stops at the first failure.
  const std::vector<AppRule> rules = {
      {"Good", at("app.exe"), "proxy", std::nullopt},
      {"Dir", at("folder.exe"), "direct", std::nullopt},
      {"Bat", at("tool.bat"), "direct", std::nullopt},
  };
  EXPECT_EQ(message_of(validate_app_rule_path(rules)),
            "application routing rule 'Dir' must resolve to an installed absolute .exe path");
  // The first rule passes on its own, which shows that the error above was not caused by it.
  EXPECT_TRUE(validate_app_rule_path(std::span(rules).first(1)));
}

// Takes one record through the whole validator with "vpn_selected". It needs both halves: a rule
// in proxy mode for the routing check and a file that exists for the path check. The capital
// extension shows that the case of .EXE does not matter here either.
TEST_F(AppRulePathTest, ValidateSettingsAcceptsAnInstalledRule) {
  TovraSettings s = default_settings();
  s.apps_mode = "vpn_selected";
  s.app_rules = {{"App", at("UPPER.EXE"), "proxy", std::nullopt}};
  EXPECT_TRUE(validate_settings(s)) << message_of(validate_settings(s));
}

}  // namespace
}  // namespace tovra::state
