#pragma once
// "vmess://" (base64 JSON) and "ss://" (SIP002 and legacy) share links.

#include <cstdint>
#include <optional>
#include <string_view>

#include "desktop/servers/link_decoding.h"
#include "desktop/state/records/server.h"

namespace tovra::servers {

using state::TovraServer;

LinkResult parse_vmess_link(std::string_view link, std::uint64_t position, ImportCheck check = ImportCheck::skip);
LinkResult parse_shadowsocks_link(std::string_view link, std::uint64_t position,
                                  ImportCheck check = ImportCheck::skip);

}  // namespace tovra::servers
