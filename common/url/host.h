#pragma once
// The URL Standard's host parser: bracketed IPv6 addresses, domains (IDNA to
// ASCII, then IPv4 when the name ends in a number) for special schemes, and
// opaque hosts for the others. Results come back already serialised.

#include <string>
#include <string_view>

#include "common/result.h"

namespace tovra::url::detail {

// `input` is the host text between the authority delimiters, not empty unless
// `is_opaque`. Returns "example.com", "192.168.0.1", "[::1]", or the opaque
// host percent-encoded with the C0 control set.
Result<std::string> parse_host(std::string_view input, bool is_opaque);

}  // namespace tovra::url::detail
