/*
 * Owns one Win32 top-level window together with its thread's message loop, a task queue and a tray
 * icon. Messages enter at window_proc, which finds the object through the window's user data and
 * hands them to handle_message; that acts itself or reports to the owner through the callbacks
 * given at creation. Other threads reach the loop thread through post_task, which queues under a
 * mutex and posts a wake-up message. The atomic open_ flag closes that path once the loop ends or
 * the object goes away. The remaining state has no lock and belongs to the window's thread.
 */
#include "platform/window/webview2/native_window.h"

#include <shellapi.h>

#include <algorithm>
#include <utility>

#include "platform/platform.h"
#include "platform/single_instance.h"
#include "platform/window/messages.h"
#include "platform/windows/wide.h"

namespace tovra::platform::window::wv2 {

namespace {

constexpr wchar_t kWindowClass[] = L"TovraDesktopWindow";
// Carries no data: it only wakes the loop, and run_tasks takes the work from tasks_.
constexpr UINT kRunTasks = WM_APP + 1;
constexpr UINT kTrayMessage = WM_APP + 2;
constexpr UINT kTrayIconId = 1;
// Menu item i has the command kFirstMenuCommand + i, so the third item sends 102; WM_COMMAND
// subtracts the base again to index tray_item_ids_.
constexpr UINT kFirstMenuCommand = 100;
// Used both to create the window and to compute its frame in outer_size; the two must agree or the
// client area comes out the wrong size. Without WS_VISIBLE the window starts hidden.
constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW;
constexpr DWORD kExStyle = 0;

// Text that does not convert becomes an empty string, so a bad label or title is blank instead of
// an error.
std::wstring wide_or_empty(std::string_view utf8) {
  std::optional<std::wstring> wide = win::to_wide(utf8);
  return wide ? *wide : std::wstring();
}

// The window's outer size in pixels for a client area of `logical` pixels
// (1/96 inch) at `dpi`.
SIZE outer_size(SIZE logical, UINT dpi) {
  // 800 by 600 at 144 dpi gives a client area of 1200 by 900 pixels, to which the frame at that
  // dpi is then added.
  RECT r{0, 0, ::MulDiv(logical.cx, static_cast<int>(dpi), 96), ::MulDiv(logical.cy, static_cast<int>(dpi), 96)};
  ::AdjustWindowRectExForDpi(&r, kStyle, FALSE, kExStyle, dpi);
  // The adjusted left and top are usually negative, so the size is the difference and not right
  // and bottom alone.
  return {r.right - r.left, r.bottom - r.top};
}

// A 32 by 32 icon from RGBA pixels (top row first).
HICON icon_from_rgba(const std::vector<std::uint8_t>& rgba) {
  constexpr int kSize = 32;
  // Exactly 4096 bytes are accepted; anything else yields no icon, and the callers fall back to
  // the stock application icon.
  if (rgba.size() != kSize * kSize * 4u) return nullptr;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof(header);
  header.bV5Width = kSize;
  header.bV5Height = -kSize;  // top-down
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  // The masks describe a little-endian 32-bit pixel, so the bytes lie in memory as blue, green,
  // red, alpha.
  header.bV5RedMask = 0x00ff0000;
  header.bV5GreenMask = 0x0000ff00;
  header.bV5BlueMask = 0x000000ff;
  header.bV5AlphaMask = 0xff000000;
  void* bits = nullptr;
  HDC screen = ::GetDC(nullptr);
  HBITMAP color = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  if (!color || !bits) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < kSize * kSize; ++i) {
    // Red and blue change places: the RGBA bytes 10, 20, 30, 255 are stored as 30, 20, 10, 255.
    out[i * 4 + 0] = rgba[i * 4 + 2];
    out[i * 4 + 1] = rgba[i * 4 + 1];
    out[i * 4 + 2] = rgba[i * 4 + 0];
    out[i * 4 + 3] = rgba[i * 4 + 3];
  }
  // CreateIconIndirect wants a mask bitmap even when the colour bitmap has an alpha channel. It
  // copies both bitmaps, so both are deleted here whether or not the icon was made.
  HBITMAP mask = ::CreateBitmap(kSize, kSize, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = color;
  info.hbmMask = mask;
  HICON icon = ::CreateIconIndirect(&info);
  ::DeleteObject(color);
  if (mask) ::DeleteObject(mask);
  return icon;
}

}  // namespace

UINT NativeWindow::tray_message() { return kTrayMessage; }
UINT NativeWindow::first_menu_command() { return kFirstMenuCommand; }

Result<std::unique_ptr<NativeWindow>> NativeWindow::create(const WindowSpec& spec,
                                                           const std::vector<std::uint8_t>& icon_rgba,
                                                           WindowCallbacks callbacks) {
  // The constructor is private, which std::make_unique could not reach. From here on an early
  // return frees the icon through the destructor.
  std::unique_ptr<NativeWindow> window(new NativeWindow(std::move(callbacks)));
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  window->icon_ = icon_from_rgba(icon_rgba);
  WNDCLASSEXW klass{};
  klass.cbSize = sizeof(klass);
  klass.style = CS_HREDRAW | CS_VREDRAW;
  klass.lpfnWndProc = &NativeWindow::window_proc;
  klass.hInstance = instance;
  klass.hIcon = window->icon_ ? window->icon_ : ::LoadIconW(nullptr, IDI_APPLICATION);
  klass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  klass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  klass.lpszClassName = kWindowClass;
  // A second shell in one process (tests) finds the class registered.
  if (!::RegisterClassExW(&klass) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return fail(msg::window_class_refused(os_error_text(static_cast<int>(::GetLastError()))));
  }
  // Sizes are logical pixels: crisp at any scale, the web view follows the
  // monitor's scale itself. (Fails harmlessly when already set.)
  ::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  // Set before the window exists, because handle_message reads it for WM_GETMINMAXINFO.
  window->min_client_ = {spec.min_width, spec.min_height};
  // Asked only after the awareness is set: a process unaware of scaling is told 96 whatever the
  // real scale is.
  const SIZE outer = outer_size({spec.width, spec.height}, ::GetDpiForSystem());
  // Centred on the primary monitor's work area.
  RECT work{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  // A window larger than the work area gets offset 0, which keeps its top left corner and title
  // bar reachable. With a work area 1920 wide and a window of 1200 the offset is 360.
  const int x = work.left + std::max(0L, ((work.right - work.left) - outer.cx) / 2);
  const int y = work.top + std::max(0L, ((work.bottom - work.top) - outer.cy) / 2);
  const std::wstring title = wide_or_empty(spec.title);
  // The object's pointer travels as the creation parameter; window_proc stores it, and hwnd_ with
  // it, while this call is still running.
  HWND hwnd = ::CreateWindowExW(kExStyle, kWindowClass, title.c_str(), kStyle, x, y, outer.cx, outer.cy, nullptr,
                                nullptr, instance, window.get());
  if (!hwnd) return fail(msg::window_not_created(os_error_text(static_cast<int>(::GetLastError()))));
  // Registered messages have the same number in every program that registers the same text. A
  // failed registration gives 0, which handle_message treats as not registered.
  window->taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
  // A second start of the program broadcasts this to ask for the window.
  if (const std::optional<std::wstring> name = win::to_wide(kShowWindowMessage)) {
    window->show_requested_ = ::RegisterWindowMessageW(name->c_str());
  }
  return window;
}

// The order matters: the tray icon is identified by hwnd_ and must go while the window exists, and
// the user data is cleared before DestroyWindow so that its last messages go to DefWindowProcW and
// not to an object being destroyed. The icon and brush go last, after the window that uses them.
NativeWindow::~NativeWindow() {
  open_->store(false);
  if (tray_shown_) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = hwnd_;
    data.uID = kTrayIconId;
    ::Shell_NotifyIconW(NIM_DELETE, &data);
  }
  if (tray_menu_) ::DestroyMenu(tray_menu_);
  if (hwnd_) {
    ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    ::DestroyWindow(hwnd_);
  }
  if (icon_) ::DestroyIcon(icon_);
  if (background_) ::DeleteObject(background_);
}

// COLORREF keeps red in the lowest byte, so 0x112233 is taken apart and becomes 0x00332211.
// Invalidating with erase makes WM_ERASEBKGND paint the new brush.
void NativeWindow::set_background(std::uint32_t rgb) {
  if (background_) ::DeleteObject(background_);
  background_ = ::CreateSolidBrush(RGB((rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff));
  if (hwnd_) ::InvalidateRect(hwnd_, nullptr, TRUE);
}

RECT NativeWindow::client_rect() const {
  RECT r{};
  ::GetClientRect(hwnd_, &r);
  return r;
}

void NativeWindow::show() {
  ::ShowWindow(hwnd_, ::IsIconic(hwnd_) ? SW_RESTORE : SW_SHOW);
  ::SetForegroundWindow(hwnd_);
}
void NativeWindow::hide() { ::ShowWindow(hwnd_, SW_HIDE); }
void NativeWindow::focus() {
  if (::IsIconic(hwnd_)) ::ShowWindow(hwnd_, SW_RESTORE);
  ::SetForegroundWindow(hwnd_);
  ::SetFocus(hwnd_);
}
void NativeWindow::set_title(std::string_view title) { ::SetWindowTextW(hwnd_, wide_or_empty(title).c_str()); }

std::wstring NativeWindow::title() const {
  const int length = ::GetWindowTextLengthW(hwnd_);
  if (length <= 0) return {};
  // One extra character holds the terminator GetWindowTextW writes; the resize then cuts the
  // string to the count really copied. A title of 3 characters needs a buffer of 4.
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  text.resize(static_cast<std::size_t>(::GetWindowTextW(hwnd_, text.data(), length + 1)));
  return text;
}

// The task is in the queue before the message is posted, so the loop thread finds it when it
// wakes.
void NativeWindow::post_task(std::function<void()> task) {
  if (!open_->load()) return;
  {
    std::lock_guard lock(tasks_mutex_);
    tasks_.push_back(std::move(task));
  }
  ::PostMessageW(hwnd_, kRunTasks, 0, 0);
}

// Drains the whole queue, including tasks added meanwhile; the wake-up messages of those then find
// it empty and return.
void NativeWindow::run_tasks() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(tasks_mutex_);
      if (tasks_.empty()) return;
      // Moved out under the lock but run after it is released, since the mutex is not recursive
      // and a task may itself call post_task.
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Checked for each task, so those left over after the loop has ended are taken out without
    // running.
    if (open_->load()) task();
  }
}

// The first call wins: quit(0) followed by quit(3) still leaves the exit code 0.
void NativeWindow::quit(int code) {
  if (quit_asked_) return;
  quit_asked_ = true;
  exit_code_ = code;
  ::PostQuitMessage(code);
}

// The condition is tested before the first wait, so one that already holds returns true without
// taking a message. GetMessageW blocks, so a condition changed without any message is not noticed
// until the next one arrives.
bool NativeWindow::pump_until(const std::function<bool()>& done) {
  MSG message;
  while (!done()) {
    if (quit_asked_) return false;
    const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
    // GetMessageW has consumed the quit message at this point, hence the posting of a new one for
    // the outer loop.
    if (got == 0) {
      // Left for run_loop, which sees the quit through quit_asked_.
      ::PostQuitMessage(static_cast<int>(message.wParam));
      return false;
    }
    if (got < 0) return false;
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  return true;
}

int NativeWindow::run_loop() {
  MSG message;
  // A quit asked during pump_until may come before this loop starts; it is then skipped and the
  // code returned at once.
  if (!quit_asked_) {
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }
  // Closed before the queue is cleared, so that later calls of post_task return early.
  open_->store(false);
  std::lock_guard lock(tasks_mutex_);
  tasks_.clear();
  return exit_code_;
}

Status NativeWindow::add_tray(const TraySpec& tray) {
  if (tray_built_) return fail(std::string(msg::kTrayExists));
  tray_menu_ = ::CreatePopupMenu();
  if (!tray_menu_) return fail(std::string(msg::kTrayMenuNotMade));
  for (std::size_t i = 0; i < tray.items.size(); ++i) {
    const std::wstring label = wide_or_empty(tray.items[i].label);
    ::AppendMenuW(tray_menu_, MF_STRING, kFirstMenuCommand + i, label.c_str());
    // Pushed in step with the menu items, so that the index stays the command minus
    // kFirstMenuCommand.
    tray_item_ids_.push_back(tray.items[i].id);
  }
  tray_tip_ = wide_or_empty(tray.tooltip);
  tray_built_ = true;
  // Without a notification area yet (Explorer still starting at login), the
  // icon comes when the taskbar announces itself.
  add_tray_icon();
  return {};
}

// Another program holding the clipboard open also gives an empty string. The data handle stays the
// clipboard's property, so it is unlocked but not freed.
std::string NativeWindow::clipboard_text() const {
  std::string text;
  if (!::OpenClipboard(hwnd_)) return text;
  if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* wide = static_cast<const wchar_t*>(::GlobalLock(data))) {
      text = win::to_utf8(wide);
      ::GlobalUnlock(data);
    }
  }
  ::CloseClipboard();
  return text;
}

// Items are matched by id and keep their command, so WM_COMMAND still finds the right one. Unknown
// ids are ignored, and tray items without a new label keep the old one.
void NativeWindow::relabel_tray(const std::vector<TrayItem>& items) {
  if (!tray_menu_) return;
  for (std::size_t i = 0; i < tray_item_ids_.size(); ++i) {
    for (const TrayItem& item : items) {
      if (item.id != tray_item_ids_[i]) continue;
      const std::wstring label = wide_or_empty(item.label);
      ::ModifyMenuW(tray_menu_, static_cast<UINT>(kFirstMenuCommand + i), MF_BYCOMMAND | MF_STRING,
                    kFirstMenuCommand + i, label.c_str());
    }
  }
}

// Runs from add_tray and again whenever the taskbar is created; tray_shown_ records the outcome of
// the latest attempt.
bool NativeWindow::add_tray_icon() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = hwnd_;
  data.uID = kTrayIconId;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = kTrayMessage;
  data.hIcon = icon_ ? icon_ : ::LoadIconW(nullptr, IDI_APPLICATION);
  // A long tooltip is cut to one character less than the array; the zeroed structure supplies the
  // terminator.
  const std::size_t tip_chars = std::min(tray_tip_.size(), std::size(data.szTip) - 1);
  std::copy_n(tray_tip_.data(), tip_chars, data.szTip);
  tray_shown_ = ::Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  return tray_shown_;
}

// The chosen item arrives as WM_COMMAND at hwnd_. The empty message posted afterwards is the
// customary step that lets the menu close properly the next time it is opened.
void NativeWindow::show_tray_menu() {
  POINT at{};
  ::GetCursorPos(&at);
  // The menu closes on a click elsewhere only while the window is in front.
  ::SetForegroundWindow(hwnd_);
  ::TrackPopupMenu(tray_menu_, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, hwnd_, nullptr);
  ::PostMessageW(hwnd_, WM_NULL, 0, 0);
}

LRESULT CALLBACK NativeWindow::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* window = static_cast<NativeWindow*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    window->hwnd_ = hwnd;
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(window));
  }
  auto* window = reinterpret_cast<NativeWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Messages sent before WM_NCCREATE, such as the first WM_GETMINMAXINFO, and those after the
  // destructor cleared the pointer have no object and get the default handling.
  if (!window) return ::DefWindowProcW(hwnd, message, wparam, lparam);
  return window->handle_message(message, wparam, lparam);
}

LRESULT NativeWindow::handle_message(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case kRunTasks:
      run_tasks();
      return 0;
    case WM_ERASEBKGND:
      // Without a brush of its own the window falls to DefWindowProcW, which erases with the class
      // brush.
      if (!background_) break;
      {
        RECT area{};
        ::GetClientRect(hwnd_, &area);
        ::FillRect(reinterpret_cast<HDC>(wparam), &area, background_);
      }
      return 1;
    // Not passed on to DefWindowProcW, which would destroy the window.
    case WM_CLOSE:
      // The owner decides: hide, or quit.
      if (callbacks_.close_requested) callbacks_.close_requested();
      return 0;
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      // The limit is wanted as an outer size, so the logical client minimum is converted at the
      // window's present dpi on each request.
      const SIZE outer = outer_size(min_client_, ::GetDpiForWindow(hwnd_));
      info->ptMinTrackSize.x = outer.cx;
      info->ptMinTrackSize.y = outer.cy;
      return 0;
    }
    case WM_DPICHANGED: {
      // Moved to a monitor of another scale: the size the system suggests.
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      ::SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE:
      if (callbacks_.resized) callbacks_.resized(client_rect());
      return 0;
    case WM_MOVE:
      if (callbacks_.moved) callbacks_.moved();
      return 0;
    case WM_ACTIVATE:
      // Only the low word is the activation state; the high word tells whether the window is
      // minimized.
      if (callbacks_.focus_changed) callbacks_.focus_changed(LOWORD(wparam) != WA_INACTIVE);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // A zero wparam means the end of the session was called off after WM_QUERYENDSESSION.
      if (wparam && callbacks_.session_ending) callbacks_.session_ending();
      return 0;
    case WM_COMMAND: {
      const UINT command = LOWORD(wparam);
      // The first test keeps the unsigned subtraction from wrapping. With two items 100 and 101
      // are taken, and 102 goes to the default handling.
      if (command >= kFirstMenuCommand && command - kFirstMenuCommand < tray_item_ids_.size()) {
        if (callbacks_.tray_item) callbacks_.tray_item(tray_item_ids_[command - kFirstMenuCommand]);
        return 0;
      }
      break;
    }
    case kTrayMessage:
      // The mouse message of the notification area comes in the low word of lparam.
      switch (LOWORD(lparam)) {
        case WM_LBUTTONUP:
          if (callbacks_.tray_icon) callbacks_.tray_icon(TrayIconEvent::Activated);
          return 0;
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
          if (callbacks_.tray_icon) callbacks_.tray_icon(TrayIconEvent::Other);
          if (tray_menu_) show_tray_menu();
          return 0;
        default:
          return 0;
      }
    default:
      // Numbers registered at run time cannot be case labels. The test for 0 matters because
      // WM_NULL is 0 and show_tray_menu posts it.
      if (show_requested_ != 0 && message == show_requested_) {
        show();
        focus();
        return 0;
      }
      if (taskbar_created_ != 0 && message == taskbar_created_) {
        // A restarted Explorer has lost its icons, so a tray already built is added again.
        if (tray_built_) add_tray_icon();
        return 0;
      }
      break;
  }
  return ::DefWindowProcW(hwnd_, message, wparam, lparam);
}

}  // namespace tovra::platform::window::wv2
