#pragma once
// One share link of any supported kind to one server record.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "desktop/servers/link_decoding.h"
#include "desktop/servers/stream_security.h"
#include "desktop/state/records/server.h"

namespace tovra::servers {

using state::TovraServer;

// The server of a link, or why it gives none (see LinkRefusal); the position
// serves the default name and the provisional id. With ImportCheck::run the
// server's link_parse carries the import's check of it where the reader
// could run it (see ImportCheck).
LinkResult read_share_link(std::string_view link, std::uint64_t position, ImportCheck check = ImportCheck::skip);
// Whether the text has the form of a share link: one of the link schemes
// (share_link_schemes), or an https link with user information (an HTTP
// proxy over TLS). The window's import sends such a text to add_link and an
// https address without user information to the subscription download.
bool has_share_link_form(std::string_view text);
// The schemes of the share links, with their "://", lower case.
std::span<const std::string_view> share_link_schemes();

// read_share_link without the reason.
std::optional<TovraServer> parse_share_link(std::string_view link, std::uint64_t position);

// Form-decoded query whose keys are reduced to ASCII letters and digits,
// lower-cased ("Private_Key" -> "privatekey"); the later value wins.
QueryMap parse_normalized_query(std::string_view query);

}  // namespace tovra::servers
