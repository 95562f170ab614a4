#pragma once
// A WireGuard outbound in the outbound form (one peer at top level, or a
// "peers" list) turned into a sing-box endpoint for the "endpoints" list.

#include "common/json/value.h"
#include "common/result.h"

namespace tovra::coreconfig {

// The endpoint object ("type" "wireguard", "tag" (else "proxy"), "system",
// "address", "private_key", optional "name" and "mtu" (clamped to 576..9000),
// "peers"), or the first check that fails. Keys are checked, never repaired:
// no partial endpoint is returned.
Result<json::Value> build_wireguard_endpoint(const json::Value& value);

}  // namespace tovra::coreconfig
