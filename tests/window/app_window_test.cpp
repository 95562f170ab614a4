// The window's part of the program over the real application host, with a
// recording stand-in for the shell: the setup step, the close request, the
// tray's items and its tasks.

#include "desktop/app/app_window.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "desktop/state/records/settings.h"
#include "desktop/state/store/operation_guard.h"
#include "desktop/state/store/snapshot.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/protect_env.h"
#include "tests/support/recording_setup.h"
#include "tests/support/temp_dir.h"

namespace tovra::app {
namespace {

namespace fs = std::filesystem;
using platform::window::WebShell;
using platform::window::WindowEvent;

class RecordingShell final : public WebShell {
 public:
  int run() override { return 0; }
  void run_until(const std::function<bool()>&) override {}
  void post_line(std::string line) override { posted.push_back(std::move(line)); }
  void run_on_loop(std::function<void()> task) override { task(); }
  void exit(int code) override { exits.push_back(code); }
  void show() override { calls.push_back("show"); }
  void hide() override { calls.push_back("hide"); }
  void focus() override { calls.push_back("focus"); }
  void set_title(const std::string& title) override { calls.push_back("title:" + title); }
  Status build_tray(const platform::window::TraySpec& spec) override {
    tray = spec;
    calls.push_back("tray");
    return {};
  }
  bool tray_shown() const override { return tray_host; }
  void iconify() override { calls.push_back("iconify"); }
  void relabel_tray(const std::vector<platform::window::TrayItem>& items) override {
    std::lock_guard lock(relabel_mutex);
    relabels.push_back(items);
  }

  void label_dialogs(const platform::window::DialogLabels& labels) override {
    std::lock_guard lock(relabel_mutex);
    dialog_labels.push_back(labels.ok + "|" + labels.cancel);
  }

  std::mutex relabel_mutex;
  std::vector<std::vector<platform::window::TrayItem>> relabels;
  std::vector<std::string> dialog_labels;

  bool tray_host = true;

  std::vector<std::string> calls;
  std::vector<std::string> posted;
  std::vector<int> exits;
  std::optional<platform::window::TraySpec> tray;
};

// Safe UI QA mode for the test's life.
class ScopedSafeUiQa {
 public:
  explicit ScopedSafeUiQa(bool on) {
    if (on) ::setenv("TOVRA_SAFE_UI_QA", "1", 1);
  }
  ~ScopedSafeUiQa() { ::unsetenv("TOVRA_SAFE_UI_QA"); }
};

class AppWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TOVRA_SAFE_UI_QA");
    AppHostOptions options;
    options.data_dir = dir / "data";
    options.login_paths = {shell::running_program_path};
    Result<std::unique_ptr<AppHost>> started = AppHost::start(std::move(options), events);
    ASSERT_TRUE(started) << started.error().message;
    host = std::move(*started);
  }

  AppWindow make_window(bool resume = false, ShellSnapshotSink* page_events = nullptr) {
    WindowOptions options;
    options.resume = resume;
    options.page_events = page_events;
    // The program's own exit sequence; its loop exit is counted.
    host->exit_sequence().set_event_loop({[this](int code) {
                                            ++quits;
                                            return code == 0;
                                          },
                                          [] {}});
    options.quit = [this](WebShell&) { host->exit_sequence().request_quit(); };
    setup->connect_result = fail("no server answered at https://user:secret@example.org/path");
    options.setup = {setup};
    return AppWindow(*host, std::move(options));
  }

  void set_settings(bool minimize_to_tray, bool start_minimized) {
    host->state().data.with([&](state::AppStateData& d) {
      d.settings.minimize_to_tray = minimize_to_tray;
      d.settings.start_minimized = start_minimized;
    });
  }

  std::string app_log() {
    std::string all;
    for (const auto& e : fs::directory_iterator(host->state().paths.logs_dir)) {
      std::ifstream in(e.path());
      all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }

  std::optional<std::string> last_error() {
    return host->state().data.with([](const state::AppStateData& d) { return d.last_error; });
  }

  test::TempDir dir;
  test::ScopedConfigHome home{dir / "config-home"};
  test::RecordingSnapshotSink events;
  std::unique_ptr<AppHost> host;
  int quits = 0;
  std::shared_ptr<test::RecordingSetup> setup = std::make_shared<test::RecordingSetup>();
};

TEST_F(AppWindowTest, SetupBuildsTheTrayOrInSafeUiQaModeMarksTheTitle) {
  {
    RecordingShell shell;
    AppWindow window = make_window();
    window.app_setup(shell);
    host->wait_idle();
    ASSERT_TRUE(shell.tray);
    EXPECT_EQ(shell.tray->id, "tovra-tray");
    EXPECT_EQ(shell.tray->tooltip, "Tovra Desktop");
    std::vector<std::string> items;
    for (const auto& item : shell.tray->items) items.push_back(item.id + "=" + item.label);
    EXPECT_EQ(items, (std::vector<std::string>{"show=Open Tovra", "connect=Connect / reconnect",
                                                "disconnect=Disconnect", "logs=Open logs", "quit=Quit"}));
    EXPECT_EQ(shell.calls, std::vector<std::string>{"tray"});
    EXPECT_NE(app_log().find("Rule sets: none bundled, falling back to remote downloads"), std::string::npos);
    EXPECT_NE(app_log().find("application setup started\n"), std::string::npos);
  }
  {
    ScopedSafeUiQa qa(true);
    fs::create_directories(host->state().paths.core_dir / "rulesets");
    RecordingShell shell;
    AppWindow window = make_window();
    window.app_setup(shell);
    host->wait_idle();
    EXPECT_FALSE(shell.tray);
    EXPECT_EQ(shell.calls, std::vector<std::string>{"title:Tovra Desktop 0.4.15 - SAFE UI QA"});
    EXPECT_EQ(window.local_rule_set_dir(), host->state().paths.core_dir / "rulesets");
    EXPECT_NE(app_log().find("Rule sets: " + (host->state().paths.core_dir / "rulesets").string()), std::string::npos);
    EXPECT_NE(app_log().find("application setup started (safe UI QA)"), std::string::npos);
  }
}

TEST_F(AppWindowTest, StartMinimisedHidesTheWindowUnlessTheStartResumesAConnection) {
  set_settings(true, true);
  for (const bool resume : {false, true}) {
    SCOPED_TRACE(resume);
    RecordingShell shell;
    AppWindow window = make_window(resume);
    window.app_setup(shell);
    host->wait_idle();
    const bool hidden = std::find(shell.calls.begin(), shell.calls.end(), "hide") != shell.calls.end();
    EXPECT_EQ(hidden, !resume);
  }
}

TEST_F(AppWindowTest, ACloseRequestHidesToTheTrayOrQuitsOnce) {
  // Without a tray host a hidden window could not be brought back: it is
  // minimised instead.
  struct Case {
    bool minimize_to_tray;
    bool qa;
    bool tray_host;
    bool hides;
  } cases[] = {{true, false, true, true}, {true, false, false, true}, {false, false, true, false},
               {true, true, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "minimize_to_tray " << c.minimize_to_tray << " qa " << c.qa << " tray host "
                                    << c.tray_host);
    SetUp();
    quits = 0;
    ScopedSafeUiQa qa(c.qa);
    set_settings(c.minimize_to_tray, false);
    RecordingShell shell;
    shell.tray_host = c.tray_host;
    AppWindow window = make_window();
    window.on_window_event(shell, WindowEvent::Focused);
    window.on_window_event(shell, WindowEvent::CloseRequested);
    host->wait_idle();
    const std::string away = c.tray_host ? "hide" : "iconify";
    EXPECT_EQ(shell.calls, c.hides ? std::vector<std::string>{away} : std::vector<std::string>{});
    EXPECT_EQ(quits, c.hides ? 0 : 1);
    EXPECT_EQ(host->state().shutdown_started.load(), !c.hides);
    // A second close and the tray's Quit start no second quit.
    window.on_window_event(shell, WindowEvent::CloseRequested);
    window.on_tray_menu_event(shell, "quit");
    host->wait_idle();
    EXPECT_EQ(quits, 1);
  }
}

// The system's request to end and a page lost for good both take the
// program's own exit sequence once; the lost page is in the crash log.
TEST_F(AppWindowTest, AnEndRequestOrALostPageQuitsThroughTheExitSequence) {
  for (const bool page_lost : {false, true}) {
    SCOPED_TRACE(page_lost ? "page lost" : "end requested");
    SetUp();
    quits = 0;
    RecordingShell shell;
    AppWindow window = make_window();
    const platform::window::ShellHandlers handlers = window.handlers();
    if (page_lost) {
      handlers.on_page_lost(shell, "the window's web view process ended 4 times");
    } else {
      handlers.on_end_requested(shell);
      handlers.on_end_requested(shell);
    }
    host->wait_idle();
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(host->state().shutdown_started.load());
    const fs::path crash_log = host->state().paths.logs_dir / "startup-crash.log";
    if (page_lost) {
      std::ifstream in(crash_log);
      const std::string text(std::istreambuf_iterator<char>(in), {});
      EXPECT_NE(text.find("the window's web view process ended 4 times"), std::string::npos) << text;
    } else {
      EXPECT_FALSE(fs::exists(crash_log));
      EXPECT_NE(app_log().find("asked by the system to end; quitting"), std::string::npos);
    }
  }
}

TEST_F(AppWindowTest, TrayTasksStoreTheRedactedErrorAndPushASnapshot) {
  RecordingShell shell;
  AppWindow window = make_window();
  window.on_tray_menu_event(shell, "show");
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"show", "focus"}));

  window.on_tray_menu_event(shell, "connect");
  host->wait_idle();
  EXPECT_EQ(setup->connects, 1);
  EXPECT_EQ(last_error(), "no server answered at https://example.org/[redacted]");
  EXPECT_EQ(events.snapshots().size(), 1u);

  // Once quitting began: connect is refused with the guard's text, and a
  // refused disconnect leaves last_error as it is; both push a snapshot.
  window.on_tray_menu_event(shell, "quit");
  window.on_tray_menu_event(shell, "disconnect");
  host->wait_idle();
  EXPECT_EQ(last_error(), "no server answered at https://example.org/[redacted]");
  window.on_tray_menu_event(shell, "connect");
  host->wait_idle();
  EXPECT_EQ(setup->connects, 1);
  EXPECT_EQ(last_error(), std::string(state::kShutdownInProgress));
  EXPECT_EQ(events.snapshots().size(), 3u);
  window.on_tray_menu_event(shell, "unknown");
  EXPECT_EQ(quits, 1);
}

// The page's events: whole, then updates of the line before, until the page
// asks for the whole snapshot (it loaded, or could not apply an update).
TEST_F(AppWindowTest, APageAskingForTheWholeSnapshotGetsAWholeEventNext) {
  RecordingShell shell;
  ShellSnapshotSink page;
  AppWindow window = make_window(false, &page);
  const auto push = [&] { page.emit_snapshot(state::build_snapshot(host->handle(), host->state())); };
  const auto last_event = [&] {
    const std::string& line = shell.posted.back();
    return line.substr(0, line.find(','));
  };
  push();
  EXPECT_TRUE(shell.posted.empty());  // no page yet
  page.attach(&shell);
  push();
  EXPECT_EQ(last_event(), R"({"event":"snapshot")");
  push();
  EXPECT_EQ(last_event(), R"({"event":"snapshot_update")");

  std::vector<std::string> replies;
  platform::window::ShellHandlers handlers = window.handlers();
  handlers.on_message(R"({"cmd":"get_connection_history","id":1})", [&](std::string line) { replies.push_back(line); });
  host->wait_idle();
  push();
  EXPECT_EQ(last_event(), R"({"event":"snapshot_update")");
  handlers.on_message(R"({"cmd":"get_snapshot","id":2})", [&](std::string line) { replies.push_back(line); });
  host->wait_idle();
  push();
  EXPECT_EQ(last_event(), R"({"event":"snapshot")");
  EXPECT_EQ(replies.size(), 2u);
  page.attach(nullptr);
}

// The tray and the buttons of the page's dialogs speak the interface's
// language, from the start and after the user picks another one.
TEST_F(AppWindowTest, TheTrayFollowsTheInterfaceLanguage) {
  EXPECT_EQ(interface_language("system", "uk-UA"), "uk");
  EXPECT_EQ(interface_language("", "de_DE.UTF-8"), "en");
  EXPECT_EQ(interface_language("FA", "ru-RU"), "fa");
  EXPECT_EQ(interface_language("de", "zh-CN"), "zh");

  host->state().data.with([](state::AppStateData& d) { d.settings.language = "ru"; });
  RecordingShell shell;
  AppWindow window = make_window();
  window.app_setup(shell);
  host->wait_idle();
  ASSERT_TRUE(shell.tray);
  const auto labels = [](const std::vector<platform::window::TrayItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.id + "=" + item.label);
    return out;
  };
  EXPECT_EQ(labels(shell.tray->items),
            (std::vector<std::string>{"show=Открыть Tovra", "connect=Подключить / переподключить",
                                      "disconnect=Отключить", "logs=Открыть журналы", "quit=Выход"}));
  {
    std::lock_guard lock(shell.relabel_mutex);
    EXPECT_EQ(shell.dialog_labels, (std::vector<std::string>{"OK|Отмена"}));
  }

  // The page saves another language; the reply brings the tray along.
  json::Value settings = state::settings_to_value(host->state().data.with([](const state::AppStateData& d) {
    state::TovraSettings s = d.settings;
    s.language = "zh";
    return s;
  }));
  json::Object args;
  args.set("settings", std::move(settings));
  json::Object request;
  request.set("cmd", "save_settings");
  request.set("args", json::Value(std::move(args)));
  request.set("id", std::uint64_t{1});
  std::vector<std::string> replies;
  window.handlers().on_message(json::to_compact(json::Value(std::move(request))),
                               [&](std::string line) { replies.push_back(line); });
  host->wait_idle();
  ASSERT_EQ(replies.size(), 1u);
  std::lock_guard lock(shell.relabel_mutex);
  ASSERT_EQ(shell.relabels.size(), 1u) << replies[0];
  EXPECT_EQ(labels(shell.relabels[0]).front(), "show=打开 Tovra");
  EXPECT_EQ(labels(shell.relabels[0]).back(), "quit=退出");
  EXPECT_EQ(shell.dialog_labels, (std::vector<std::string>{"OK|Отмена", "确定|取消"}));
}

}  // namespace
}  // namespace tovra::app
