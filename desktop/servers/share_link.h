#pragma once
// One share link of any supported kind to one server record.

#include <cstdint>
#include <optional>
#include <string_view>

#include "desktop/servers/link_decoding.h"
#include "desktop/servers/stream_security.h"
#include "desktop/state/server.h"

namespace tovra::servers {

using state::TovraServer;

// The server of a link, or why it gives none (see LinkRefusal); the position
// serves the default name and the provisional id.
LinkResult read_share_link(std::string_view link, std::uint64_t position);
// read_share_link without the reason.
std::optional<TovraServer> parse_share_link(std::string_view link, std::uint64_t position);

// Form-decoded query whose keys are reduced to ASCII letters and digits,
// lower-cased ("Private_Key" -> "privatekey"); the later value wins.
QueryMap parse_normalized_query(std::string_view query);

}  // namespace tovra::servers
