// tovra_desktop: the desktop program. The back end (the application host)
// behind the window: the embedded interface in the web view, the tray, and
// the page's commands answered by the dispatcher.
//
//   tovra_desktop [--connect-after-elevation]

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/app/app_context.h"
#include "desktop/app/app_context_thread.h"
#include "desktop/app/app_host.h"
#include "desktop/app/app_window.h"
#include "desktop/frontend/embedded/embedded_files.h"
#include "desktop/shell/launch_at_login.h"
#include "desktop/runtime/connect_flow.h"
#include "desktop/state/connection_runtime.h"
#include "platform/platform.h"
#include "platform/process_mode.h"
#include "platform/window/default_opener.h"
#include "platform/window/web_shell.h"

namespace fs = std::filesystem;
using namespace tovra;

namespace {

#ifndef TOVRA_WINDOW_DEVTOOLS
#define TOVRA_WINDOW_DEVTOOLS 0
#endif

// The user's roaming application-data folder: %APPDATA% on Windows, the XDG
// data home elsewhere.
fs::path roaming_data_dir() {
#ifdef _WIN32
  if (auto appdata = platform::get_env("APPDATA")) return fs::path(*appdata);
#else
  if (auto xdg = platform::get_env("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) return fs::path(*xdg);
  if (auto home = platform::get_env("HOME")) return fs::path(*home) / ".local" / "share";
#endif
  return fs::temp_directory_path();
}

Result<fs::path> no_system_dir(std::string_view) { return fail("Windows system directory is unavailable"); }

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const bool resume = argc == 2 && std::string_view(argv[1]) == "--connect-after-elevation";
  const fs::path data_dir = platform::is_safe_ui_qa() ? fs::temp_directory_path() / "TovraDesktopSafeUiQa"
                                                      : roaming_data_dir() / "TovraDesktopData";

  const std::optional<fs::path> exe = platform::current_executable_path();
  const std::optional<fs::path> exe_dir = exe ? std::optional<fs::path>(exe->parent_path()) : std::nullopt;

  app::ShellSnapshotSink events;
  app::AppHostOptions host_options{data_dir, {shell::running_program_path, no_system_dir}, {}};
  // The cores shipped beside the program are found there first.
  host_options.connection.resource_dir = exe_dir;
  host_options.connection.executable = exe;
  Result<std::unique_ptr<app::AppHost>> host = app::AppHost::start(std::move(host_options), events);
  if (!host) {
    std::fprintf(stderr, "%s\n", host.error().message.c_str());
    return 1;
  }

  Result<app::AppContext> built = app::build_app_context_on_thread(frontend::interface_files());
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().message.c_str());
    return 101;
  }
  const app::AppContext& context = *built;

  app::WindowOptions options;
  options.resume = resume;
  options.resource_dir = exe_dir;
  options.executable_dir = exe_dir;
  options.open_external = [](const std::string& address) { return platform::window::open_with_default_handler(address); };
  options.connect_flow = [](state::AppHandle& app, state::TovraAppState& state) -> Status {
    Result<state::AppSnapshot> connected = runtime::ensure_connection_flow(app, state, std::nullopt);
    if (!connected) return fail(std::move(connected).error());
    return ok();
  };
  options.quit = [&host](platform::window::WebShell& shell) {
    app::AppHost& h = **host;
    // After the running command and at most one more, the runtime goes down
    // and the loop ends with status 0.
    h.handle().pool.submit([&h, &shell] {
      sync::FifoGuard operation(h.state().operation_lock);
      runtime::stop_runtime(h.handle(), h.state(), platform::is_safe_ui_qa());
      shell.exit(0);
    });
  };
  app::AppWindow window(**host, std::move(options));

  platform::window::ShellConfig config;
  config.application_id = std::string(app::kIdentifier);
  config.window = context.window;
  config.icon_rgba = context.window_icon_rgba;
  config.app_protocol = [&context](std::string_view path) {
    return app::serve_app_path(*context.files, context.security_policy, path);
  };
  config.asset_scope = app::resolve_asset_scope(context.asset_scope, roaming_data_dir(), fs::temp_directory_path());
  config.open_external = [](const std::string& address) { return platform::window::open_with_default_handler(address); };
  config.developer_tools = TOVRA_WINDOW_DEVTOOLS != 0;

  Result<std::unique_ptr<platform::window::WebShell>> shell = platform::window::make_web_shell(config, window.handlers());
  if (!shell) {
    std::fprintf(stderr, "the window could not be opened: %s\n", shell.error().message.c_str());
    return 1;
  }
  events.attach(shell->get());
  const int code = (*shell)->run();
  events.attach(nullptr);
  // Replies still on their way are dropped by the stopped shell; the host
  // waits for every running task before the shell goes.
  host->reset();
  shell->reset();
  return code;
}
