#pragma once
// IP address literals in their plain text forms, as settings and links write
// them (no brackets, no zone).

#include <string_view>

namespace tovra::url {

// Dotted decimal, four parts of 0..255, no leading zeros (they would read as
// octal elsewhere).
bool is_ipv4_literal(std::string_view text);
// RFC 4291 text form: up to eight groups of one to four hex digits, at most
// one "::", optionally ending in a dotted IPv4 address for the last two groups.
bool is_ipv6_literal(std::string_view text);
bool is_ip_literal(std::string_view text);

}  // namespace tovra::url
