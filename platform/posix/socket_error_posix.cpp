/*
 * Sorts errno codes of failed socket calls into the SocketErrorKind values shared across
 * platforms; a plain lookup without state.
 */
#include <cerrno>

#include "platform/socket_error.h"

namespace tovra::platform {

SocketErrorKind socket_error_kind(int code) {
  switch (code) {
    case ECONNREFUSED: return SocketErrorKind::connection_refused;
    case ECONNRESET: return SocketErrorKind::connection_reset;
    case ECONNABORTED: return SocketErrorKind::connection_aborted;
    case EHOSTUNREACH: return SocketErrorKind::host_unreachable;
    case ENETUNREACH: return SocketErrorKind::network_unreachable;
    case ETIMEDOUT: return SocketErrorKind::timed_out;
    // Codes not listed, 0 included, end here, so every int gets a kind.
    default: return SocketErrorKind::other;
  }
}

}  // namespace tovra::platform
