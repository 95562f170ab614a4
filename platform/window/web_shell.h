#pragma once
// The desktop web-view shell: one window with one web view showing the
// program's own page, a line bridge between that page and the back end, the
// program's private protocols, a tray icon with its menu, and the event loop
// they all run on. OS-free; one implementation per OS (GTK with WebKitGTK on
// Linux, WebView2 on Windows).
//
// The page's bridge: the shell injects, at document start and only into the
// top frame of the program's own origin, `window.__tovraTransport` with one
// method `send(line)`; each line reaches `ShellHandlers::on_message`.
// `WebShell::post_line` hands a line back by calling
// `window.__tovraReceive(line)` in that page. Pages of any other origin get
// no transport, and a message from one is dropped.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace tovra::platform::window {

// The address of the program's own page and of the local image files
// (limited to the asset scope). WebKitGTK serves private schemes; WebView2
// answers requests for two reserved ".localhost" hosts over plain http,
// which never reach the network.
#ifdef _WIN32
inline constexpr std::string_view kAppScheme = "http";
inline constexpr std::string_view kAppOrigin = "http://tovra.localhost";
inline constexpr std::string_view kAssetScheme = "http";
inline constexpr std::string_view kAssetOrigin = "http://asset.localhost";
#else
inline constexpr std::string_view kAppScheme = "tovra";
inline constexpr std::string_view kAppOrigin = "tovra://localhost";
inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kAssetOrigin = "asset://localhost";
#endif

struct WindowSpec {
  std::string label = "main";
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
};

// One answer of the app protocol.
struct ProtocolResponse {
  int status = 200;
  std::string media_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Answers a request for a path of the own origin ("/index.html", "/", ...).
// Called on the event-loop thread.
using AppProtocolHandler = std::function<ProtocolResponse(std::string_view path)>;

struct TrayItem {
  std::string id;
  std::string label;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::vector<TrayItem> items;
};

// The buttons of the page's own dialogs (alert, confirm, prompt), labelled
// in the interface's language rather than the toolkit's (the system's).
struct DialogLabels {
  std::string ok = "OK";
  std::string cancel = "Cancel";
};

enum class WindowEvent { CloseRequested, Focused, Unfocused };
// Activated: a click on the icon itself, where the tray reports one (the
// Linux indicator reports none: a click there opens the menu).
enum class TrayIconEvent { Activated, Other };
// SessionEnding: the user's session ends (Windows): the process may be ended
// as soon as the handler returns, so the handler does the program's clean-up
// itself; the loop then ends as after exit(0).
enum class RunEvent { Ready, ExitRequested, SessionEnding };

class WebShell;

// Takes one line: a reply or an event for the page. Callable from any
// thread, any number of times; lines after the loop ended are dropped.
using LineOut = std::function<void(std::string line)>;

struct ShellHandlers {
  // Once, on the event-loop thread, after the window exists and before the
  // loop runs.
  std::function<void(WebShell&)> setup;
  // One bridge line from the own page, on the event-loop thread; `reply`
  // may be called later from any thread.
  std::function<void(std::string line, LineOut reply)> on_message;
  // The shell never closes the window itself: a close request is only
  // reported.
  std::function<void(WebShell&, WindowEvent)> on_window_event;
  std::function<void(WebShell&, std::string_view item_id)> on_tray_menu;
  std::function<void(WebShell&, TrayIconEvent)> on_tray_icon;
  std::function<void(WebShell&, RunEvent)> on_run_event;
  // The system asks the program to end: SIGTERM, SIGHUP or SIGINT on Linux,
  // the end of the session. Without a handler the loop ends (exit(0)).
  std::function<void(WebShell&)> on_end_requested;
  // The display went away (the session ended under the program): called on
  // the event-loop thread, which never returns to the loop afterwards; the
  // handler stops what must be stopped and the process then ends.
  std::function<void()> on_display_lost;
  // The page's web process died once more than the shell reloads it; the
  // window shows nothing from now on.
  std::function<void(WebShell&, std::string_view reason)> on_page_lost;
};

// Opens an address (or a file:// address of a folder or file) with the
// system's default handler. Failures come back as a status.
using ExternalOpener = std::function<Status(const std::string& address)>;

struct ShellConfig {
  std::string application_id;
  WindowSpec window;
  // The window icon, 32 by 32 RGBA; empty for the shell's default.
  std::vector<std::uint8_t> icon_rgba;
  AppProtocolHandler app_protocol;
  // The asset protocol serves files at any depth below these folders and
  // answers 403 for everything else.
  std::vector<std::filesystem::path> asset_scope;
  // Where the page starts; the own page unless a test opens another origin.
  std::string start_address = std::string(kAppOrigin) + "/index.html";
  // Links the page asks to open (new windows, link clicks away from the own
  // origin) go here, and only for the schemes "http", "https", "mailto" and
  // "tel".
  ExternalOpener open_external;
  // Developer tools and the web view's own context menu; off in release
  // builds.
  bool developer_tools = false;
  // What the window shows before the page paints ("#rrggbb", the theme's
  // page colour); empty for the toolkit's own.
  std::string first_frame_colour;
};

class WebShell {
 public:
  virtual ~WebShell() = default;

  // Runs setup, then the event loop on the calling thread (the one that
  // made the shell) until exit(code); returns the code. Once, by the owner.
  // Lines posted after it returned are dropped, so keep the shell alive
  // until nothing posts any more.
  virtual int run() = 0;
  // Before run(), on the same thread: runs the event loop until `done()`
  // holds or an exit was asked for, so the page loads and the handlers get
  // the shell's events meanwhile. `done` is checked after each event: a
  // thread that changes what it reads wakes the loop with run_on_loop.
  virtual void run_until(const std::function<bool()>& done) = 0;

  // Hands one line to the page (`window.__tovraReceive(line)`), but only
  // while the own page is shown. Any thread.
  virtual void post_line(std::string line) = 0;
  // Runs `task` on the event-loop thread. Any thread.
  virtual void run_on_loop(std::function<void()> task) = 0;
  // Ends the event loop; run_web_shell then returns `code`. Any thread.
  virtual void exit(int code) = 0;

  // The main window; event-loop thread only.
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void focus() = 0;
  virtual void set_title(const std::string& title) = 0;

  // Builds the tray icon with its menu (items call on_tray_menu with their
  // id). Event-loop thread only; at most once.
  virtual Status build_tray(const TraySpec& tray) = 0;
  // Gives the tray's items new labels, by id (the interface's language
  // changed). Event-loop thread only.
  virtual void relabel_tray(const std::vector<TrayItem>& items) = 0;
  // Labels the buttons of the page's dialogs from now on, where the shell
  // draws them itself (the GTK shell; WebView2 draws its own).
  virtual void label_dialogs(const DialogLabels& labels) { (void)labels; }
  // Whether a tray host shows the icon now (stock GNOME has none): without
  // one a hidden window could not be brought back. Event-loop thread only.
  virtual bool tray_shown() const { return true; }
  // Minimises the window, where a hidden one could not be found again.
  virtual void iconify() { hide(); }
};

// The window's size at start: the asked size within the monitor's work area,
// never below the minimum size (which wins over a smaller screen).
struct WindowSize {
  int width = 0;
  int height = 0;
};
WindowSize fit_window_to_work_area(const WindowSpec& spec, int area_width, int area_height);



// Makes the window (shown when its WindowSpec is visible) with the start
// address loading. Fails when the window system or the web view is unavailable.
Result<std::unique_ptr<WebShell>> make_web_shell(ShellConfig config, ShellHandlers handlers);

// Whether `address` belongs to the own origin (scheme, host and no port of
// kAppOrigin); only such pages may use the bridge.
bool is_own_origin(std::string_view address);

// Whether the page may hand `address` to the external opener.
bool may_open_externally(std::string_view address);

// Whether `file` lies, at any depth, under one of the scope folders. Both
// sides are compared in their canonical forms, so ".." and links cannot
// leave a folder. A file that does not exist is outside.
bool in_asset_scope(const std::vector<std::filesystem::path>& scope, const std::filesystem::path& file);

// The media type of a local image (or other file) by its extension.
std::string_view media_type_for_extension(std::string_view extension);

// The page-side glue every shell injects at document start into the top
// frame of the own origin: it defines `window.__tovraTransport` over the web
// view's own message channel (WebKit's script message handler named
// kBridgeHandler, or WebView2's `chrome.webview`), hands lines the shell
// posts as web messages to `window.__tovraReceive`, and tells the page the
// asset protocol's base address.
inline constexpr std::string_view kBridgeHandler = "tovraBridge";
std::string bridge_script();

// The colour of "#rrggbb" (either case) as 0xRRGGBB; absent for anything
// else (ShellConfig::first_frame_colour).
std::optional<std::uint32_t> rgb_of(std::string_view colour);

// The page may ask the shell itself for the clipboard's text (the web view's
// own reader gives nothing while another program owns the clipboard): the
// bridge script's `window.__tovraShell.readClipboard()` sends the line
// {"shell":"read_clipboard","id":N} through the transport, and the shell
// answers with clipboard_reply_line, which the script hands to the promise.
// The number of such a request line; absent for any other line.
std::optional<std::uint64_t> clipboard_request_id(std::string_view line);
// {"shell":"clipboard","id":N,"text":...}; `text` must be UTF-8.
std::string clipboard_reply_line(std::uint64_t id, std::string_view text);

// The local file an asset-protocol address names ("<kAssetOrigin>/<the
// absolute path, percent-encoded>"); absent for any other address.
std::optional<std::filesystem::path> asset_file_of(std::string_view address);

}  // namespace tovra::platform::window
