#include "platform/network_interfaces.h"

#include "platform/messages.h"

namespace tovra::platform {

// Both systems' own classes answer these; a stand-in that knows no tables
// says so rather than answering with empty ones.
Result<std::vector<net::IpAddress>> NetworkInterfaces::interface_addresses(std::string_view) {
  return fail(std::string(msg::kInterfaceAddressesUnknown));
}

Result<std::vector<net::IpPrefix>> NetworkInterfaces::interface_routes(std::string_view) {
  return fail(std::string(msg::kInterfaceRoutesUnknown));
}

Result<std::vector<net::OnLinkNetwork>> NetworkInterfaces::on_link_networks() {
  return fail(std::string(msg::kRoutingTablesUnknown));
}

}  // namespace tovra::platform
