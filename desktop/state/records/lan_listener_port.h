#pragma once
// The port of the second, LAN-facing proxy listener: the first free slot
// after the local proxy port, never the Clash API port while the API is on.

#include <cstdint>

#include "common/result.h"
#include "desktop/state/records/settings.h"

namespace tovra::state {

// Pure: no port is opened or probed. Ports below 1024 count as 1024; the
// walk wraps from 65535 to 1024 and never returns the proxy port itself.
Result<std::uint16_t> pick_lan_listener_port(const TovraSettings& settings);

}  // namespace tovra::state
