// The single-instance lock as flock on a per-user file. The file is never
// removed: unlinking it would let a second process lock a new file of the
// same name while the first still holds the old one.

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "platform/messages.h"
#include "platform/platform.h"
#include "platform/posix/unique_fd.h"
#include "platform/single_instance.h"

namespace tovra::platform {
namespace {

class FlockLock final : public SingleInstanceLock {
 public:
  explicit FlockLock(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;  // closing the only descriptor of the open file releases the flock
};

std::optional<std::filesystem::path> absolute_env(std::string_view name) {
  const auto value = get_env(name);
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

// A folder that only this user can write to: were the lock file in a shared
// folder, anyone could plant it (or a folder of its name) and every start
// would take itself for the second one. $XDG_RUNTIME_DIR is the user's own;
// without it, a folder of the user's cache in the home; /tmp only when
// there is no home, in a folder that must be the user's and closed to others.
Result<std::filesystem::path> lock_folder() {
  if (auto runtime = absolute_env("XDG_RUNTIME_DIR")) return *runtime;
  std::optional<std::filesystem::path> cache = absolute_env("XDG_CACHE_HOME");
  if (!cache) {
    if (auto home = absolute_env("HOME")) cache = *home / ".cache";
  }
  const std::filesystem::path folder =
      cache ? *cache / "tovra-desktop" : std::filesystem::path("/tmp") / ("tovra-desktop-" + std::to_string(::getuid()));
  if (Status made = create_private_folder(folder); !made) {
    return fail(msg::lock_folder_not_made(folder.string(), made.error().message));
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 022) != 0) {
    return fail(msg::lock_folder_not_own(folder.string()));
  }
  return folder;
}

}  // namespace

Result<std::unique_ptr<SingleInstanceLock>> try_single_instance_lock(std::string_view name) {
  if (!is_valid_lock_name(name)) return fail(msg::lock_name_invalid(name));
  TOVRA_ASSIGN(const std::filesystem::path folder, lock_folder());
  const std::filesystem::path path = folder / (std::string(name) + ".lock");
  // O_NOFOLLOW: a link in the lock's place is refused, not followed.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return fail(msg::lock_file_not_opened(path.string(), os_error_text(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::getuid() || !S_ISREG(st.st_mode)) {
    return fail(msg::lock_file_not_own(path.string()));
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EWOULDBLOCK) return nullptr;
    return fail(msg::lock_not_taken(path.string(), os_error_text(error)));
  }
  return std::make_unique<FlockLock>(std::move(fd));
}

Status ask_running_instance_to_show(std::string_view application_id) {
  const std::string name(application_id);
  if (!g_dbus_is_name(name.c_str())) return fail("\"" + name + "\" is not a bus name");
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string text = error ? error->message : "no session bus";
    g_clear_error(&error);
    return fail(text);
  }
  const std::string path = activation_object_path(application_id);
  GVariantBuilder platform_data;
  g_variant_builder_init(&platform_data, G_VARIANT_TYPE("a{sv}"));
  GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), "org.freedesktop.Application",
                                                "Activate", g_variant_new("(a{sv})", &platform_data), nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    std::string text = error ? error->message : "no answer";
    g_clear_error(&error);
    return fail(text);
  }
  g_variant_unref(reply);
  return ok();
}

}  // namespace tovra::platform
