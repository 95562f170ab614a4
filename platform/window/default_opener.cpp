// The window's links and the tray's "Open logs" leave through the
// platform's opener: an absolute path as a folder or file, anything else as
// an address.

#include "platform/window/default_opener.h"

#include <filesystem>

#include "common/text/path_text.h"
#include "platform/opener.h"

namespace tovra::platform::window {

Status open_with_default_handler(std::string_view address_or_path) {
  const std::unique_ptr<Opener> opener = make_system_opener();
  const std::filesystem::path path = text::utf8_path(address_or_path);
  if (path.is_absolute()) return opener->open_path(path);
  return opener->open_address(address_or_path);
}

}  // namespace tovra::platform::window
