// GIO picks the handler the desktop registered for the address's scheme, or
// for a local file its type (inode/directory for a folder), and starts it
// with the address as one argument.

#include <gio/gio.h>

#include <string>
#include <system_error>

#include "platform/messages.h"
#include "platform/opener.h"

namespace tovra::platform {
namespace {

Error cannot_open(std::string_view shown, std::string_view reason) { return Error(msg::cannot_open(shown, reason)); }

Status launch_uri(const char* uri, std::string_view shown) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri, nullptr, &error)) return ok();
  const std::string reason =
      error != nullptr && error->message != nullptr ? error->message : std::string(msg::kNoOpenHandler);
  if (error != nullptr) g_error_free(error);
  return fail(cannot_open(shown, reason));
}

class GioOpener final : public Opener {
 public:
  Status open_path(const std::filesystem::path& path) override {
    if (!path.is_absolute()) return fail(cannot_open(path.string(), msg::kNotAbsoluteTarget));
    // GIO would report a missing file only from inside the handler.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      return fail(cannot_open(path.string(), std::make_error_code(std::errc::no_such_file_or_directory).message()));
    }
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    Status status = launch_uri(uri, path.string());
    g_free(uri);
    g_object_unref(file);
    return status;
  }

  Status open_address(std::string_view address) override {
    const std::string text(address);
    if (text.empty() || text.find('\0') != std::string::npos) return fail(cannot_open(text, msg::kNotValidTarget));
    char* scheme = g_uri_parse_scheme(text.c_str());
    if (scheme == nullptr) return fail(cannot_open(text, msg::kNotAbsoluteTarget));
    g_free(scheme);
    return launch_uri(text.c_str(), text);
  }
};

}  // namespace

std::unique_ptr<Opener> make_system_opener() { return std::make_unique<GioOpener>(); }

}  // namespace tovra::platform
