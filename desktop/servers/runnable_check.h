#pragma once
// Servers no current core can run: refused at import with the reason, so
// that the user learns why a server is missing instead of seeing the core
// refuse it at connect.

#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/state/records/server.h"

namespace tovra::servers {

// Whether an ECH config list as Xray reads it ("echConfigList") is the list
// itself: standard base64 with padding (Xray's own decoding). A value with
// "://" Xray takes for a DNS server ("name+udp://10.0.0.1:53",
// "name+https://host/path") and queries from this machine whatever the
// route (transport/internet/tls/ech.go).
bool is_base64_ech_config_list(std::string_view value);

// Why the server's stored outbound (sing-box form, as the importers write
// it) cannot run, or nothing. Checked: REALITY "public_key" (base64url of 32
// bytes), Shadowsocks "method" (one the cores know, any letter case) and,
// for a 2022 method, every ":"-separated key of "password" (base64 of 16
// bytes for AES-128, 32 for the others), and a VLESS "flow" that starts
// with "xtls-rprx-" but is no Vision flow ("xtls-rprx-vision", its
// "-udp443" form), a "tls"."ech_config_list" that is_base64_ech_config_list
// refuses, and an AmneziaWG "_awg_quick_config" text that the tunnel
// helper's reader refuses (its text, naming the line and key). A provider document's
// stored outbound is checked the same way.
std::optional<std::string> unrunnable_reason(const json::Value& raw);

// Why an import refuses `server`, `raw` being the tree of its stored
// outbound: unrunnable_reason, and for a server the official Hysteria 2
// core runs, what that core would refuse of the link it is handed.
std::optional<std::string> import_refusal(const state::TovraServer& server, const json::Value& raw);

// import_refusal of `server` as it stands: the answer its share link's
// reader carried (TovraServer::LinkParse) while `raw` is still the outbound
// that reader built, else the check of its stored outbound.
std::optional<std::string> server_import_refusal(const state::TovraServer& server);

}  // namespace tovra::servers
