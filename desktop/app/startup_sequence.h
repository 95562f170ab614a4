#pragma once
// The start of the desktop program up to its window, and the setup work the
// window's setup step runs once its loop has started.
//
// run_startup, in order: make the data folders; install the crash handler;
// read "--connect-after-elevation" (it resumes a connection only in an
// elevated process); take the single-instance lock (a second instance logs
// "another Tovra Desktop instance is running; exiting" and ends; an elevated
// restart first waits up to 30 s for the instance it replaces to end; a lock
// that cannot be taken at all counts as held, so two instances never share
// the system proxy); delete stale generated configurations; recover and load
// the durable state (AppHost).
//
// run_setup_tasks: the left-over clean-up, the sing-box copy into the
// core folder, the fastest-cache key, launch at login, and the start-up
// subscription refresh.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/app/app_host.h"
#include "desktop/app/standard_setup.h"
#include "platform/single_instance.h"

namespace tovra::app {

inline constexpr std::string_view kDataDirName = "TovraDesktopData";
inline constexpr std::string_view kSafeUiQaDataDirName = "TovraDesktopSafeUiQa";

// The data directory. Safe UI QA mode: TovraDesktopSafeUiQa in
// safe_ui_qa_root(). Otherwise TovraDesktopData in the user's application
// data folder: %APPDATA% on Windows; $XDG_DATA_HOME (when absolute), else
// $HOME/.local/share, on Linux; without one, the current folder, else ".".
std::filesystem::path app_data_dir(bool safe_ui_qa);
// A folder of this user's own for the safe UI QA data: the temporary folder
// on Windows (inside the user's profile); on Linux $XDG_RUNTIME_DIR when
// absolute, else the application data folder as above (never the shared
// /tmp, where another user could make the folder first).
std::filesystem::path safe_ui_qa_root();

struct StartupOptions {
  // The command line after the program's name.
  std::vector<std::string> arguments;
  // Whether the process runs elevated and in safe UI QA mode.
  bool elevated = false;
  bool safe_ui_qa = false;
  // The back end's options; its data_dir is the data directory and its
  // resume_connection is set here.
  AppHostOptions host;
  // The single-instance lock and the waits of an elevated restart for it.
  std::string lock_name = std::string(platform::kSingleInstanceLockName);
  std::chrono::milliseconds lock_retry_interval{100};
  std::chrono::milliseconds lock_retry_limit{30'000};
  // A start that finds another instance asks it to show its window (the
  // window program sets this; the harness has no window to show).
  std::function<Status()> show_running_instance;
  // Work of the caller's that runs on the calling thread while the state
  // loads on another (the window's toolkit and web view starting), once
  // this start is known to be the only instance; none when not given. It
  // may run the window's loop until the load has ended (see load_ended);
  // the start waits for the load after it either way.
  std::function<void()> while_loading;
  // Called on the loading thread once the load has ended, loaded or not:
  // wakes a loop that while_loading runs until then.
  std::function<void()> load_ended;
  // The program's own steps (standard_setup()), or a test's; required. Its
  // stale configurations are removed before the state loads, and the
  // started program keeps it for the setup work and the tray.
  std::shared_ptr<ProgramSetup> setup;

  // The real process: its arguments, elevation, mode and data directory.
  static StartupOptions for_process(int argc, char** argv);
};

// The running program's start-up: the lock held for the life of the
// process, the back end, and whether this start resumes a connection.
struct StartedProgram {
  std::unique_ptr<platform::SingleInstanceLock> instance_lock;
  std::unique_ptr<AppHost> host;
  bool resume_connection = false;
  // The steps the start was given.
  std::shared_ptr<ProgramSetup> setup;
};

struct StartupResult {
  // Null when the start ended early; then `exit_code` is the process's.
  std::unique_ptr<StartedProgram> program;
  // 0 for a second instance; non-zero for a failed start, whose reason is
  // in the crash log (and on standard error).
  int exit_code = 0;
};

StartupResult run_startup(StartupOptions options, state::SnapshotSink& events);

// Copies the sing-box program at `found` (where the runtime located it) into
// `core_dir` when it exists and the core folder has none yet; a program
// already there is never replaced. Failures are ignored: the next start
// tries again.
void copy_sing_box_into_core_dir(const std::filesystem::path& found, const std::filesystem::path& core_dir);

// What the setup work needs beyond the back end.
struct SetupTasks {
  // The program's steps (required): its left-overs are ended first.
  std::shared_ptr<ProgramSetup> steps;
  // The work runs on the back end's pool while the caller goes on (the
  // window's loop serves the page meanwhile); commands and operations wait
  // until it is done. Otherwise it runs before run_setup_tasks returns.
  bool in_background = false;
};

struct SetupOutcome {
  // The settings ask to start minimised and the start resumes nothing, so
  // the window starts hidden.
  bool start_hidden = false;
};

// Runs on the event-loop thread once the loop has started (the window's
// setup step calls it after the tray); never blocks on an operation (the
// subscription refresh runs on the pool). In safe UI QA mode only the
// sing-box copy runs.
SetupOutcome run_setup_tasks(AppHost& host, bool resume_connection, bool safe_ui_qa, const SetupTasks& tasks);

}  // namespace tovra::app
