// tovra_desktop: the desktop program. The back end (the application host)
// behind the window: the embedded interface in the web view, the tray, and
// the page's commands answered by the dispatcher.
//
//   tovra_desktop [--connect-after-elevation]

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "desktop/app/app_context.h"
#include "desktop/app/app_context_thread.h"
#include "desktop/app/app_host.h"
#include "desktop/app/app_window.h"
#include "desktop/app/startup_crash_log.h"
#include "desktop/app/startup_sequence.h"
#include "desktop/frontend/embedded/embedded_files.h"
#include "desktop/runtime/connect_flow.h"
#include "desktop/runtime/cores/core_programs.h"
#include "desktop/runtime/cores/running_cores.h"
#include "desktop/runtime/cores/stale_cores.h"
#include "platform/platform.h"
#include "platform/window/default_opener.h"
#include "platform/window/web_shell.h"

namespace fs = std::filesystem;
using namespace tovra;

#ifndef TOVRA_WINDOW_DEVTOOLS
#define TOVRA_WINDOW_DEVTOOLS 0
#endif

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);

  app::StartupOptions startup = app::StartupOptions::for_process(argc, argv);
  startup.delete_generated_configs = runtime::delete_generated_configs;
  const fs::path data_dir = startup.host.data_dir;
  const std::optional<fs::path> exe = platform::current_executable_path();
  const std::optional<fs::path> exe_dir = exe ? std::optional<fs::path>(exe->parent_path()) : std::nullopt;
  // The cores shipped beside the program are found there first.
  startup.host.connection.resource_dir = exe_dir;
  startup.host.connection.executable = exe;

  app::ShellSnapshotSink events;
  app::StartupResult started = app::run_startup(std::move(startup), events);
  if (!started.program) return started.exit_code;
  app::AppHost& host = *started.program->host;
  const fs::path logs_dir = host.state().paths.logs_dir;

  Result<app::AppContext> built = app::build_app_context_on_thread(frontend::interface_files());
  if (!built) {
    app::write_window_shell_failure(logs_dir, built.error().message);
    std::fprintf(stderr, "%s\n", built.error().message.c_str());
    return 101;
  }
  const app::AppContext& context = *built;

  app::WindowOptions options;
  options.resume = started.program->resume_connection;
  options.resource_dir = exe_dir;
  options.executable_dir = exe_dir;
  options.open_external = [](const std::string& address) { return platform::window::open_with_default_handler(address); };
  options.connect_flow = [](state::AppHandle& app, state::TovraAppState& state) -> Status {
    Result<state::AppSnapshot> connected = runtime::ensure_connection_flow(app, state, std::nullopt);
    if (!connected) return fail(std::move(connected).error());
    return ok();
  };
  options.quit = [&host](platform::window::WebShell&) { host.exit_sequence().request_quit(); };
  options.setup.kill_stale_cores = [exe_dir, exe](state::TovraAppState& state) {
    (void)runtime::kill_stale_cores_at_startup(runtime::CoreSearchRoots{exe_dir, state.paths.core_dir, exe},
                                               state.paths.config_dir);
  };
  app::AppWindow window(host, std::move(options));

  platform::window::ShellConfig config;
  config.application_id = std::string(app::kIdentifier);
  config.window = context.window;
  config.icon_rgba = context.window_icon_rgba;
  config.app_protocol = [&context](std::string_view path) {
    return app::serve_app_path(*context.files, context.security_policy, path);
  };
  config.asset_scope = app::resolve_asset_scope(context.asset_scope, data_dir.parent_path(), fs::temp_directory_path());
  config.open_external = [](const std::string& address) { return platform::window::open_with_default_handler(address); };
  config.developer_tools = TOVRA_WINDOW_DEVTOOLS != 0;

  Result<std::unique_ptr<platform::window::WebShell>> shell = platform::window::make_web_shell(config, window.handlers());
  if (!shell) {
    app::write_window_shell_failure(logs_dir, shell.error().message);
    std::fprintf(stderr, "the window could not be opened: %s\n", shell.error().message.c_str());
    return 1;
  }
  platform::window::WebShell& web = **shell;
  host.exit_sequence().set_event_loop({[&web](int code) {
                                         web.exit(code);
                                         return true;
                                       },
                                       [] {}});
  events.attach(&web);
  const int code = web.run();
  // The loop's own end (a session logout, say) stops the runtime too,
  // unless a quit already did.
  host.exit_sequence().on_loop_exit();
  events.attach(nullptr);
  // Replies still on their way are dropped by the stopped shell; the host
  // waits for every running task before the shell goes.
  started.program.reset();
  shell->reset();
  return code;
}
