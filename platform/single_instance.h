#pragma once
// A per-user named lock that lets one instance of the program run at a time.

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tovra::platform {

// The desktop program's lock (on Windows the mutex "Local\\TovraDesktopSingleInstance").
inline constexpr std::string_view kSingleInstanceLockName = "TovraDesktopSingleInstance";

// Held while the object lives; the OS releases it also when the process dies.
class SingleInstanceLock {
 public:
  virtual ~SingleInstanceLock() = default;
};

// Takes the lock `name` (letters, digits, '-', '_' and '.'): a held lock, or
// null when another holder (another process, or another object of this one)
// has it. Windows: a named mutex in the session namespace ("Local\\<name>");
// POSIX: flock on <name>.lock in $XDG_RUNTIME_DIR, else in the owner-only
// folder "tovra-desktop" of $XDG_CACHE_HOME (~/.cache), else in
// /tmp/tovra-desktop-<uid>, which must then be the user's and closed to others.
Result<std::unique_ptr<SingleInstanceLock>> try_single_instance_lock(std::string_view name);

// Whether `name` is usable as a lock name: 1..100 characters of [A-Za-z0-9._-],
// so that it is a valid file name and mutex name alike.
bool is_valid_lock_name(std::string_view name);

// The running instance answers a second start's request to show its window:
// on Linux on the session bus, under the program's application id as its
// name, at activation_object_path(id), through org.freedesktop.Application's
// Activate; on Windows through the registered window message
// kShowWindowMessage sent to every top-level window.
inline constexpr std::string_view kShowWindowMessage = "TovraDesktopShowWindow";
// "com.tovra.desktop" -> "/com/tovra/desktop".
std::string activation_object_path(std::string_view application_id);
// Asks the running instance to show its window; an error when none answered.
Status ask_running_instance_to_show(std::string_view application_id);

}  // namespace tovra::platform
