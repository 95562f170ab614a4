#pragma once
// The system's name resolver for one host and port (getaddrinfo), OS-free.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tovra::platform {

// The numeric text of every TCP address the resolver answers ("192.0.2.1",
// "2001:db8::1"), in its order, possibly empty. Blocks for as long as the
// resolver takes. Error: the resolver's own text.
Result<std::vector<std::string>> lookup_host_addresses(std::string_view host, std::uint16_t port);

}  // namespace tovra::platform
