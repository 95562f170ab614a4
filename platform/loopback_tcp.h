#pragma once
// TCP on 127.0.0.1 for the local readiness checks of the cores and the two
// port helpers. Blocking calls with explicit time limits; never a listener
// that stays open.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tovra::platform {

// One client connection to 127.0.0.1; closed on destruction.
class LoopbackStream {
 public:
  // Connects within `timeout`. Error: the system's text for the failure
  // (a time-out is the system's text for a timed-out connection).
  static Result<LoopbackStream> connect(std::uint16_t port, std::chrono::milliseconds timeout);

  LoopbackStream(LoopbackStream&& other) noexcept;
  LoopbackStream& operator=(LoopbackStream&& other) noexcept;
  LoopbackStream(const LoopbackStream&) = delete;
  LoopbackStream& operator=(const LoopbackStream&) = delete;
  ~LoopbackStream();

  // Send and receive time limits; a failure to set them is ignored.
  void set_io_timeouts(std::chrono::milliseconds limit);
  // Error: the system's text.
  Status send_all(std::string_view bytes);
  // Exactly `count` bytes. Errors: the system's text, or
  // kLoopbackClosedEarly when the peer closes first.
  Result<std::string> read_exact(std::size_t count);

 private:
  explicit LoopbackStream(std::intptr_t native) : native_(native) {}
  void close();
  std::intptr_t native_ = -1;  // fd or SOCKET
};

inline constexpr std::string_view kLoopbackClosedEarly = "the connection was closed before the answer was complete";

// Binds a TCP listener to 127.0.0.1:port and closes it again (with address
// reuse as the cores set it, so a port left in TIME_WAIT counts as free, an
// open listener does not). Error: the system's text of the bind.
Status try_bind_loopback_port(std::uint16_t port);

// A port that the system assigns to a listener on 127.0.0.1 at this
// instant. Error: the system's text.
Result<std::uint16_t> pick_free_loopback_port();

// Whether a socket listening on 127.0.0.1:port (or on every address at that
// port) belongs to process `pid`: on Linux the listening socket's inode
// among the process's descriptors, on Windows the owner of the TCP table's
// entry (where the table names no owner, as under Wine, any listener
// counts). False when another process listens there, or nobody does.
Result<bool> loopback_listener_belongs_to(std::int64_t pid, std::uint16_t port);

}  // namespace tovra::platform
