// The ways out of the program: quit, the event loop's own end, and the
// elevated restart, against a recording runtime and recorded OS hooks.

#include "desktop/app/exit_sequence.h"
#include "desktop/app/messages.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/state/store/operation_guard.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"

namespace tovra::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The refusal names this program's own file in its advice.
const std::string kRefused = msg::elevation_refused(platform::current_executable_path().value_or(fs::path()), this_build_place());

// The OS side, recorded. An elevated start answers at once with `outcome`,
// or, with hold_prompt, only when answer() is called (the prompt is open
// until then).
class RecordedOs {
 public:
  ExitHooks hooks() {
    return {[this](const fs::path& path, const std::vector<std::string>& args) { return start(path, args); },
            [this] { return program; }, [this] { return safe_ui_qa; },
            [this](int code) { record("end_process " + std::to_string(code)); }};
  }
  EventLoopExit loop() {
    return {[this](int code) {
              record("request_exit " + std::to_string(code));
              return loop_delivers;
            },
            [this] { record("cleanup"); }};
  }

  // Waits (bounded) until a start is showing its prompt.
  bool wait_for_prompt() {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, 10s, [&] { return prompt_showing_; });
  }
  void answer(Status given) {
    std::lock_guard lk(m_);
    answer_ = std::move(given);
    cv_.notify_all();
  }
  std::vector<std::string> calls() {
    std::lock_guard lk(m_);
    return calls_;
  }

  std::optional<fs::path> program = fs::path("/opt/tovra/tovra_desktop");
  bool safe_ui_qa = false;
  bool loop_delivers = true;
  bool hold_prompt = false;
  Status outcome = fail("The operation was canceled by the user. (os error 1223)");

 private:
  void record(std::string call) {
    std::lock_guard lk(m_);
    calls_.push_back(std::move(call));
  }
  Status start(const fs::path& path, const std::vector<std::string>& args) {
    std::unique_lock lk(m_);
    std::string call = "start_elevated " + path.string();
    for (const std::string& a : args) call += " " + a;
    calls_.push_back(call);
    if (!hold_prompt) return outcome;
    prompt_showing_ = true;
    cv_.notify_all();
    cv_.wait_for(lk, 10s, [&] { return answer_.has_value(); });
    prompt_showing_ = false;
    Status given = answer_.value_or(fail("the test never answered"));
    answer_.reset();
    return given;
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  bool prompt_showing_ = false;
  std::optional<Status> answer_;
};

class ExitSequenceTest : public ::testing::Test {
 protected:
  ExitSequenceTest() {
    fs::create_directories(state.paths.logs_dir);
    exit.set_event_loop(os.loop());
  }

  // Connected in proxy mode: sing-box runs and the proxy is under a lease.
  void connect() {
    app.runtime.simulate_running(state, test::bare_server("a"), state::default_settings());
    state.data.with([](state::AppStateData& d) { d.proxy_lease = state::WindowsProxyState{0, "", ""}; });
  }
  std::vector<state::RuntimeParts> teardowns() {
    app.pool.wait_idle();
    return app.runtime.teardowns();
  }
  bool shutdown_flag() const { return state.shutdown_started.load(); }

  test::TempDir dir;
  state::TovraAppState state{state::AppPaths::under(dir / "data")};
  test::FakeApp app;
  RecordedOs os;
  ExitSequence exit{app.handle, state, os.hooks()};
};

TEST_F(ExitSequenceTest, QuitStopsTheRuntimeOnceAndEndsTheLoop) {
  connect();
  exit.request_quit();
  exit.request_quit();
  const auto stopped = teardowns();
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_TRUE(stopped[0].core_process.has_value());
  EXPECT_TRUE(stopped[0].proxy_lease.has_value()) << "the proxy goes back from the lease";
  EXPECT_TRUE(stopped[0].cleanup_stale_cores);
  EXPECT_EQ(os.calls(), std::vector<std::string>{"request_exit 0"});
  state.data.with([](const state::AppStateData& d) {
    EXPECT_FALSE(d.wants_connection);
    EXPECT_FALSE(d.runtime_up());
    EXPECT_FALSE(d.proxy_lease.has_value());
  });

  // The loop's exit event then finds the shutdown owned, and commands are
  // refused from now on.
  exit.on_loop_exit();
  EXPECT_EQ(teardowns().size(), 1u);
  const auto refused = state::begin_operation(state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "application shutdown is already in progress");
}

TEST_F(ExitSequenceTest, AnUndeliverableLoopExitCleansUpAndEndsTheProcess) {
  os.loop_delivers = false;
  exit.request_quit();
  app.pool.wait_idle();
  EXPECT_EQ(os.calls(), (std::vector<std::string>{"request_exit 0", "cleanup", "end_process 0"}));
}

TEST_F(ExitSequenceTest, QuitWaitsForARunningConnectAndStopsWhatItStarted) {
  {
    sync::FifoGuard connecting(state.operation_lock);
    exit.request_quit();
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(app.runtime.teardowns().empty()) << "the quit must wait for the operation lock";
    connect();  // the attempt in progress succeeds
  }
  const auto stopped = teardowns();
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_TRUE(stopped[0].core_process.has_value());
}

TEST_F(ExitSequenceTest, TheLoopEndingByItselfStopsTheRuntimeOnce) {
  connect();
  exit.on_loop_exit();
  exit.on_loop_exit();
  exit.request_quit();
  ASSERT_EQ(teardowns().size(), 1u);
  EXPECT_TRUE(os.calls().empty()) << "the loop is ending already: nothing to ask of it";
}

TEST_F(ExitSequenceTest, RestartRefusalsChangeNothing) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases{
      {"safe UI QA mode", [&] { os.safe_ui_qa = true; }, "Connection controls are disabled in safe UI QA mode"},
      {"no program path", [&] { os.program.reset(); }, "the path of the running program is unavailable"},
      {"after quit", [&] { state.shutdown_started = true; }, "application shutdown is already in progress"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connect();
    c.arrange();
    const bool flag_before = shutdown_flag();
    const Status restarted = exit.relaunch_admin();
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error().message, c.error);
    EXPECT_TRUE(os.calls().empty());
    EXPECT_TRUE(teardowns().empty());
    EXPECT_EQ(shutdown_flag(), flag_before);
    os.safe_ui_qa = false;
    os.program = "/opt/tovra/tovra_desktop";
    state.shutdown_started = false;
  }
}

TEST_F(ExitSequenceTest, DeclinedPromptKeepsTheConnectionAndASecondTryWorks) {
  connect();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const Status restarted = exit.relaunch_admin();
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error().message, kRefused);
    EXPECT_FALSE(shutdown_flag());
    EXPECT_TRUE(teardowns().empty());
    EXPECT_TRUE(state.data.with([](const state::AppStateData& d) { return d.runtime_up(); }));
    // The operation lock is free again.
    EXPECT_TRUE(state::begin_operation(state));
  }
  EXPECT_EQ(os.calls(), (std::vector<std::string>{"start_elevated /opt/tovra/tovra_desktop --connect-after-elevation",
                                                  "start_elevated /opt/tovra/tovra_desktop --connect-after-elevation"}));
  const std::string log = test::read_all(state.paths.logs_dir / "tovra.log");
  EXPECT_NE(log.find("elevated restart did not start: The operation was canceled by the user. (os error 1223)"),
            std::string::npos)
      << log;
}

TEST_F(ExitSequenceTest, StartedCopyStopsTheRuntimeAndEndsThisProcess) {
  connect();
  os.outcome = ok();
  EXPECT_TRUE(exit.relaunch_admin());
  const auto stopped = teardowns();
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_TRUE(stopped[0].proxy_lease.has_value());
  EXPECT_EQ(os.calls(), (std::vector<std::string>{"start_elevated /opt/tovra/tovra_desktop --connect-after-elevation",
                                                  "end_process 0"}));
  EXPECT_TRUE(shutdown_flag());
}

// A Quit while the prompt is open waits for its answer: a declined prompt
// then quits (the runtime stops, the proxy comes back); an accepted one ends
// the process as a restart does. Either way the runtime stops exactly once.
TEST_F(ExitSequenceTest, QuitDuringThePromptWaitsForItsOutcome) {
  for (const bool accepted : {false, true}) {
    SCOPED_TRACE(accepted ? "accepted" : "declined");
    test::TempDir round_dir;
    state::TovraAppState round_state{state::AppPaths::under(round_dir / "data")};
    test::FakeApp round_app;
    RecordedOs round_os;
    round_os.hold_prompt = true;
    ExitSequence round_exit{round_app.handle, round_state, round_os.hooks()};
    round_exit.set_event_loop(round_os.loop());
    round_app.runtime.simulate_running(round_state, test::bare_server("a"), state::default_settings());

    std::future<Status> restart = std::async(std::launch::async, [&] { return round_exit.relaunch_admin(); });
    ASSERT_TRUE(round_os.wait_for_prompt());
    round_exit.request_quit();
    round_app.pool.wait_idle();
    EXPECT_TRUE(round_app.runtime.teardowns().empty()) << "nothing stops before the prompt is answered";

    round_os.answer(accepted ? ok() : fail("The operation was canceled by the user. (os error 1223)"));
    const Status restarted = restart.get();
    round_app.pool.wait_idle();
    EXPECT_EQ(round_app.runtime.teardowns().size(), 1u);
    EXPECT_TRUE(round_state.shutdown_started.load()) << "the quit is not undone by the refused restart";
    const std::vector<std::string> calls = round_os.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), accepted ? "end_process 0" : "request_exit 0");
    EXPECT_EQ(restarted.has_value(), accepted);
  }
}

TEST_F(ExitSequenceTest, LoopEndingDuringThePromptWaitsAndTheDeclineStops) {
  os.hold_prompt = true;
  connect();
  std::future<Status> restart = std::async(std::launch::async, [&] { return exit.relaunch_admin(); });
  ASSERT_TRUE(os.wait_for_prompt());
  std::future<void> loop_end = std::async(std::launch::async, [&] { exit.on_loop_exit(); });
  EXPECT_EQ(loop_end.wait_for(100ms), std::future_status::timeout) << "the loop's end waits for the prompt";
  os.answer(fail("declined"));
  EXPECT_FALSE(restart.get());
  loop_end.get();
  EXPECT_EQ(teardowns().size(), 1u);
  EXPECT_EQ(os.calls().back(), "start_elevated /opt/tovra/tovra_desktop --connect-after-elevation")
      << "the loop is ending: no exit request, no forced end";
}

}  // namespace
}  // namespace tovra::app
