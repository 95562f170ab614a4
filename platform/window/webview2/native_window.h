#pragma once
// The Win32 side of the shell without the web view: the main window (centred,
// with its minimum size and icon; a close only reported), the thread's
// message loop with a task queue other threads can post to, and the tray
// icon (Shell_NotifyIconW) with its menu.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/window/web_shell.h"

namespace tovra::platform::window::wv2 {

struct WindowCallbacks {
  std::function<void()> close_requested;
  std::function<void(bool focused)> focus_changed;
  // The client area's new size, and a move of the window.
  std::function<void(RECT client)> resized;
  std::function<void()> moved;
  std::function<void(std::string_view item_id)> tray_item;
  std::function<void(TrayIconEvent)> tray_icon;
  // The session ends; the process may be ended right after this returns.
  std::function<void()> session_ending;
};

class NativeWindow {
 public:
  // The window, hidden until show(); on the calling thread, whose message
  // loop serves it.
  static Result<std::unique_ptr<NativeWindow>> create(const WindowSpec& spec, const std::vector<std::uint8_t>& icon_rgba,
                                                      WindowCallbacks callbacks);
  ~NativeWindow();
  NativeWindow(const NativeWindow&) = delete;
  NativeWindow& operator=(const NativeWindow&) = delete;

  HWND handle() const { return hwnd_; }
  RECT client_rect() const;

  void show();
  void hide();
  void focus();
  void set_title(std::string_view title);
  // The title as the window shows it.
  std::wstring title() const;

  // The loop: runs until quit(code) and returns the code; the tasks still
  // queued then are dropped.
  int run_loop();
  // Runs the loop until `done()` holds (after each message) or the loop is
  // asked to quit; false in that case.
  bool pump_until(const std::function<bool()>& done);
  void quit(int code);
  bool loop_ended() const { return !open_->load(); }

  // Any thread: queues `task` for the loop thread; dropped once the loop
  // ended.
  void post_task(std::function<void()> task);

  // The tray icon with the window icon, `tray.tooltip` and a menu of
  // `tray.items`; at most once. The icon is shown now or, without a
  // notification area yet, once the taskbar is created.
  Status add_tray(const TraySpec& tray);
  // What the window shows where nothing is drawn yet (0xRRGGBB): the page's
  // colour before the web view paints, not the system's window colour.
  void set_background(std::uint32_t rgb);
  // The clipboard's text (empty when it holds none).
  std::string clipboard_text() const;
  // New labels for the tray's items, by id.
  void relabel_tray(const std::vector<TrayItem>& items);
  bool tray_icon_shown() const { return tray_shown_; }
  // Test hooks for what the notification area and the menu send.
  LRESULT deliver_for_test(UINT message, WPARAM wparam, LPARAM lparam) {
    return handle_message(message, wparam, lparam);
  }
  static UINT tray_message();
  static UINT first_menu_command();

 private:
  NativeWindow(WindowCallbacks callbacks) : callbacks_(std::move(callbacks)) {}
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle_message(UINT message, WPARAM wparam, LPARAM lparam);
  void run_tasks();
  bool add_tray_icon();
  void show_tray_menu();

  const WindowCallbacks callbacks_;
  HWND hwnd_ = nullptr;
  HICON icon_ = nullptr;
  HBRUSH background_ = nullptr;
  SIZE min_client_{0, 0};
  const std::shared_ptr<std::atomic<bool>> open_ = std::make_shared<std::atomic<bool>>(true);
  std::mutex tasks_mutex_;
  std::deque<std::function<void()>> tasks_;
  int exit_code_ = 0;
  bool quit_asked_ = false;
  // The tray.
  bool tray_built_ = false;
  bool tray_shown_ = false;
  std::wstring tray_tip_;
  HMENU tray_menu_ = nullptr;
  std::vector<std::string> tray_item_ids_;
  UINT taskbar_created_ = 0;
  UINT show_requested_ = 0;
};

}  // namespace tovra::platform::window::wv2
