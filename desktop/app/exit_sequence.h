#pragma once
// Every way out of the program: the quit that the tray's "Quit" or a closed
// window starts, the event loop's own end, and the elevated restart. Each
// stops the connection runtime first (which puts the system proxy back from
// its lease), and exactly one of them does: the caller that raises the
// state's shutdown flag.
//
// A Quit chosen while the elevation prompt of a restart is open is not lost:
// the restart's outcome is awaited, and a declined prompt then quits instead
// of running on.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "desktop/app/messages.h"
#include "desktop/shell/elevated_relaunch.h"
#include "desktop/state/ports/app_handle.h"
#include "desktop/state/store/app_state.h"

namespace tovra::app {

// Where this build was made and where it installs to, which the refused TUN
// start names for a program run from the build folder (empty on Windows).
msg::BuildPlace this_build_place();

// What the sequence drives outside the state. Defaults are the real ones.
struct ExitHooks {
  // Starts the program elevated (platform::start_elevated).
  std::function<Status(const std::filesystem::path& program, const std::vector<std::string>& arguments)>
      start_elevated;
  // The running program's path (platform::current_executable_path).
  std::function<std::optional<std::filesystem::path>()> program_path;
  // Safe UI QA mode (platform::is_safe_ui_qa).
  std::function<bool()> safe_ui_qa;
  // Ends the process at once (std::_Exit); tests record instead.
  std::function<void(int code)> end_process;

  static ExitHooks system();
};

// The window's event loop as the quit sees it; wired before the loop runs.
struct EventLoopExit {
  // Asks the loop to end with `code`; false when it cannot be delivered.
  std::function<bool(int code)> request_exit;
  // The shell's own clean-up before the process ends without its loop.
  std::function<void()> cleanup_before_exit;
};

class ExitSequence final : public shell::ElevatedRelaunch {
 public:
  ExitSequence(state::AppHandle& app, state::TovraAppState& state, ExitHooks hooks = ExitHooks::system())
      : app_(app), state_(state), hooks_(std::move(hooks)) {}

  void set_event_loop(EventLoopExit loop);

  // The tray's "Quit" and a window close that is not turned into hiding
  // (event-loop thread; never blocks). The first call starts the quit task
  // on the pool: operation lock, runtime stop, loop exit with code 0. Later
  // calls do nothing, except during an elevation prompt, where they make a
  // declined prompt quit.
  void request_quit();

  // The event loop's exit event (event-loop thread; blocks until the
  // operation lock is free). Stops the runtime unless a quit or a restart
  // already owns the shutdown.
  void on_loop_exit();

  // The relaunch_admin command body (a pool worker). A started copy stops
  // the runtime and ends the process with code 0; a refused or failed start
  // puts everything back and fails with the elevation text, unless a quit
  // came meanwhile.
  Status relaunch_admin() override;

 private:
  void stop();
  // Asks the loop to end, else cleans up and ends the process.
  void finish(int code);

  state::AppHandle& app_;
  state::TovraAppState& state_;
  const ExitHooks hooks_;

  // Guards the fields below and every change of the shutdown flag here, so a
  // quit never slips between a refused restart and its reset of the flag.
  // Never held across a wait.
  std::mutex m_;
  EventLoopExit loop_;
  bool prompt_open_ = false;
  bool quit_after_prompt_ = false;
  bool loop_exiting_ = false;
};

}  // namespace tovra::app
