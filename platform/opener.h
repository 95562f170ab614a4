#pragma once
// Hands a folder, a file or an address to the desktop: a folder opens in the
// file manager, a file in the program registered for its type, an address in
// the default handler of its scheme (browser, messenger). The target always
// travels as one argument of the system's own launcher (GIO on Linux, the
// shell API on Windows), never through a command shell. A target that could
// not be handed over fails with msg::cannot_open (platform/messages.h), one
// wording on each OS.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tovra::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // An absolute path of a folder or file that exists.
  virtual Status open_path(const std::filesystem::path& path) = 0;
  // An absolute address (scheme included); the caller decides which schemes
  // may be opened.
  virtual Status open_address(std::string_view address) = 0;
};

// The desktop's launcher. Callable from any thread; it returns once the
// handler was started (or could not be).
std::unique_ptr<Opener> make_system_opener();

}  // namespace tovra::platform
