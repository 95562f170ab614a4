#pragma once
// URL parsing by the rules of the WHATWG URL Standard, for what the program
// needs: special and non-special schemes, domain/IPv4/IPv6/opaque hosts (with
// IDNA to ASCII for domains), percent-encoding, and
// application/x-www-form-urlencoded query parsing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/net/ip_address.h"
#include "common/result.h"

namespace tovra::url {

struct Url {
  std::string scheme;    // lower case, without the ':'
  std::string username;  // percent-encoded, as serialised
  std::string password;  // percent-encoded, as serialised
  // Serialised host: ASCII domain, dotted IPv4, "[...]" compressed IPv6, or an
  // opaque host. Absent when the URL has no host; may be empty ("file:///x").
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // absent when not given or equal to the scheme's default
  // The port as the input wrote it, kept even when it equals the default
  // (share links honour an explicit ":80").
  std::optional<std::uint16_t> written_port;
  std::string path;                   // serialised path ("/a/b", or the opaque path)
  bool opaque_path = false;
  std::optional<std::string> query;     // without the '?'
  std::optional<std::string> fragment;  // without the '#'

  bool is_special() const;
  // The explicit port, else the scheme's default port, else absent.
  std::optional<std::uint16_t> port_or_default() const;
  // The whole serialised URL (the standard's "href").
  std::string href() const;
  // host[:port] as serialised ("example.com:8443", "[::1]").
  std::string host_port() const;
};

// Parses an absolute URL (no base). Leading and trailing C0 control or space
// characters are removed and tab/newline characters dropped, as the standard
// says. The error text is a short reason; callers word their own messages.
Result<Url> parse(std::string_view input);
// Parses `input` against `base`.
Result<Url> parse(std::string_view input, const Url& base);

// A host text read as the host of a special URL ("https://{host}/") and
// serialised: a domain to ASCII in lower case, every IPv4 number form the
// standard reads as dotted decimal ("127.1", "2130706433" and "0x7f.0.0.1"
// all give "127.0.0.1"), a bracketed IPv6 address compressed ("[::1]").
Result<std::string> parse_special_host(std::string_view host);
// The IP address such a host stands for; none for a domain name, or for a
// text that is no host.
std::optional<net::IpAddress> special_host_address(std::string_view host);

// The default port of a special scheme (http 80, https 443, ws 80, wss 443,
// ftp 21), else absent.
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

// The percent-encode sets of the URL Standard. Every set holds the C0 controls
// and all bytes above 0x7E; query, special_query, path, userinfo and component
// each add to the one before them, fragment adds to c0_control alone.
enum class PercentEncodeSet { c0_control, fragment, query, special_query, path, userinfo, component };

// UTF-8 percent-encodes `input` with `set` ("a b" -> "a%20b"). Only the
// component set encodes '%' itself, so only it gives text that decodes back.
std::string percent_encode(std::string_view input, PercentEncodeSet set);

// Percent-decodes bytes ("%41" -> "A"); malformed escapes stay as they are.
std::string percent_decode(std::string_view input);

// application/x-www-form-urlencoded parsing: split at '&', first '=' splits
// name and value, '+' becomes a blank, then percent-decoding.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

}  // namespace tovra::url
