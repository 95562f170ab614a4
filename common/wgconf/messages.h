#pragma once
// The refusals of a tunnel's text (route_rules.h), in one place: the
// program and the helper say the same.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text/text_table.h"

#include "common/net/ip_prefix.h"
#include "common/net/on_link_network.h"
#include "common/wgconf/tunnel_config.h"
#include "common/wgconf/tunnel_routes.h"

namespace tovra::wgconf::msg {

// This library's texts (its constants, its functions and its rows).
#define TOVRA_TEXT_FILE "common/wgconf/texts.inc"
#define TOVRA_TEXT_ROWS kWgconfTextRows
#include "common/text/text_table_body.inc"

inline std::string system_table_named(std::uint32_t table) {
  return "Table = " + std::to_string(table) + " names the system's " + table_text(table) +
         " table; a tunnel adds its routes to a table of its own (auto, off or a number other than 0, 253, 254 "
         "and 255)";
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
inline std::string awg_too_many_packets(std::uint64_t jc, std::size_t templates, std::uint64_t packets) {
  return "Jc = " + std::to_string(jc) + ": one handshake would send " + std::to_string(packets) + " packets (" +
         std::to_string(jc) + " junk, " + std::to_string(templates) +
         " from I1 to I5 and the initiation); the engine sends at most 128 at once";
}
inline std::string awg_padding_above_mtu(std::string_view name, std::uint64_t padding, std::string_view message,
                                         std::uint64_t size, std::uint16_t mtu) {
  return std::string(name) + " = " + std::to_string(padding) + ": the padded " + std::string(message) + " (" +
         std::to_string(size) + " bytes) does not fit the interface's MTU of " + std::to_string(mtu);
}
inline std::string awg_transport_padding_too_large(std::uint64_t padding, std::uint16_t mtu, std::uint64_t size,
                                                   std::uint64_t buffer) {
  return "S4 = " + std::to_string(padding) + ": a transport packet padded so (up to " + std::to_string(size) +
         " bytes with the MTU of " + std::to_string(mtu) + ") does not fit the engine's packet buffer of " +
         std::to_string(buffer) + " bytes";
}
inline std::string awg_headers_overlap(std::string_view name, std::string_view value, std::string_view other,
                                       std::string_view other_value) {
  return std::string(name) + " = " + std::string(value) + " overlaps " + std::string(other) + " = " +
         std::string(other_value) + "; the engine tells the packet types apart by these headers";
}
// An endpoint as written, with the address it resolved to when that is
// another text ("vpn.example:51820 (192.0.2.7)").
inline std::string endpoint_shown(const PeerEndpoint& e, const net::IpAddress& address) {
  const bool v6 = e.host.find(':') != std::string::npos;
  std::string out = (v6 ? "[" + e.host + "]" : e.host) + ":" + std::to_string(e.port);
  const std::string text = net::address_text(address);
  if (text != e.host) out += " (" + text + ")";
  return out;
}
inline std::string endpoint_unspecified(const PeerEndpoint& e, const net::IpAddress& address) {
  return "Endpoint " + endpoint_shown(e, address) + " is the unspecified address, which means this machine" +
         std::string(kEndpointElsewhere);
}
inline std::string endpoint_in_own_range(const PeerEndpoint& e, const net::IpAddress& address,
                                         const net::IpPrefix& range, std::string_view kind) {
  return "Endpoint " + endpoint_shown(e, address) + " lies inside the " + std::string(kind) + " range " +
         net::prefix_text(range) + ", which stays on this machine" + std::string(kEndpointElsewhere);
}
inline std::string endpoint_in_lan(const PeerEndpoint& e, const net::IpAddress& address, const net::OnLinkNetwork& lan) {
  return "Endpoint " + endpoint_shown(e, address) + " lies inside " + net::prefix_text(net::masked(lan.network)) +
         ", the local network this machine reaches directly on " + lan.interface_name + std::string(kEndpointElsewhere);
}
inline std::string endpoint_unresolved(const PeerEndpoint& e, std::string_view why) {
  return "Endpoint " + e.host + ":" + std::to_string(e.port) + " cannot be resolved: " + std::string(why);
}

}  // namespace tovra::wgconf::msg
