#include "desktop/app/exit_sequence.h"

#include <cstdlib>
#include <utility>

#include "common/sync/fifo_mutex.h"
#include "desktop/app/messages.h"
#include "desktop/log/app_log.h"
#include "desktop/runtime/connect_flow.h"
#include "desktop/shell/messages.h"
#include "desktop/state/store/operation_guard.h"
#include "platform/elevated_start.h"
#include "platform/platform.h"
#include "platform/process_mode.h"

namespace tovra::app {

msg::BuildPlace this_build_place() { return {TOVRA_BUILD_DIR, TOVRA_INSTALL_PREFIX}; }

ExitHooks ExitHooks::system() {
  return {platform::start_elevated, platform::current_executable_path, platform::is_safe_ui_qa,
          [](int code) { std::_Exit(code); }};
}

void ExitSequence::set_event_loop(EventLoopExit loop) {
  std::lock_guard lk(m_);
  loop_ = std::move(loop);
}

void ExitSequence::stop() {
  // Sleepers wake only now that the shutdown is certain.
  state_.shutdown.request_stop();
  runtime::stop_runtime(app_, state_, hooks_.safe_ui_qa());
}

void ExitSequence::finish(int code) {
  EventLoopExit loop;
  {
    std::lock_guard lk(m_);
    // The loop is ending already; the process goes with it.
    if (loop_exiting_) return;
    loop = loop_;
  }
  if (loop.request_exit && loop.request_exit(code)) return;
  if (loop.cleanup_before_exit) loop.cleanup_before_exit();
  hooks_.end_process(code);
}

void ExitSequence::request_quit() {
  std::lock_guard lk(m_);
  bool expected = false;
  if (state_.shutdown_started.compare_exchange_strong(expected, true)) {
    app_.pool.submit([this] {
      sync::FifoGuard operation(state_.operation_lock);
      stop();
      finish(0);
    });
    return;
  }
  if (prompt_open_) quit_after_prompt_ = true;
}

void ExitSequence::on_loop_exit() {
  bool owner = false;
  {
    std::lock_guard lk(m_);
    loop_exiting_ = true;
    bool expected = false;
    owner = state_.shutdown_started.compare_exchange_strong(expected, true);
    // A quit or a started restart owns the shutdown already.
    if (!owner && !prompt_open_) return;
    // A restart's prompt is open: a declined prompt now stops the runtime
    // before it lets the lock go.
    if (!owner) quit_after_prompt_ = true;
  }
  sync::FifoGuard operation(state_.operation_lock);
  if (owner) stop();
}

Status ExitSequence::relaunch_admin() {
  if (hooks_.safe_ui_qa()) return fail(std::string(msg::kSafeUiQaRefused));
  const std::optional<std::filesystem::path> program = hooks_.program_path();
  if (!program) return fail(std::string(shell::msg::kProgramPathUnavailable));
  {
    std::lock_guard lk(m_);
    bool expected = false;
    if (!state_.shutdown_started.compare_exchange_strong(expected, true)) {
      return fail(std::string(state::kShutdownInProgress));
    }
    prompt_open_ = true;
  }
  sync::FifoGuard operation(state_.operation_lock);
  // Blocks while the prompt is shown.
  const Status started = hooks_.start_elevated(*program, {std::string(msg::kConnectAfterElevation)});
  bool quit_after = false;
  {
    std::lock_guard lk(m_);
    prompt_open_ = false;
    quit_after = quit_after_prompt_;
    if (!started && !quit_after) state_.shutdown_started.store(false);
  }
  const std::filesystem::path& logs = state_.paths.logs_dir;
  if (started) {
    log::append_log_line(logs, msg::kElevatedCopyStarted);
    stop();
    hooks_.end_process(0);
    return ok();
  }
  log::append_log_line(logs, msg::elevated_start_failed(started.error().message));
  if (quit_after) {
    log::append_log_line(logs, msg::kQuitAfterPrompt);
    stop();
    operation.unlock();
    finish(0);
  }
  return fail(msg::elevation_refused(platform::current_executable_path().value_or(std::filesystem::path()),
                                     this_build_place()));
}

}  // namespace tovra::app
