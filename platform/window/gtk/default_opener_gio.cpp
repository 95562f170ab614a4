// GIO picks the handler the desktop has registered for the address's scheme
// (or, for file:// addresses, for the folder or file type).

#include <gio/gio.h>

#include <filesystem>
#include <string>

#include "platform/window/default_opener.h"

namespace tovra::platform::window {

Status open_with_default_handler(std::string_view address_or_path) {
  std::string address(address_or_path);
  if (std::filesystem::path(address).is_absolute()) {
    GFile* file = g_file_new_for_path(address.c_str());
    char* uri = g_file_get_uri(file);
    address = uri;
    g_free(uri);
    g_object_unref(file);
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "no handler";
    if (error) g_error_free(error);
    return fail("cannot open " + std::string(address_or_path) + ": " + text);
  }
  return {};
}

}  // namespace tovra::platform::window
