#pragma once
// The AmneziaWG parameter keys of a configuration text: their canonical
// names and the parameter generation each needs.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovra::wgconf {

// Canonical name and generation of an AmneziaWG parameter key: the key is
// reduced to its ASCII letters and digits, lower-cased, and looked up
// ("J_C" -> Jc, 2; "rekey_timeout" -> RekeyTimeout, 3).
std::optional<std::pair<std::string, int>> normalize_awg_key(std::string_view key);

}  // namespace tovra::wgconf
