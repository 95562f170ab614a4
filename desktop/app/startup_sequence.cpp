#include "desktop/app/startup_sequence.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/text/path_text.h"
#include "desktop/app/messages.h"
#include "desktop/app/startup_crash_log.h"
#include "desktop/log/app_log.h"
#include "desktop/runtime/cores/core_programs.h"
#include "desktop/runtime/upkeep.h"
#include "desktop/state/store/snapshot.h"
#include "desktop/subscriptions/subscription_commands.h"
#include "platform/admin_folder.h"
#include "platform/platform.h"
#include "platform/process_mode.h"

namespace tovra::app {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_env_folder(std::string_view name) {
  const std::optional<std::string> value = platform::get_env(name);
  if (!value || value->empty()) return std::nullopt;
  fs::path folder = text::utf8_path(*value);
  if (!folder.is_absolute()) return std::nullopt;
  return folder;
}

// The user's application data folder, when the environment names one.
std::optional<fs::path> user_data_root() {
#ifdef _WIN32
  return absolute_env_folder("APPDATA");
#else
  if (auto data_home = absolute_env_folder("XDG_DATA_HOME")) return data_home;
  if (auto home = absolute_env_folder("HOME")) return *home / ".local" / "share";
  return std::nullopt;
#endif
}

// A start that cannot go on: the reason goes to the crash log (when its
// folder exists) and to standard error, for a start from a terminal.
StartupResult failed_start(const fs::path& logs_dir, const std::string& reason,
                           std::source_location where = std::source_location::current()) {
  std::error_code ec;
  fs::create_directories(logs_dir, ec);
  write_crash_line(logs_dir, reason, where);
  std::fprintf(stderr, "%s\n", reason.c_str());
  return {nullptr, 1};
}

// The lock, or null when another instance holds it (or it cannot be taken:
// then this start must not run beside one that may hold it).
std::unique_ptr<platform::SingleInstanceLock> take_single_instance(const StartupOptions& options,
                                                                   const fs::path& logs_dir, bool resume) {
  const auto deadline = std::chrono::steady_clock::now() + options.lock_retry_limit;
  bool reported = false;
  for (;;) {
    auto taken = platform::try_single_instance_lock(options.lock_name);
    if (taken && *taken) return std::move(*taken);
    if (!taken && !reported) {
      log::append_log_line(logs_dir, msg::single_instance_unavailable(taken.error().message));
      reported = true;
    }
    // Only an elevated restart waits: the instance it replaces is ending.
    if (!resume || std::chrono::steady_clock::now() >= deadline) {
      if (taken && options.show_running_instance) {
        if (Status shown = options.show_running_instance(); !shown) {
          log::append_log_line(logs_dir, msg::running_instance_not_shown(shown.error().message));
        }
      }
      log::append_log_line(logs_dir, msg::kAnotherInstance);
      return nullptr;
    }
    std::this_thread::sleep_for(options.lock_retry_interval);
  }
}

}  // namespace

void copy_sing_box_into_core_dir(const fs::path& found, const fs::path& core_dir) {
  const fs::path target = core_dir / runtime::sing_box_program().file_name;
  std::error_code ec;
  if (!fs::is_regular_file(found, ec)) return;
  // A link or anything else at the target counts as present, and so does a
  // target that cannot be looked at.
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) return;
  fs::copy_file(found, target, fs::copy_options::skip_existing, ec);
}

fs::path safe_ui_qa_root() {
  std::error_code ec;
#ifdef _WIN32
  // %TEMP% is in the user's own profile.
  fs::path temp = fs::temp_directory_path(ec);
  return ec ? fs::path(".") : temp;
#else
  // The shared /tmp lets anyone make the folder first (and own it, or make
  // it a link): the session's own runtime folder, else the data root.
  if (auto runtime = absolute_env_folder("XDG_RUNTIME_DIR")) return *runtime;
  if (auto root = user_data_root()) return *root;
  fs::path current = fs::current_path(ec);
  return ec ? fs::path(".") : current;
#endif
}

fs::path app_data_dir(bool safe_ui_qa) {
  std::error_code ec;
  if (safe_ui_qa) return safe_ui_qa_root() / kSafeUiQaDataDirName;
  std::optional<fs::path> root = user_data_root();
  if (!root) {
    fs::path current = fs::current_path(ec);
    root = ec ? fs::path(".") : current;
  }
  return *root / kDataDirName;
}

StartupOptions StartupOptions::for_process(int argc, char** argv) {
  StartupOptions options;
  for (int i = 1; i < argc; ++i) options.arguments.emplace_back(argv[i]);
  options.elevated = platform::is_elevated();
  options.safe_ui_qa = platform::is_safe_ui_qa();
  options.host.data_dir = app_data_dir(options.safe_ui_qa);
  options.host.elevated_files_dir = platform::elevated_core_files_root();
  options.host.login_paths = {shell::running_program_path};
  return options;
}

StartupResult run_startup(StartupOptions options, state::SnapshotSink& events) {
  const state::AppPaths paths = options.host.paths();
  if (Status made = AppHost::create_data_folders(paths); !made) {
    return failed_start(paths.logs_dir, made.error().message);
  }
  install_crash_handler(paths.logs_dir);

  const bool asked = std::ranges::find(options.arguments, msg::kConnectAfterElevation) != options.arguments.end();
  const bool resume = asked && options.elevated;

  std::unique_ptr<platform::SingleInstanceLock> lock = take_single_instance(options, paths.logs_dir, resume);
  if (!lock) return {nullptr, 0};
  log::append_log_line(paths.logs_dir, msg::starting(options.elevated, resume));

  options.setup->remove_stale_configs(paths.config_dir);

  options.host.resume_connection = resume;
  std::unique_ptr<AppHost> host;
  std::string load_error;
  auto load = [&] {
    Result<std::unique_ptr<AppHost>> made = AppHost::start(std::move(options.host), events);
    if (made) {
      host = std::move(*made);
    } else {
      load_error = made.error().message;
    }
  };
  if (options.while_loading) {
    // The state loads while the caller's toolkit starts and its page loads;
    // the page's requests are answered once both are there.
    std::thread loader([&] {
      load();
      // The first snapshot's own work (the sing-box it shows is looked up
      // and checked, the server list's compact text is made) is done here
      // too while the toolkit still starts: the page's first command then
      // only puts it together.
      if (host) (void)state::snapshot_json(state::build_snapshot(host->handle(), host->state()));
      if (options.load_ended) options.load_ended();
    });
    options.while_loading();
    loader.join();
  } else {
    load();
  }
  if (!host) return failed_start(paths.logs_dir, load_error);

  auto program = std::make_unique<StartedProgram>();
  program->instance_lock = std::move(lock);
  program->host = std::move(host);
  program->resume_connection = resume;
  program->setup = std::move(options.setup);
  return {std::move(program), 0};
}

namespace {

// The setup's work beyond the quick decisions: it hashes the cores it looks
// for, ends left-over processes and copies sing-box, so it can take a while.
void run_setup_work(AppHost& host, bool resume_connection, bool safe_ui_qa, const SetupTasks& tasks) {
  state::TovraAppState& state = host.state();
  const fs::path& logs = state.paths.logs_dir;
  // Safe UI QA mode cleans nothing up and starts no background work.
  if (!safe_ui_qa) tasks.steps->end_left_overs(host);
  copy_sing_box_into_core_dir(host.handle().runtime.locate_sing_box(host.handle(), state), state.paths.core_dir);
  if (safe_ui_qa) return;

  host.handle().runtime.refresh_fastest_cache_key(host.handle(), state);

  const bool launch_at_login = state.data.with([](const state::AppStateData& d) { return d.settings.launch_at_login; });
  if (Status applied = host.handle().launch_at_login.apply_launch_at_login(launch_at_login); !applied) {
    log::append_log_line(logs, msg::login_setting_not_applied(applied.error().message));
  }

  // An elevated restart carries on with the connection it was made for.
  if (resume_connection) {
    host.handle().pool.submit([&host] { runtime::startup_auto_connect_task(host.handle(), host.state()); });
  }
  host.handle().pool.submit([&host] {
    subscriptions::startup_subscription_refresh(host.handle(), host.state(), host.handle().services->download);
  });
}

// Opens the gate when the work ends, also when it throws.
struct OpenAtEnd {
  sync::Gate& gate;
  ~OpenAtEnd() { gate.open(); }
};

}  // namespace

SetupOutcome run_setup_tasks(AppHost& host, bool resume_connection, bool safe_ui_qa, const SetupTasks& tasks) {
  state::TovraAppState& state = host.state();
  const fs::path& logs = state.paths.logs_dir;
  log::append_log_line(logs, std::string(msg::kSetupStarted) + (safe_ui_qa ? std::string(msg::kSafeUiQaSuffix) : ""));
  const bool start_minimized = state.data.with([](const state::AppStateData& d) { return d.settings.start_minimized; });
  // After an elevated restart the window shows, whatever the settings say.
  const SetupOutcome outcome{!safe_ui_qa && start_minimized && !resume_connection};
  if (!tasks.in_background) {
    run_setup_work(host, resume_connection, safe_ui_qa, tasks);
    return outcome;
  }
  // The loop goes on to serve the page meanwhile; every command and
  // operation waits at the gate until the work is done.
  state.startup_work.close();
  host.handle().pool.submit([&host, resume_connection, safe_ui_qa, tasks] {
    OpenAtEnd open{host.state().startup_work};
    run_setup_work(host, resume_connection, safe_ui_qa, tasks);
  });
  return outcome;
}

}  // namespace tovra::app
