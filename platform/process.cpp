#include "platform/process.h"

#include <array>
#include <cinttypes>
#include <cstdio>

#include "platform/messages.h"

namespace tovra::platform {

std::string ExitStatus::text() const {
  if (signaled) return msg::exit_signal(code);
  if ((code & 0x80000000u) == 0) return msg::exit_code(code);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%" PRIx32, code);
  return msg::exit_code(std::string_view(hex));
}

std::thread start_output_pump(PipeReader reader, std::function<bool(std::string_view)> sink) {
  return std::thread([reader = std::move(reader), sink = std::move(sink)]() mutable {
    std::array<char, 8192> buffer;
    for (;;) {
      auto n = reader.read_some(buffer);
      if (!n || *n == 0) break;
      if (!sink(std::string_view(buffer.data(), *n))) break;
    }
    reader.close();
  });
}

std::string read_to_end(PipeReader& reader) {
  std::string out;
  std::array<char, 16384> buffer;
  for (;;) {
    auto n = reader.read_some(buffer);
    if (!n || *n == 0) break;
    out.append(buffer.data(), *n);
  }
  return out;
}

}  // namespace tovra::platform
