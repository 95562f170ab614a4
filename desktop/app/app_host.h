#pragma once
// The application host: the back end wired together once per process, for
// the window and for the test harness alike. Creating it makes the data
// folders, loads the durable state (putting back a system proxy left under a
// lease), and builds the runtime, the launch-at-login registration, the task
// pool and the dispatcher; destroying it waits for every running command.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "common/sync/task_pool.h"
#include "desktop/app/exit_sequence.h"
#include "desktop/runtime/core_connection_runtime.h"
#include "desktop/shell/dispatcher.h"
#include "desktop/shell/launch_at_login.h"
#include "desktop/state/ports/app_handle.h"
#include "desktop/state/ports/snapshot_sink.h"
#include "desktop/state/store/app_state.h"
#include "desktop/subscriptions/download_environment.h"
#include "platform/app_sources.h"
#include "platform/network_interfaces.h"
#include "platform/opener.h"
#include "platform/registry.h"
#include "platform/system_proxy.h"

namespace tovra::app {

struct AppHostOptions {
  std::filesystem::path data_dir;
  // Where the login launcher's programs are.
  shell::LoginProgramPaths login_paths;
  // How the subscription commands reach the network (the system's unless a
  // test points it at a local server).
  subscriptions::DownloadEnvironment download;
  // What the exit and the elevated restart drive (the system's unless a
  // test records them).
  ExitHooks exit_hooks = ExitHooks::system();
  // The start resumes a connection (an elevated restart): only then does the
  // loaded state keep wanting a connection.
  bool resume_connection = false;
  // What the connection runtime uses besides the system (the built-in check
  // targets and cores unless a test gives local ones).
  runtime::ConnectionEnvironment connection = {};
  // The desktop's opener and the program scan's sources (the system's
  // unless a test gives its own).
  std::shared_ptr<platform::Opener> opener = platform::make_system_opener();
  std::shared_ptr<platform::AppSources> app_sources = platform::make_system_app_sources();
  // The wall clock of the state's times (a test's own, to step through the
  // reconnect delay); none: the system's.
  state::UnixClock clock = {};
  // With administrator rights where the data folder cannot hold what the
  // cores read: the administrators' folder that holds it instead
  // (platform::elevated_core_files_root for the program itself).
  std::optional<std::filesystem::path> elevated_files_dir = std::nullopt;

  // The paths of data_dir, with the cores' files in elevated_files_dir
  // when there is one.
  state::AppPaths paths() const;
};

class AppHost {
 public:
  // `events` receives the pushed snapshots (from any thread; it must not
  // block) and must outlive the host. Fails with "failed to init app data:
  // REASON" when a data folder cannot be made.
  static Result<std::unique_ptr<AppHost>> start(AppHostOptions options, state::SnapshotSink& events);
  // Makes the core, logs and config folders (with their parents), in that
  // order; fails with "failed to init app data: REASON". An elevated files
  // folder, and its config and assets folders, are made the administrators'
  // alone; when that fails the start goes on (tovra.log says why), and every
  // road that runs a core refuses the folder.
  static Status create_data_folders(const state::AppPaths& paths);
  ~AppHost();
  AppHost(const AppHost&) = delete;
  AppHost& operator=(const AppHost&) = delete;

  state::TovraAppState& state() { return state_; }
  state::AppHandle& handle() { return handle_; }
  runtime::CoreConnectionRuntime& runtime() { return runtime_; }
  shell::Dispatcher& dispatcher() { return dispatcher_; }
  ExitSequence& exit_sequence() { return exit_; }
  // The control API secret of this process (or why it could not be made),
  // made once here and handed to whatever builds a core configuration.
  const Result<std::string>& clash_api_secret() const { return clash_api_secret_; }

  // Blocks until no command or background task runs.
  void wait_idle() { pool_.wait_idle(); }

 private:
  AppHost(AppHostOptions options, state::SnapshotSink& events);

  // Order matters: the pool is declared after everything its tasks use, so
  // it is destroyed (and waits for them) first.
  const std::unique_ptr<platform::RegistryStore> registry_;
  const std::unique_ptr<platform::SystemProxy> system_proxy_;
  const std::unique_ptr<platform::NetworkInterfaces> interfaces_;
  state::TovraAppState state_;
  const Result<std::string> clash_api_secret_;
  runtime::CoreConnectionRuntime runtime_;
  const std::unique_ptr<state::LaunchAtLogin> launch_at_login_;
  sync::TaskPool pool_;
  state::AppHandle handle_;
  ExitSequence exit_;
  shell::Dispatcher dispatcher_;
};

}  // namespace tovra::app
