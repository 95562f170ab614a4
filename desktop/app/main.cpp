// tovra_desktop: the desktop program. The back end (the application host)
// behind the window: the embedded interface in the web view, the tray, and
// the page's commands answered by the dispatcher.
//
//   tovra_desktop [--connect-after-elevation]
//   tovra_desktop --help | --version

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/app/app_context.h"
#include "desktop/app/app_context_thread.h"
#include "desktop/app/app_host.h"
#include "desktop/app/app_window.h"
#include "desktop/app/command_line.h"
#include "desktop/app/startup_crash_log.h"
#include "desktop/app/standard_setup.h"
#include "desktop/app/startup_sequence.h"
#include "desktop/frontend/embedded/embedded_files.h"
#include "platform/platform.h"
#include "platform/single_instance.h"
#include "platform/window/default_opener.h"
#include "platform/window/held_events.h"
#include "platform/window/web_shell.h"
#ifdef TOVRA_TEST_ENDPOINTS
#include "desktop/app/test_endpoints.h"
#endif

namespace fs = std::filesystem;
using namespace tovra;

#ifndef TOVRA_WINDOW_DEVTOOLS
#define TOVRA_WINDOW_DEVTOOLS 0
#endif

#ifndef TOVRA_INSTALLED_RESOURCES
#define TOVRA_INSTALLED_RESOURCES ""
#endif

namespace {

// Installed, the program sits in bin/ and its cores in lib/tovra-desktop/core/;
// in the build tree (and in a folder copied as a whole) they are beside it.
std::optional<fs::path> resource_folder(const std::optional<fs::path>& exe_dir) {
  if (!exe_dir) return std::nullopt;
  const std::string_view installed = TOVRA_INSTALLED_RESOURCES;
  if (!installed.empty()) {
    std::error_code ec;
    fs::path candidate = (*exe_dir / fs::path(installed)).lexically_normal();
    if (fs::is_directory(candidate, ec)) return candidate;
  }
  return exe_dir;
}

// The end of the state's load as the window's loop waits for it: the loading
// thread marks it and wakes the loop, once there is one to wake.
class LoadEnd {
 public:
  void watch(platform::window::WebShell* shell) {
    std::lock_guard lock(m_);
    shell_ = shell;
  }
  void mark() {
    std::lock_guard lock(m_);
    ended_ = true;
    if (shell_) shell_->run_on_loop([] {});
  }
  bool ended() {
    std::lock_guard lock(m_);
    return ended_;
  }

 private:
  std::mutex m_;
  platform::window::WebShell* shell_ = nullptr;
  bool ended_ = false;
};

// Where the program runs from: its shipped cores and rule sets are looked
// for there.
struct ProgramPlace {
  std::optional<fs::path> exe;
  std::optional<fs::path> exe_dir;
  std::optional<fs::path> resources;
};

ProgramPlace find_program_place() {
  ProgramPlace place;
  place.exe = platform::current_executable_path();
  if (place.exe) place.exe_dir = place.exe->parent_path();
  place.resources = resource_folder(place.exe_dir);
  return place;
}

// The window's toolkit and web view start, and its loop runs (the page
// loads), while the state loads; the shell's events wait, in order, for the
// window's handlers, which exist once the state has loaded.
struct LoadingWindow {
  app::ShellSnapshotSink events;
  std::optional<Result<app::AppContext>> built;
  platform::window::HeldShellEvents held;
  std::optional<Result<std::unique_ptr<platform::window::WebShell>>> shell;
  LoadEnd load_end;

  // On the main thread while the state loads: the context, the shell, and
  // its loop until the load has ended.
  void open(const fs::path& data_dir) {
    built.emplace(app::build_app_context_on_thread(frontend::interface_files()));
    if (!*built) return;
    const app::AppContext& context = **built;
    platform::window::ShellConfig config;
    config.application_id = std::string(app::kIdentifier);
    config.window = context.window;
    config.icon_rgba = context.window_icon_rgba;
    config.app_protocol = [&context](std::string_view path) {
      return app::serve_app_path(*context.files, context.security_policy, path);
    };
    config.asset_scope = app::resolve_asset_scope(context.asset_scope, data_dir.parent_path(), app::safe_ui_qa_root());
    config.open_external = [](const std::string& address) { return platform::window::open_with_default_handler(address); };
    config.developer_tools = TOVRA_WINDOW_DEVTOOLS != 0;
    // No light frame before a dark page.
    config.first_frame_colour = app::first_frame_colour(data_dir / "settings.json");
    shell.emplace(platform::window::make_web_shell(config, held.handlers()));
    if (!*shell) return;
    platform::window::WebShell& web = ***shell;
    load_end.watch(&web);
    web.run_until([this] { return load_end.ended(); });
  }

  // 0, or the exit status when the context or the window could not be
  // made (the reason is in the crash log and on standard error).
  int failure(const fs::path& logs_dir) const {
    if (!built || !*built) {
      const std::string reason = built ? built->error().message : "the window's context was not built";
      app::write_window_shell_failure(logs_dir, reason);
      std::fprintf(stderr, "%s\n", reason.c_str());
      return 101;
    }
    if (!shell || !*shell) {
      const std::string reason = shell ? shell->error().message : "the window was not made";
      app::write_window_shell_failure(logs_dir, reason);
      std::fprintf(stderr, "the window could not be opened: %s\n", reason.c_str());
      return 1;
    }
    return 0;
  }
};

// The window's handlers over the started program, then its loop to the end.
int run_window(std::unique_ptr<app::StartedProgram> program, LoadingWindow& loading, const ProgramPlace& place) {
  app::AppHost& host = *program->host;
  app::WindowOptions options;
  options.resume = program->resume_connection;
  options.resource_dir = place.resources;
  options.executable_dir = place.exe_dir;
  options.open_external = [](const std::string& address) { return platform::window::open_with_default_handler(address); };
  options.quit = [&host](platform::window::WebShell&) { host.exit_sequence().request_quit(); };
  // It hashes the cores it finds: the page loads meanwhile.
  options.setup = {program->setup, /*in_background=*/true};
  options.page_events = &loading.events;
  app::AppWindow window(host, std::move(options));
  platform::window::ShellHandlers handlers = window.handlers();

  // At a session's end the process may be ended right after the shell's
  // report: the runtime stops (and the system proxy is restored) there.
  handlers.on_run_event = [&host, window_events = handlers.on_run_event](platform::window::WebShell& running,
                                                                         platform::window::RunEvent event) {
    if (window_events) window_events(running, event);
    if (event == platform::window::RunEvent::SessionEnding) host.exit_sequence().on_loop_exit();
  };
  platform::window::WebShell& web = ***loading.shell;
  host.exit_sequence().set_event_loop({[&web](int code) {
                                         web.exit(code);
                                         return true;
                                       },
                                       [] {}});
  loading.held.hand_on_to(std::move(handlers));
  loading.events.attach(&web);
  const int code = web.run();
  // The loop's own end (a session logout, say) stops the runtime too,
  // unless a quit already did.
  host.exit_sequence().on_loop_exit();
  loading.events.attach(nullptr);
  // Replies still on their way are dropped by the stopped shell; the host
  // waits for every running task before the shell goes.
  program.reset();
  loading.shell->value().reset();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::optional<int> answered = app::answer_information_options(argc, argv)) return *answered;
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);
#endif

  app::StartupOptions startup = app::StartupOptions::for_process(argc, argv);
  startup.setup = app::standard_setup();
  startup.show_running_instance = [] { return platform::ask_running_instance_to_show(app::kIdentifier); };
  const ProgramPlace place = find_program_place();
  // The cores shipped with the program are found there first.
  startup.host.connection.resource_dir = place.resources;
  startup.host.connection.executable = place.exe;
#ifdef TOVRA_TEST_ENDPOINTS
  if (Status replaced = app::apply_test_endpoints(startup.host.connection); !replaced) {
    std::fprintf(stderr, "%s\n", replaced.error().message.c_str());
    return 2;
  }
#endif

  LoadingWindow loading;
  startup.load_ended = [&loading] {
#ifdef TOVRA_TEST_ENDPOINTS
    // A test holds the load until it has seen the window while it lasts.
    app::hold_test_load();
#endif
    loading.load_end.mark();
  };
  startup.while_loading = [&loading, data_dir = startup.host.data_dir] { loading.open(data_dir); };
  app::StartupResult started = app::run_startup(std::move(startup), loading.events);
  if (!started.program) return started.exit_code;
  if (const int failed = loading.failure(started.program->host->state().paths.logs_dir)) return failed;
  return run_window(std::move(started.program), loading, place);
}
