#pragma once
// A Clash / mihomo "wireguard" or AmneziaWG proxy entry to one server record,
// through the WireGuard text builder.

#include <optional>

#include "common/json/value.h"
#include "desktop/state/records/server.h"

namespace tovra::servers {

using state::TovraServer;

// `amneziawg_type`: the entry's type word named AmneziaWG; any AmneziaWG
// parameter key makes it one too.
std::optional<TovraServer> convert_clash_wireguard(const json::Value& entry, bool amneziawg_type);

}  // namespace tovra::servers
