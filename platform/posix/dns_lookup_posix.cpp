#include <netdb.h>
#include <sys/socket.h>

#include <string>

#include "platform/dns_lookup.h"

namespace tovra::platform {

Result<std::vector<std::string>> lookup_host_addresses(std::string_view host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string host_text(host);
  const std::string port_text = std::to_string(port);
  const int rc = getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &list);
  if (rc != 0) return fail(gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* it = list; it != nullptr; it = it->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(it->ai_addr, it->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
      out.emplace_back(text);
  }
  freeaddrinfo(list);
  return out;
}

}  // namespace tovra::platform
