#include "desktop/servers/placeholder_address.h"

#include <optional>

#include "common/net/ip_address.h"
#include "common/text/text.h"
#include "common/url/url.h"

namespace tovra::servers {
namespace {

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The answer for the two spellings nearly every server has, without the URL
// host reader: a dotted quad as an address is written (what that reader
// gives back unchanged), and a name of ASCII letters, digits, hyphens and
// dots whose last label starts with no digit, which that reader takes for
// a domain and only lower-cases. Nothing for every other text.
std::optional<bool> plain_answer(std::string_view text) {
  if (const std::optional<net::IpAddress> ip = net::parse_ipv4(text)) {
    return net::is_unspecified(*ip) || *ip == net::IpAddress::v4(0x7F000001);
  }
  for (const char c : text) {
    if (!is_name_byte(c)) return std::nullopt;
  }
  std::string_view name = text;
  if (name.ends_with('.')) name.remove_suffix(1);
  const std::size_t dot = name.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
  // A last label of digits (decimal, octal or "0x" hex) may make the whole
  // name an IPv4 address, and an empty one is read otherwise.
  if (last.empty() || is_digit(last.front())) return std::nullopt;
  return text::iequals_ascii(text, "localhost") || text::iequals_ascii(text, "localhost.");
}

}  // namespace

bool is_placeholder_address(std::string_view address) {
  const std::string_view text = text::trim(address);
  if (text.empty()) return true;
  if (const std::optional<bool> answer = plain_answer(text)) return *answer;
  std::optional<net::IpAddress> ip = net::parse_ipv6(text);
  if (!ip) {
    // The host read once, as url::special_host_address reads it, for both
    // questions: its address, else its name.
    const Result<std::string> host = url::parse_special_host(text);
    if (!host) return false;
    const std::string_view read = *host;
    ip = read.starts_with('[') ? net::parse_ipv6(read.substr(1, read.size() - 2)) : net::parse_ipv4(read);
    if (!ip) return read == "localhost" || read == "localhost.";
  }
  const net::IpAddress meant = net::unmapped(*ip);
  return net::is_unspecified(meant) || meant == net::IpAddress::v4(0x7F000001) ||
         (!meant.is_v4() && net::is_loopback(meant));
}

}  // namespace tovra::servers
