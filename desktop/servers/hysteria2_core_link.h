#pragma once
// The share link the official Hysteria 2 core is handed. The core reads the
// link itself, and reads more keys than this program does: an "ech" value
// that is not a config list in base64 it opens as a file path (the pinned
// core's internal/utils/ech.go), so "/dev/zero" or a FIFO stalls it and a
// root run reads any file. The link is therefore written anew from what this
// program reads and checks, and nothing else of the stored link reaches it.

#include <string>
#include <string_view>

#include "common/result.h"

namespace tovra::servers {

// The link the core gets for a stored hysteria2 link: cut before its first
// "#" (the name) and trimmed, then "hysteria2://" with the credentials as one escaped user
// name, the host (IPv6 in brackets), the port or the checked port list, and
// only these query keys, each once and escaped: "sni" (the first of sni,
// peer, serverName), "insecure=1" when the link's insecure is a true word,
// "pinSHA256", "obfs" (lower-cased) with "obfs-password" (from obfs-password
// or obfs_password), "alpn" (its non-blank items) and "ech" as the standard
// base64 of the config list it holds. Refused, with the key named: a link
// parse_url_link would not read, an obfuscation other than salamander or
// gecko, an obfuscation password under 4 bytes (the core's least for both)
// and an "ech" value that is not an ECH config list in base64; a link empty
// after the cut, or holding a control character, is invalid.
Result<std::string> hysteria2_core_link(std::string_view link);

}  // namespace tovra::servers
