#pragma once
// The services record: what the commands and the background work need
// besides the records and the runtime's seam, in one place, so a new
// command reads it from here instead of adding a field to the dispatcher's
// context. The application handle reaches it (AppHandle::services); the
// host that wires the program fills it in.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "desktop/runtime/cores/core_assets.h"
#include "desktop/runtime/cores/core_programs.h"
#include "desktop/runtime/probes/connection_checks.h"
#include "desktop/shell/elevated_relaunch.h"
#include "desktop/shell/support_report.h"
#include "desktop/state/store/app_state.h"
#include "desktop/subscriptions/download_environment.h"
#include "platform/app_sources.h"
#include "platform/network_interfaces.h"
#include "platform/opener.h"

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
  // Where the configuration check has the lists for Xray fetched (the
  // runtime's; null where none runs).
  runtime::CoreAssetSource* core_assets = nullptr;
  // The control API secret of this process, for the configuration checks'
  // builds.
  Result<std::string> clash_api_secret = fail(std::string("the control API secret was not made"));
  // Where the health command probes and the address check asks (the
  // built-in public endpoints unless a test gives local ones).
  runtime::ProbeTargets health_targets = runtime::ProbeTargets::built_in();
  runtime::IpEchoTargets ip_echo = {};
  // The system's network interfaces, for the AmneziaWG tunnel's readiness
  // (null where no runtime of the program runs).
  platform::NetworkInterfaces* interfaces = nullptr;
  // Opens folders, files and addresses on the desktop, and the program
  // scan's sources: the system's unless a test gives its own.
  std::shared_ptr<platform::Opener> opener = platform::make_system_opener();
  std::shared_ptr<platform::AppSources> app_sources = platform::make_system_app_sources();
  // Support reports shown to the user and not yet sent (one set for every
  // copy of this record).
  std::shared_ptr<shell::SupportReportDrafts> report_drafts = std::make_shared<shell::SupportReportDrafts>();
};

}  // namespace tovra::state
