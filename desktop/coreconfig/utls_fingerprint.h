#pragma once
// uTLS fingerprints as the pinned cores know them. A fingerprint neither core
// knows would make the core refuse the whole configuration, so the builders
// write the default instead; the builders stay pure, and the caller logs what
// utls_fingerprint_warnings reports.

#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"

namespace tovra::coreconfig {

inline constexpr std::string_view kDefaultUtlsFingerprint = "chrome";

// Whether both pinned cores know the fingerprint (trimmed, ASCII case
// ignored): chrome, firefox, edge, safari, 360, qq, ios, android, random,
// randomized.
bool is_known_utls_fingerprint(std::string_view fingerprint);

// The fingerprint to write: the known one lower-cased and trimmed, else (an
// empty or unknown one) the default.
std::string utls_fingerprint_for_core(std::string_view fingerprint);

// One line for the log per unknown fingerprint in `value` (a server's stored
// outbound or a provider document, at any depth: sing-box "utls"
// "fingerprint", Xray "fingerprint" of TLS and REALITY settings), saying the
// default is used instead. Empty fingerprints are not reported.
std::vector<std::string> utls_fingerprint_warnings(const json::Value& value);

}  // namespace tovra::coreconfig
