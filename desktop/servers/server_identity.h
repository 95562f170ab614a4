#pragma once
// What makes two server records the same server. Ids are renumbered on every
// import, so identity comes from what a server connects to: the fingerprint
// (across refreshes, probes and the fastest cache), the dedupe key of the
// subscription merge, and the re-derivation of stored servers from their
// share links, which every list from storage or from outside goes through.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json/value.h"
#include "desktop/state/records/server.h"

namespace tovra::servers {

using state::TovraServer;

// Trimmed, brackets removed from both ends, final dots removed, full Unicode
// lower case.
std::string normalize_host(std::string_view host);

// The server's effective `raw`: the outbound its stored share link parses to
// now (when that still names the stored protocol, address and port), else a
// copy of the stored `raw`.
json::Value resolve_fingerprint_raw(const TovraServer& server);

// SHA-256 of the canonical text of the connection-relevant members, as 64
// lowercase hexadecimal characters. Name, id, order, tag, country, flag, ping
// and availability take no part, nor do the "tag" and "_raw_link" members of
// `raw`. Never fails.
std::string server_fingerprint(const TovraServer& server);

using FingerprintMap = std::unordered_map<std::string, std::string>;
// Inserts every server's id with its fingerprint; a later duplicate id wins.
void collect_server_fingerprints(const std::vector<TovraServer>& servers, FingerprintMap& map);

// Absent and absent do not differ; absent and present do; two present servers
// differ when their fingerprints do.
bool servers_differ(const TovraServer* a, const TovraServer* b);

// "protocol|address|port" with ASCII folding only; brackets stay.
std::string server_dedupe_key(const TovraServer& server);

// min(UTF-8 length of the trimmed name, 100) + 4 per alphabetic character.
std::uint64_t name_score(std::string_view name);

// The record the stored "_raw_link" parses to now, when it names the stored
// protocol, address and port byte for byte.
std::optional<TovraServer> reparse_raw_link(const TovraServer& server);

// Re-derives `raw` from stored links and fills a blank country code or flag
// with the country guess. Same list, same order; never fails.
std::vector<TovraServer> normalize_loaded_servers(std::vector<TovraServer> servers);

// The id of the first candidate whose fingerprint equals the server's. Only
// candidates with the server's protocol, host and port (all parts of the
// fingerprint) are digested, so a search of a long list stays cheap.
std::optional<std::string> find_same_server_id(const TovraServer& server, const std::vector<TovraServer>& candidates);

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

}  // namespace tovra::servers
