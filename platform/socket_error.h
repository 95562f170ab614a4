#pragma once
// What a socket call's OS error code means, for callers that tell transport
// failures apart (errno values on POSIX, Winsock codes on Windows). OS-free.

#include <cstdint>

namespace tovra::platform {

enum class SocketErrorKind : std::uint8_t {
  other,
  connection_refused,
  connection_reset,
  connection_aborted,
  host_unreachable,
  network_unreachable,
  timed_out,
  // The Winsock name-resolution codes (WSAHOST_NOT_FOUND to WSANO_DATA);
  // POSIX reports those through the resolver, never as a socket error.
  name_not_resolved,
};

SocketErrorKind socket_error_kind(int code);

}  // namespace tovra::platform
