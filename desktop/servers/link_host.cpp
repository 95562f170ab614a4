#include "desktop/servers/link_host.h"

#include <cstdio>

#include "common/net/ip_address.h"
#include "common/text/text.h"
#include "common/url/idna.h"
#include "common/url/url.h"
#include "desktop/servers/messages.h"

namespace tovra::servers {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Characters that show nothing or steer the text's direction: the default
// ignorable code points and the other format characters. Name mapping would
// drop some of them silently, so a host that merely looks right would be
// taken for another one. The two joiners (U+200C, U+200D) are left to the
// name rules, which allow them where a script needs them.
constexpr Range kInvisible[] = {
    {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
    {0x180B, 0x180F},   {0x200B, 0x200B},   {0x200E, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x206F},
    {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0000, 0xE0FFF},
};

bool is_invisible(char32_t cp) {
  for (const Range& r : kInvisible) {
    if (cp >= r.first && cp <= r.last) return true;
  }
  return false;
}

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

std::string code_point_name(char32_t cp) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(cp));
  return buffer;
}

// The first character of an ASCII name that no name may hold.
std::optional<char32_t> bad_ascii(std::string_view name) {
  for (const char c : name) {
    if (!is_name_byte(c)) return static_cast<unsigned char>(c);
  }
  return std::nullopt;
}

// The host as `link` writes it: the authority after its user information,
// without a port.
std::string_view written_host(std::string_view link) {
  const std::size_t sep = link.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view authority = link.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) return authority.substr(0, authority.find(']') + 1);
  if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    authority = authority.substr(0, colon);
  }
  return authority;
}

}  // namespace

Result<std::string> link_server_host(std::string_view written, bool escaped) {
  // Plain text (a VMess "add") may come with blanks around it.
  if (!escaped) written = text::trim(written);
  // A name of plain name bytes alone (no escape, nothing to map) is what
  // every step below would give back.
  if (!written.empty() && !bad_ascii(written)) return std::string(written);
  if (written.size() > 2 && written.front() == '[' && written.back() == ']') return std::string(written);
  if (net::is_ip_literal(written)) return std::string(written);

  const std::string decoded = escaped ? url::percent_decode(written) : std::string(written);
  if (!text::is_valid_utf8(decoded)) return fail(std::string(msg::kHostNotUtf8));
  if (decoded.empty()) return fail(std::string(msg::kHostEmpty));

  bool ascii = true;
  for (std::size_t pos = 0; pos < decoded.size();) {
    const char32_t cp = text::next_code_point(decoded, pos);
    if (text::is_control(cp) || text::is_unicode_white_space(cp) || is_invisible(cp)) {
      return fail(msg::host_character(code_point_name(cp)));
    }
    if (cp >= 0x80) ascii = false;
  }
  if (ascii) {
    if (auto bad = bad_ascii(decoded)) return fail(msg::host_character(code_point_name(*bad)));
    return decoded;
  }

  std::optional<std::string> name = url::domain_to_ascii(decoded, false);
  if (!name || name->empty()) return fail(std::string(msg::kHostNotDomainName));
  // The mapping may leave what the name rules allow but a resolver does not
  // take ("a%b" from a fullwidth sign, say).
  if (auto bad = bad_ascii(*name)) return fail(msg::host_character(code_point_name(*bad)));
  return std::move(*name);
}

Result<std::string> url_server_host(std::string_view link, const url::Url& url) {
  if (!url.host || url.host->empty()) return fail(std::string(msg::kHostEmpty));
  if (!url.is_special()) return link_server_host(*url.host, true);
  TOVRA_TRY(link_server_host(written_host(link), true));
  return *url.host;
}

}  // namespace tovra::servers
