#pragma once
// The refusals of a tunnel's text (route_rules.h), in one place: the
// program and the helper say the same.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/net/ip_prefix.h"
#include "common/net/on_link_network.h"
#include "common/wgconf/tunnel_routes.h"

namespace tovra::wgconf::msg {

// An AmneziaWG key of the text that the engine has no setting for.
inline constexpr std::string_view kEngineDoesNotRead = "this build's AmneziaWG engine does not read this parameter";
inline std::string system_table_named(std::uint32_t table) {
  return "Table = " + std::to_string(table) + " names the system's " + table_text(table) +
         " table; a tunnel adds its routes to a table of its own (auto, off or a number other than 0, 253, 254 "
         "and 255)";
}
inline std::string one_routing_table(std::uint32_t table) {
  return "Table = " + std::to_string(table) + ": Windows has one routing table; a tunnel here takes Table = auto or off";
}
inline std::string mark_names_system_table(std::uint32_t mark) {
  return "FwMark = " + std::to_string(mark) + " would put the full tunnel's routes into the system's " +
         table_text(mark) + " table; give another mark or none";
}
inline std::string allowed_in_own_range(const net::IpPrefix& allowed, const net::IpPrefix& range, std::string_view kind) {
  return "AllowedIPs " + net::prefix_text(allowed) + " lies inside the " + std::string(kind) + " range " +
         net::prefix_text(range) + ", which stays on this machine; a tunnel never routes it";
}
inline std::string allowed_in_lan(const net::IpPrefix& allowed, const net::OnLinkNetwork& lan) {
  return "AllowedIPs " + net::prefix_text(allowed) + " lies inside " + net::prefix_text(net::masked(lan.network)) +
         ", the local network this machine reaches directly on " + lan.interface_name +
         "; a tunnel never takes it (a wider network that contains it is allowed)";
}
inline std::string address_in_own_range(const net::IpPrefix& address, const net::IpPrefix& range, std::string_view kind) {
  return "Address " + net::prefix_text(address) + " lies inside the " + std::string(kind) + " range " +
         net::prefix_text(range) + ", which stays on this machine; a tunnel's own address never takes it";
}
inline std::string address_in_lan(const net::IpPrefix& address, const net::OnLinkNetwork& lan) {
  return "Address " + net::prefix_text(address) + " lies inside " + net::prefix_text(net::masked(lan.network)) +
         ", the local network this machine reaches directly on " + lan.interface_name +
         "; a tunnel's own address never takes it";
}
inline constexpr std::string_view kRoutesUnreadable = "the machine's routes cannot be read: ";

}  // namespace tovra::wgconf::msg
