#pragma once
// The engine tests: which engine carries a server (the AmneziaWG helper,
// sing-box with an Xray or a Hysteria 2 sidecar, or sing-box alone; asked in
// that order) and which servers no engine can run.

#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "common/result.h"
#include "desktop/state/records/server.h"

namespace tovra::state {

// Fails with the refusal text of a server that an importer marked as using
// a transport or TCP header no engine runs.
Status server_probe_flags_error(const TovraServer& server);
bool is_awg_engine_server(const TovraServer& server);
bool needs_xray_engine(const TovraServer& server);
bool is_official_hysteria2_compatible(const TovraServer& server);
// The same over the server's `raw` already parsed, for a caller that asks
// several (a provider server's raw is megabytes).
Status server_probe_flags_error(const json::Value& raw);
bool is_awg_engine_server(const TovraServer& server, const json::Value& raw);
bool needs_xray_engine(const TovraServer& server, const json::Value& raw);
bool is_official_hysteria2_compatible(const TovraServer& server, const json::Value& raw);
bool uses_xhttp_transport(const json::Value& value);
std::optional<std::string> get_reality_spider_x(const json::Value& reality);
// "xhttp", "x-http", "splithttp" or "split-http" after trimming and lower-casing.
bool is_xhttp_network(std::string_view network);

}  // namespace tovra::state

namespace tovra::state {

// The engine that carries a server's connection.
enum class ConnectionEngine { AmneziaWg, SingBox, SingBoxXray, SingBoxHysteria };

// The first of is_awg_engine_server, needs_xray_engine and
// is_official_hysteria2_compatible that holds over the server's parsed `raw`
// picks the engine; none: sing-box alone.
ConnectionEngine choose_connection_engine(const TovraServer& server, const json::Value& raw);

// A server as one start, check or ping reads it: the effective server, its
// `raw` parsed once (a provider server's is the whole provider document) and
// the engine chosen from that tree. A linked server's `raw` is already the
// outbound its share link gives: the load re-derived it
// (servers::normalize_loaded_servers, which every list from storage or from
// outside goes through), so nothing that reads a ParsedServer parses the
// link again.
struct ParsedServer {
  json::Value raw;
  ConnectionEngine engine = ConnectionEngine::SingBox;
};
ParsedServer parse_server(const TovraServer& server);
// The engine alone, from the server's own `raw`: the tests above ask only
// whether a document is named, never what it holds, so a provider server is
// not joined to its document for it. The same engine as parse_server's.
ConnectionEngine server_engine(const TovraServer& server);

}  // namespace tovra::state
