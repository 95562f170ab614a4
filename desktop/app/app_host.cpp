#include "desktop/app/app_host.h"

#include <system_error>
#include <utility>

#include "desktop/coreconfig/sing_box_config.h"
#include "desktop/runtime/cores/core_assets.h"
#include "desktop/runtime/proxy/proxy_restore.h"
#include "desktop/runtime/probes/start_probes.h"
#include "desktop/log/app_log.h"
#include "desktop/shell/core_asset_downloads.h"
#include "desktop/shell/startup_load.h"
#include "platform/admin_folder.h"
#include "platform/platform.h"
#include "platform/process_mode.h"
#include "platform/xdg_autostart.h"

namespace tovra::app {

namespace fs = std::filesystem;

namespace {

// The registry's Run value on Windows, the desktop's autostart entry elsewhere.
std::unique_ptr<state::LaunchAtLogin> make_launch_at_login(platform::RegistryStore& registry,
                                                           shell::LoginProgramPaths paths) {
#ifdef _WIN32
  return std::make_unique<shell::RegistryLaunchAtLogin>(registry, std::move(paths));
#else
  (void)registry;
  return std::make_unique<shell::XdgLaunchAtLogin>(platform::xdg_autostart_dir, std::move(paths));
#endif
}

// The system's probes with the tunnel's health check on the environment's
// targets, and the lists for Xray from the program's downloader (ended by a
// quit), unless the caller gave its own.
runtime::ConnectionEnvironment with_probes(runtime::ConnectionEnvironment env, sync::StopSignal& shutdown,
                                           subscriptions::DownloadEnvironment download) {
  if (!env.probes) {
    env.probes = std::make_shared<runtime::SystemStartProbes>(env.check_endpoints, &shutdown, env.health_targets);
  }
  if (!env.core_assets) {
    download.stop = &shutdown.flag();
    env.core_assets = std::make_shared<shell::CoreAssetDownloads>(std::move(download));
  }
  return env;
}

// What the commands use beside the records: the download environment, the
// elevated restart, the runtime's core locators and the opener.
state::AppServices services_for(AppHostOptions& options, ExitSequence& exit, runtime::CoreConnectionRuntime& runtime) {
  state::AppServices services;
  services.download = std::move(options.download);
  services.opener = std::move(options.opener);
  services.app_sources = std::move(options.app_sources);
  services.relaunch = &exit;
  services.core_locators = &runtime.locators();
  services.core_roots = [&runtime](const state::TovraAppState& state) { return runtime.roots(state); };
  services.clash_api_secret = runtime.clash_api_secret();
  services.health_targets = runtime.environment().health_targets;
  services.ip_echo = runtime.environment().ip_echo;
  services.interfaces = &runtime.interfaces();
  services.core_assets = runtime.environment().core_assets.get();
  return services;
}

}  // namespace

state::AppPaths AppHostOptions::paths() const {
  const state::AppPaths paths = state::AppPaths::under(data_dir);
  return elevated_files_dir ? paths.with_elevated_files_in(*elevated_files_dir) : paths;
}

Status AppHost::create_data_folders(const state::AppPaths& paths) {
  // Owner-only: core/ holds the programs the connection runs, and a core
  // in a folder others can write to is refused.
  for (const fs::path& folder : {paths.base_dir, paths.core_dir, paths.logs_dir}) {
    if (Status made = platform::create_private_folder(folder); !made) {
      return fail("failed to init app data: " + made.error().message);
    }
  }
  if (!paths.elevated_files_dir) {
    if (Status made = platform::create_private_folder(paths.config_dir); !made) {
      return fail("failed to init app data: " + made.error().message);
    }
    return ok();
  }
  const fs::path assets =
      runtime::core_assets_folder(runtime::CoreSearchRoots{std::nullopt, paths.core_dir, std::nullopt,
                                                           paths.elevated_files_dir});
  for (const fs::path& folder : {paths.config_dir, assets}) {
    if (Status made = platform::ensure_elevated_core_files_folder(folder); !made) {
      log::append_app_log(paths.logs_dir, "the folder of the cores' files is not the administrators' alone: " +
                                              made.error().message);
      break;
    }
  }
  return ok();
}

Result<std::unique_ptr<AppHost>> AppHost::start(AppHostOptions options, state::SnapshotSink& events) {
  // Loading a long server list and each snapshot of it make blocks of
  // megabytes; none of them should stay resident once freed.
  platform::return_large_blocks_when_freed();
  TOVRA_TRY(create_data_folders(options.paths()));
  return std::unique_ptr<AppHost>(new AppHost(std::move(options), events));
}

AppHost::AppHost(AppHostOptions options, state::SnapshotSink& events)
    : registry_(platform::make_system_registry()),
      system_proxy_(platform::make_system_proxy(*registry_)),
      interfaces_(platform::make_network_interfaces()),
      state_(options.paths(), state::initial_runtime_state(), {}, std::move(options.clock)),
      clash_api_secret_(coreconfig::make_clash_api_secret(platform::random_bytes)),
      runtime_(*system_proxy_, *interfaces_, clash_api_secret_,
               with_probes(std::move(options.connection), state_.shutdown, options.download)),
      launch_at_login_(make_launch_at_login(*registry_, std::move(options.login_paths))),
      pool_([logs_dir = state_.paths.logs_dir](std::string_view what) {
        log::append_app_log(logs_dir, "background task failed: " + std::string(what));
      }),
      handle_{runtime_, *launch_at_login_, events, pool_},
      exit_(handle_, state_, std::move(options.exit_hooks)),
      dispatcher_(handle_, state_, shell::command_table(), services_for(options, exit_, runtime_)) {
  handle_.services = &dispatcher_.services();
  shell::load_state_at_start(
      state_,
      [this](const state::WindowsProxyState& original, const fs::path& lease) {
        return runtime::restore_windows_proxy(*system_proxy_, original, lease);
      },
      platform::can_create_tunnel());
  // A plain start never connects by itself; only a resumed one may.
  if (!options.resume_connection) {
    state_.data.with([](state::AppStateData& d) { d.wants_connection = false; });
  }
}

AppHost::~AppHost() { pool_.wait_idle(); }

}  // namespace tovra::app
