#pragma once
// Servers no current core can run: refused at import with the reason, so
// that the user learns why a server is missing instead of seeing the core
// refuse it at connect.

#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"

namespace tovra::servers {

inline constexpr std::string_view kRealityKeyInvalid =
    "REALITY public key is missing or is not a 32-byte X25519 key";
inline constexpr std::string_view kShadowsocks2022KeyLength =
    "Shadowsocks 2022 key has the wrong length for its method";
inline constexpr std::string_view kShadowsocksMethodUnknown = "Shadowsocks method is not supported by any core: ";
inline constexpr std::string_view kAwgTextRefused = "AmneziaWG configuration refused: ";
inline constexpr std::string_view kObsoleteXtlsFlow = "XTLS flow is obsolete and no current core runs it: ";

// Why the server's stored outbound (sing-box form, as the importers write
// it) cannot run, or nothing. Checked: REALITY "public_key" (base64url of 32
// bytes), Shadowsocks "method" (one the cores know, any letter case) and,
// for a 2022 method, every ":"-separated key of "password" (base64 of 16
// bytes for AES-128, 32 for the others), and a VLESS "flow" that starts
// with "xtls-rprx-" but is no Vision flow ("xtls-rprx-vision", its
// "-udp443" form), and an AmneziaWG "_awg_quick_config" text that the tunnel
// helper's reader refuses (its text, naming the line and key). A provider document's
// stored outbound is checked the same way.
std::optional<std::string> unrunnable_reason(const json::Value& raw);

}  // namespace tovra::servers
