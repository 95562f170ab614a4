#pragma once
// The services record: what the commands and the background work need
// besides the records and the runtime's seam, in one place, so a new
// command reads it from here instead of adding a field to the dispatcher's
// context. The application handle reaches it (AppHandle::services); the
// host that wires the program fills it in.

#include <functional>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "desktop/runtime/cores/core_programs.h"
#include "desktop/shell/elevated_relaunch.h"
#include "desktop/state/app_state.h"
#include "desktop/subscriptions/download_environment.h"

namespace tovra::state {

struct AppServices {
  // How the subscription commands reach the network (the system's unless a
  // test points it at a local server); background tasks use the same.
  subscriptions::DownloadEnvironment download;
  // The program's elevated restart; null where the host has none to offer.
  shell::ElevatedRelaunch* relaunch = nullptr;
  // The runtime's core locators and where they search; null where no
  // runtime of the program runs (tests with a fake one).
  runtime::CoreLocators* core_locators = nullptr;
  std::function<runtime::CoreSearchRoots(const TovraAppState&)> core_roots = {};
  // Opens an address or a file with the system's default handler.
  std::function<Status(std::string_view address_or_path)> open_external = {};
};

}  // namespace tovra::state
