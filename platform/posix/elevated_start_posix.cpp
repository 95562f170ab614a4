#include "platform/elevated_start.h"

namespace tovra::platform {

Status start_elevated(const std::filesystem::path&, const std::vector<std::string>&) {
  return fail(
      "an elevated restart is not available on Linux; to use TUN mode, start the program as a user with the "
      "CAP_NET_ADMIN capability");
}

bool elevation_can_be_asked() { return false; }

}  // namespace tovra::platform
