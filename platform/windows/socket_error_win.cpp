#include <winsock2.h>

#include "platform/socket_error.h"

namespace tovra::platform {

SocketErrorKind socket_error_kind(int code) {
  switch (code) {
    case WSAECONNREFUSED: return SocketErrorKind::connection_refused;
    case WSAECONNRESET: return SocketErrorKind::connection_reset;
    case WSAECONNABORTED: return SocketErrorKind::connection_aborted;
    case WSAEHOSTUNREACH: return SocketErrorKind::host_unreachable;
    case WSAENETUNREACH: return SocketErrorKind::network_unreachable;
    case WSAETIMEDOUT: return SocketErrorKind::timed_out;
    case WSAHOST_NOT_FOUND:
    case WSATRY_AGAIN:
    case WSANO_RECOVERY:
    case WSANO_DATA: return SocketErrorKind::name_not_resolved;
    default: return SocketErrorKind::other;
  }
}

}  // namespace tovra::platform
