/*
 * Writes bytes unbuffered to descriptor 1 or 2, and copies the command line into strings.
 */
#include <unistd.h>

#include <cerrno>

#include "platform/standard_stream.h"

namespace tovra::platform {

void write_standard_stream(StandardStream stream, std::string_view bytes) {
  const int fd = stream == StandardStream::output ? 1 : 2;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A write may be partial: after 3 of 10 bytes, the loop sends the other 7.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  std::vector<std::string> out;
  // Starts at 1 because argv[0] is the program's own name.
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

}  // namespace tovra::platform
