/*
 * Gathers the addresses of the listed network interfaces into one list, asking for the interfaces
 * first and then for each one's addresses by name.
 */
#include "desktop/runtime/own_addresses.h"

#include <algorithm>
#include <string>

#include "desktop/runtime/messages.h"

namespace tovra::runtime {

Result<std::vector<net::IpAddress>> read_own_addresses(platform::NetworkInterfaces& interfaces) {
  Result<std::vector<platform::NetworkInterface>> listed = interfaces.list();
  if (!listed) return fail(msg::own_addresses_unreadable(listed.error().message));
  std::vector<net::IpAddress> own;
  for (const platform::NetworkInterface& in : *listed) {
    Result<std::vector<net::IpAddress>> addresses = interfaces.interface_addresses(in.name);
    // What was gathered so far is dropped, because a partial list would look complete to the
    // caller.
    if (!addresses) return fail(msg::own_interface_addresses_unreadable(in.name, addresses.error().message));
    for (const net::IpAddress& a : *addresses) {
      if (std::find(own.begin(), own.end(), a) == own.end()) own.push_back(a);
    }
  }
  return own;
}

}  // namespace tovra::runtime
