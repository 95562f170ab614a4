#pragma once
// An HTTP status written as log lines and messages show it.

#include <cstdint>
#include <string>

namespace tovra::net {

// "503 Service Unavailable"; "<code> <unknown status code>" for a code
// without a standard reason phrase.
std::string http_status_text(std::uint16_t status);

inline bool is_success_status(std::uint16_t status) { return status >= 200 && status <= 299; }

}  // namespace tovra::net
