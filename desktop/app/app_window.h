#pragma once
// The window's part of the program: the setup step that runs when the
// shell's loop starts, the tray menu and its two tasks, the close request,
// and the bridge between the page and the dispatcher. Built on the
// application host; the shell calls these on its event-loop thread.

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "desktop/app/app_host.h"
#include "desktop/app/startup_sequence.h"
#include "desktop/shell/bridge_envelope.h"
#include "desktop/state/ports/snapshot_sink.h"
#include "platform/window/web_shell.h"

namespace tovra::app {

// Pushed snapshots go to the page once the shell exists, as page event
// lines (whole, or an update of the line before); before that (and after
// the loop ended) they are dropped, the page asks for one when it loads.
class ShellSnapshotSink final : public state::SnapshotSink {
 public:
  void attach(platform::window::WebShell* shell) { shell_.store(shell); }
  void emit_snapshot(const state::AppSnapshot& snapshot) override;
  // Each request of the page, before dispatch: after one for the whole
  // snapshot (it loaded, or could not apply an update) the next line is whole.
  void saw_request(std::string_view command) { lines_.saw_request(command); }

 private:
  std::atomic<platform::window::WebShell*> shell_{nullptr};
  shell::PageEventSink lines_{[this](std::string line) {
    if (platform::window::WebShell* shell = shell_.load()) shell->post_line(std::move(line));
  }};
};

struct WindowOptions {
  // The start resumes a connection (the relaunch with administrator rights).
  bool resume = false;
  // Where the setup step looks for bundled rule sets besides core_dir: the
  // shell's resource folder and the running program's folder.
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> executable_dir;
  // Opens folders and addresses with the system's default handler.
  platform::window::ExternalOpener open_external;
  // Every quit request (the tray's Quit, a close that is not turned into
  // hiding); the exit sequence decides once, and a request during an
  // elevation prompt waits for its outcome.
  std::function<void(platform::window::WebShell&)> quit;
  // The program's own setup work, run after the tray; its steps also make
  // the tray's "connect".
  SetupTasks setup;
  // Where the page's events go; told when the page asks for a whole snapshot.
  ShellSnapshotSink* page_events = nullptr;
};

class AppWindow {
 public:
  AppWindow(AppHost& host, WindowOptions options) : host_(host), options_(std::move(options)) {}

  platform::window::ShellHandlers handlers();

  void app_setup(platform::window::WebShell& shell);
  void on_tray_menu_event(platform::window::WebShell& shell, std::string_view item_id);
  void on_tray_icon_event(platform::window::WebShell& shell, platform::window::TrayIconEvent event);
  void on_window_event(platform::window::WebShell& shell, platform::window::WindowEvent event);

  // The folder of bundled rule sets the setup step found (set once).
  const std::optional<std::filesystem::path>& local_rule_set_dir() const { return local_rule_set_dir_; }

 private:
  void connect_from_tray();
  void disconnect_from_tray();
  void hide_or_iconify(platform::window::WebShell& shell);
  std::string tray_language() const;
  // After a reply (a settings save may have changed the language), on the
  // loop: the tray follows the interface's language.
  void follow_language();

  AppHost& host_;
  const WindowOptions options_;
  std::optional<std::filesystem::path> local_rule_set_dir_;
  // The shell whose tray was built, and the language of its labels
  // (event-loop thread only).
  std::atomic<platform::window::WebShell*> tray_shell_{nullptr};
  std::string tray_labels_;
};

// The page colour of the theme settings.json asks for ("#rrggbb"), for the
// window's first frame, before the page has painted or even loaded (the
// state loads meanwhile); empty for the system's own theme, whose light or
// dark the toolkit knows. The colours are the style sheet's page colours.
std::string first_frame_colour(const std::filesystem::path& settings_file);

// The interface's language by the same rule as the page's: the setting when
// a table exists for it, else the system locale's, else English.
std::string interface_language(std::string_view setting, std::string_view system_locale);

// The tray's items in menu order, labelled in `language`.
platform::window::TraySpec tray_spec(std::string_view language);
// The buttons of the page's dialogs in `language` (English for one it lacks).
platform::window::DialogLabels dialog_labels(std::string_view language);

}  // namespace tovra::app
