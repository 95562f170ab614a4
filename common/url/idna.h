#pragma once
// Domain to ASCII by UTS #46 (non-transitional), the one place the URL parser
// needs Unicode tables. Kept behind this header so a build without ICU can put
// another implementation in its place.

#include <optional>
#include <string>
#include <string_view>

namespace tovra::url {

// Maps and Punycode-encodes a UTF-8 domain ("Bücher.example" ->
// "xn--bcher-kva.example"), checking bidi and joiner rules. With `be_strict`
// the STD3 ASCII rules, hyphen placement and DNS lengths are checked as well.
// Absent when the domain is not valid under those rules.
std::optional<std::string> domain_to_ascii(std::string_view utf8_domain, bool be_strict);

}  // namespace tovra::url
