/*
 * Resolves a host name through getaddrinfo and gives back the numeric text of its addresses, IPv4
 * and IPv6 alike, in the order the resolver listed them.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <string>

#include "platform/dns_lookup.h"
#include "platform/platform.h"

namespace tovra::platform {

Result<std::vector<std::string>> lookup_host_addresses(std::string_view host, std::uint16_t port) {
  // Winsock must be started once per process before the first lookup.
  static std::once_flag started;
  std::call_once(started, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
  ADDRINFOA hints{};
  hints.ai_family = AF_UNSPEC;
  // With no socket type set, the resolver may list the same address several times, once for each
  // kind of socket.
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOA* list = nullptr;
  const std::string host_text(host);
  const std::string port_text = std::to_string(port);
  const int rc = getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &list);
  if (rc != 0) return fail(os_error_text(rc));
  std::vector<std::string> out;
  for (ADDRINFOA* it = list; it != nullptr; it = it->ai_next) {
    char text[NI_MAXHOST];
    // An address that cannot be written as text is left out.
    if (getnameinfo(it->ai_addr, static_cast<socklen_t>(it->ai_addrlen), text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) == 0)
      out.emplace_back(text);
  }
  freeaddrinfo(list);
  return out;
}

}  // namespace tovra::platform
