// The shell's events that come before the window's handlers exist (the page
// speaks, the user closes the window, the system asks the program to end,
// all while the state still loads) are kept and handed on in order, after
// the handlers' setup; a page line keeps its reply channel.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/window/held_events.h"
#include "platform/window/web_shell.h"

namespace tovra::platform::window {
namespace {

// A shell whose exit reports ExitRequested through its handlers at once, as
// a shell does when asked on its own loop thread.
class ReportingShell final : public WebShell {
 public:
  explicit ReportingShell(ShellHandlers h) : handlers(std::move(h)) {}
  int run() override { return 0; }
  void run_until(const std::function<bool()>&) override {}
  void post_line(std::string line) override { posted.push_back(std::move(line)); }
  void run_on_loop(std::function<void()> task) override { task(); }
  void exit(int code) override {
    exits.push_back(code);
    if (handlers.on_run_event) handlers.on_run_event(*this, RunEvent::ExitRequested);
  }
  void show() override {}
  void hide() override {}
  void focus() override {}
  void set_title(const std::string&) override {}
  Status build_tray(const TraySpec&) override { return {}; }
  void relabel_tray(const std::vector<TrayItem>&) override {}

  ShellHandlers handlers;
  std::vector<std::string> posted;
  std::vector<int> exits;
};

// The window's handlers, writing what reaches them into `seen`.
ShellHandlers recording(std::vector<std::string>& seen) {
  ShellHandlers h;
  h.setup = [&seen](WebShell&) { seen.push_back("setup"); };
  h.on_message = [&seen](std::string line, LineOut reply) {
    seen.push_back("line " + line);
    reply("reply to " + line);
  };
  h.on_window_event = [&seen](WebShell&, WindowEvent event) {
    seen.push_back(event == WindowEvent::CloseRequested ? "close" : "focus");
  };
  h.on_tray_menu = [&seen](WebShell&, std::string_view id) { seen.push_back("tray " + std::string(id)); };
  h.on_run_event = [&seen](WebShell&, RunEvent event) {
    seen.push_back(event == RunEvent::ExitRequested ? "exit requested" : "run event");
  };
  h.on_end_requested = [&seen](WebShell& shell) {
    seen.push_back("end");
    shell.exit(0);
  };
  h.on_page_lost = [&seen](WebShell&, std::string_view why) { seen.push_back("page lost: " + std::string(why)); };
  h.on_display_lost = [&seen] { seen.push_back("display lost"); };
  return h;
}

TEST(HeldShellEvents, EventsBeforeTheHandlersReachThemInOrderAfterTheirSetup) {
  HeldShellEvents held;
  ReportingShell shell(held.handlers());
  ShellHandlers& early = shell.handlers;
  LineOut to_page = [&shell](std::string line) { shell.post_line(std::move(line)); };

  // While the state loads.
  early.on_message("get_snapshot", to_page);
  early.on_window_event(shell, WindowEvent::CloseRequested);
  early.on_end_requested(shell);
  early.on_message("ping", to_page);
  early.on_page_lost(shell, "crashed");
  early.on_display_lost();  // cannot wait: let go
  std::vector<std::string> seen;
  held.hand_on_to(recording(seen));
  EXPECT_TRUE(seen.empty()) << "handed on before the setup: " << seen.front();
  EXPECT_TRUE(shell.posted.empty());

  early.setup(shell);
  // The end handler's exit reports ExitRequested while the kept events are
  // handed on: it comes after the ones that came before it.
  EXPECT_EQ(seen, (std::vector<std::string>{"setup", "line get_snapshot", "close", "end", "line ping",
                                            "page lost: crashed", "exit requested"}));
  EXPECT_EQ(shell.posted, (std::vector<std::string>{"reply to get_snapshot", "reply to ping"}));
  EXPECT_EQ(shell.exits, (std::vector<int>{0}));

  // From now on each event goes straight through.
  seen.clear();
  early.on_tray_menu(shell, "quit");
  early.on_message("later", to_page);
  early.on_display_lost();
  EXPECT_EQ(seen, (std::vector<std::string>{"tray quit", "line later", "display lost"}));
  EXPECT_EQ(shell.posted.back(), "reply to later");
}

TEST(HeldShellEvents, KeptEndAndLostPageEndTheLoopWithoutHandlersForThem) {
  struct Case {
    const char* name;
    std::function<void(ShellHandlers&, WebShell&)> raise;
    int exit_code;
  };
  const Case cases[] = {
      {"end requested", [](ShellHandlers& h, WebShell& s) { h.on_end_requested(s); }, 0},
      {"page lost", [](ShellHandlers& h, WebShell& s) { h.on_page_lost(s, "crashed"); }, 1},
  };
  for (const Case& c : cases) {
    HeldShellEvents held;
    ReportingShell shell(held.handlers());
    c.raise(shell.handlers, shell);
    held.hand_on_to({});
    shell.handlers.setup(shell);
    EXPECT_EQ(shell.exits, (std::vector<int>{c.exit_code})) << c.name;
  }
}

}  // namespace
}  // namespace tovra::platform::window
