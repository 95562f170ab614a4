#pragma once
// What makes two server records the same server: the fingerprint of what a
// server connects to, and the choice of the server that takes an earlier
// one's place in a new list (ids are renumbered on every import).

#include <optional>
#include <string>
#include <vector>

#include "desktop/state/server.h"

namespace tovra::state {

// SHA-256 of the canonical text of the connection-relevant members, as 64
// lowercase hexadecimal characters. Name, id, order, tag, country, flag, ping
// and availability take no part, nor do the "tag" and "_raw_link" members of
// `raw`. Never fails.
std::string server_fingerprint(const TovraServer& server);

// The id of the candidate that takes the previous server's place, or none:
// the first candidate with the same fingerprint; else the first with the same
// protocol, address and port and the same trimmed name (ASCII case ignored);
// else a candidate whose id equals `previous_id` byte for byte, unless that id
// is a list position ("srv-N"), which names an unrelated server after a new
// import.
std::optional<std::string> find_replacement_server_id(const TovraServer* previous,
                                                      const std::optional<std::string>& previous_id,
                                                      const std::vector<TovraServer>& candidates);

// Ids of the form srv-<digits>, which importers give by position.
bool is_positional_server_id(std::string_view id);

}  // namespace tovra::state
