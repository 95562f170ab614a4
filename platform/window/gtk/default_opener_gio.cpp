// The window's links leave through the platform's opener (GIO here).

#include <filesystem>

#include "platform/opener.h"
#include "platform/window/default_opener.h"

namespace tovra::platform::window {

Status open_with_default_handler(std::string_view address_or_path) {
  const std::unique_ptr<Opener> opener = make_system_opener();
  const std::filesystem::path path(address_or_path);
  if (path.is_absolute()) return opener->open_path(path);
  return opener->open_address(address_or_path);
}

}  // namespace tovra::platform::window
