#pragma once
// The masks of what the support exports carry beyond the log redaction: the
// report promises no addresses, so every host name, IP address and URL goes,
// and so do the secrets that prose carries without a key=value shape ("pass
// X", "my password is X", a WireGuard key after "key" or "peer").

#include <string>
#include <string_view>

namespace tovra::log {

// One line with its pieces (split at white space, joined with one blank)
// masked: host names, addresses and URLs by a mark, a password's value and
// a key by "[redacted]" and "[redacted-key]".
std::string mask_support_line(std::string_view line);

// The line with every host name, IP address and URL replaced by a mark, and
// nothing else changed.
std::string mask_hosts_and_addresses(std::string_view line);

// A multi-line text (a stored error) as the exports show it: each line
// masked, then redacted as an excerpt is (redacted_log_tail).
std::string masked_log_tail(std::string_view text);

}  // namespace tovra::log
