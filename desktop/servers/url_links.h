#pragma once
// URL-form share links: vless, trojan, socks, socks5, http, hysteria,
// hysteria2, hy2, tuic, anytls.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/servers/link_decoding.h"
#include "desktop/servers/stream_security.h"
#include "desktop/state/records/server.h"

namespace tovra::servers {

using state::TovraServer;

LinkResult parse_url_link(std::string_view link, std::uint64_t position, ImportCheck check = ImportCheck::skip);

// "https://user:password@host:port": an HTTP proxy reached over TLS, read by
// parse_url_link as an http server with TLS. An https link without user
// information is a web page, not a server.
bool is_https_proxy_link(std::string_view link);

// application/x-www-form-urlencoded pairs ("+" is a blank, invalid UTF-8
// becomes U+FFFD); the later of two equal names wins.
QueryMap parse_link_query(std::string_view query);

// "tls" of the QUIC-based and AnyTLS schemes: enabled, server_name (sni,
// peer, serverName, else host), insecure, alpn.
void apply_tls_query(json::Object& outbound, const QueryMap& query, std::string_view host);

// Trimmed, then the leading ASCII digits as a number ("100 Mbps" -> 100).
std::optional<std::uint64_t> leading_number(std::string_view text);

// A hysteria2 link as parse_url_link reads it: the joined credentials, the
// server host, the port or the whole port list as written ("443,8443-8500",
// every piece checked) and the query. Nothing when parse_url_link would make
// no server of it.
struct Hysteria2Link {
  std::string credentials;
  std::string host;
  std::string ports;
  QueryMap query;
};
std::optional<Hysteria2Link> read_hysteria2_link(std::string_view link);

}  // namespace tovra::servers
