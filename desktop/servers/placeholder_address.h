#pragma once
// Whether a server's address stands for no server at all: a provider's
// placeholder entry, or one that points a probe at this machine's own
// services. Judged by the address the text means, however it is written.

#include <string_view>

namespace tovra::servers {

// True for an empty address, "localhost" (any letter case, with or without a
// final dot), and every spelling of 0.0.0.0, 127.0.0.1, :: and ::1: the
// IPv4 number forms a URL host may take ("0", "127.1", "2130706433",
// "0x7f.0.0.1"), the IPv6 forms with or without brackets, and the
// IPv4-mapped forms ("[::ffff:127.0.0.1]"). Other loopback addresses
// (127.0.0.2) are servers.
bool is_placeholder_address(std::string_view address);

}  // namespace tovra::servers
