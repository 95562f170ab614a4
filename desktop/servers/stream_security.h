#pragma once
// The stream layer of links and imported configurations: TLS, Reality, uTLS,
// ALPN and the transport, written as the outbound's "tls" and "transport"
// members, or a marker for what the cores cannot carry.

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "desktop/servers/query_map.h"

namespace tovra::servers {


// The value of `key`, or nullptr when the query lacks it.
const std::string* query_value(const QueryMap& query, std::string_view key);
// The value of the first of `keys` the query holds, even an empty one.
const std::string* first_query_value(const QueryMap& query, std::initializer_list<std::string_view> keys);

// "tls" when the link asks for TLS, then the transport and its gRPC and XHTTP
// extras. Used by VLESS and Trojan links.
void apply_stream_security(json::Object& outbound, const QueryMap& query);

// Writes "transport" for the network, or "_unsupported_transport" /
// "_unsupported_tcp_header", or nothing (plain TCP).
void build_transport(json::Object& outbound, std::string_view network, std::string_view host, std::string_view path,
                     std::string_view header_type);

// "xhttp", "x-http", "splithttp" or "split-http" after trimming and ASCII
// lower-casing.
bool is_xhttp_network(std::string_view name);

// An object value is copied; a string value is parsed and kept when it gives
// an object; anything else (and null pointer) gives nothing.
std::optional<json::Object> parse_transport_extra(const json::Value* value);

// Transport aliases folded: none/null/false/0 -> "", http2 -> h2, xhttp
// spellings -> xhttp, websocket -> ws, http upgrade spellings -> httpupgrade.
std::string normalize_transport_name(std::string_view name);

// Split at ",", pieces trimmed, empty pieces dropped.
std::vector<std::string> split_comma_list(std::string_view text);

}  // namespace tovra::servers
