// The Windows shell's parts that need no web view, run under Wine: the
// private protocols' request-to-response table, which bridge messages and
// navigations are taken, the Win32 window and its loop, the tray, our COM
// callback objects, and the start without the fixed runtime.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/url/url.h"
#include "platform/single_instance.h"
#include "platform/window/web_shell.h"
#include "platform/window/webview2/com_objects.h"
#include "platform/window/webview2/native_window.h"
#include "platform/window/webview2/web_request_table.h"
#include "platform/window/webview2/webview2_interfaces.h"
#include "platform/window/webview2/webview2_runtime.h"
#include "tests/support/temp_dir.h"

namespace tovra::platform::window {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// A local file's path as the page encodes it (encodeURIComponent).
std::string encoded(const fs::path& file) {
  const std::u8string u8 = file.u8string();
  return url::percent_encode(std::string(u8.begin(), u8.end()), url::PercentEncodeSet::component);
}

std::string asset_address(const fs::path& file) { return std::string(kAssetOrigin) + "/" + encoded(file); }

TEST(WebView2RequestTable, AnswersOwnPagesScopedFilesAndRefusesTheRest) {
  test::TempDir dir;
  const fs::path scope = dir / "roaming" / "TovraDesktopData" / "provider-backgrounds";
  write(scope / "nested" / "deep" / "bg.png", "PNGDATA");
  write(dir / "roaming" / "TovraDesktopData" / "settings.json", "{\"secret\":1}");
  write(dir / "roaming" / "TovraDesktopData" / "provider-backgrounds-x" / "bg.png", "NEIGHBOUR");

  ShellConfig config;
  config.asset_scope = {scope};
  std::vector<std::string> asked;
  config.app_protocol = [&asked](std::string_view path) {
    asked.emplace_back(path);
    return ProtocolResponse{200, "text/html", "page " + std::string(path), {}};
  };

  struct Case {
    std::string name;
    std::string address;
    int status;
    std::string media_type;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"page", "http://tovra.localhost/index.html", 200, "text/html", "page /index.html"},
      {"root", "http://tovra.localhost/", 200, "text/html", "page /"},
      {"query and fragment dropped", "http://tovra.localhost/flags/ru.svg?v=2#x", 200, "text/html",
       "page /flags/ru.svg"},
      {"encoded path decoded", "http://tovra.localhost/a%20b.js", 200, "text/html", "page /a b.js"},
      {"own host, other port", "http://tovra.localhost:8080/index.html", 403, "", ""},
      {"own host over https", "https://tovra.localhost/index.html", 403, "", ""},
      {"look-alike host", "http://tovra.localhost.example.org/index.html", 403, "", ""},
      {"scoped file at depth", asset_address(scope / "nested" / "deep" / "bg.png"), 200, "image/png", "PNGDATA"},
      {"settings beside the scope", asset_address(dir / "roaming" / "TovraDesktopData" / "settings.json"), 403, "",
       ""},
      {"dot-dot out of the scope",
       asset_address(scope / ".." / "settings.json"), 403, "", ""},
      {"neighbour folder with the same prefix",
       asset_address(dir / "roaming" / "TovraDesktopData" / "provider-backgrounds-x" / "bg.png"), 403, "", ""},
      {"missing file in the scope", asset_address(scope / "gone.png"), 403, "", ""},
      {"relative asset path", std::string(kAssetOrigin) + "/bg.png", 403, "", ""},
      {"asset host, other port", "http://asset.localhost:81/" + encoded(scope / "nested" / "deep" / "bg.png"), 403,
       "", ""},
      {"other origin", "https://example.org/index.html", 403, "", ""},
      {"not an address", "::", 403, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.address);
    const ProtocolResponse answer = wv2::answer_request(config, c.address);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.media_type, c.media_type);
    EXPECT_EQ(answer.body, c.body);
  }
  // Only the own origin's requests reached the app protocol.
  EXPECT_EQ(asked.size(), 4u);
}

TEST(WebView2RequestTable, AssetAddressesNameLocalFilesOnly) {
  const std::string base = std::string(kAssetOrigin) + "/";
  const std::optional<fs::path> local = asset_file_of(base + "C%3A%5CUsers%5Cu%5Cbg%20one.png");
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, fs::path(L"C:\\Users\\u\\bg one.png"));
  // Share and device paths are refused before anything looks at them: a
  // look at \\host\share would reach out to that host.
  for (const std::string encoded_path : {"%5C%5Cfileserver%5Cshare%5Cbg.png", "%2F%2Ffileserver%2Fshare%2Fbg.png",
                                         "%5C%5C%3F%5CC%3A%5Cbg.png", "%5C%5C.%5Cpipe%5Cx"}) {
    EXPECT_FALSE(asset_file_of(base + encoded_path)) << encoded_path;
  }
  EXPECT_FALSE(asset_file_of(base + "C%3A%5Cx%00.png"));
  EXPECT_FALSE(asset_file_of("http://tovra.localhost/C%3A%5Cbg.png"));
}

TEST(WebView2RequestTable, HeaderBlockCarriesTypeFirstAndDropsLineBreaks) {
  const ProtocolResponse response{200,
                                  "text/html",
                                  "",
                                  {{"Content-Security-Policy", "default-src 'self'"},
                                   {"X-Injected", "a\r\nSet-Cookie: b"}}};
  EXPECT_EQ(wv2::response_headers(response),
            "Content-Type: text/html\r\nContent-Security-Policy: default-src 'self'");
  EXPECT_EQ(wv2::response_headers({403, "", "", {}}), "");
}

TEST(WebView2RequestTable, FiltersCoverBothOrigins) {
  EXPECT_EQ(wv2::app_request_filter(), L"http://tovra.localhost/*");
  EXPECT_EQ(wv2::asset_request_filter(), L"http://asset.localhost/*");
}

TEST(WebView2Bridge, TakesStringsFromTheOwnPageOnly) {
  struct Case {
    std::string source;
    std::optional<std::string> text;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"http://tovra.localhost/index.html", R"({"cmd":"get_snapshot","args":{},"id":1})", true},
      {"http://tovra.localhost/", "", true},
      {"http://tovra.localhost/index.html", std::nullopt, false},  // a message that is not a string
      {"https://tovra.localhost/index.html", "x", false},
      {"http://tovra.localhost:8080/index.html", "x", false},
      {"http://evil.example/", "x", false},
      {"http://tovra.localhost.evil.example/", "x", false},
      {"file:///C:/Users/u/page.html", "x", false},
      {"", "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const std::optional<std::string> taken = wv2::accept_bridge_message(c.source, c.text);
    EXPECT_EQ(taken.has_value(), c.taken);
    if (taken) {
      EXPECT_EQ(*taken, *c.text);
    }
  }
}

TEST(WebView2Navigation, OnlyTheOwnOriginStaysInTheView) {
  ShellConfig config;
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://tovra.localhost/index.html", true},
      {config.start_address, true},
      {"https://example.org/", false},
      {"file:///C:/Users/u/Downloads/dropped.html", false},  // a dropped file
      {"http://asset.localhost/C%3A%5Cx.png", false},
      {"about:blank", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& [address, stays] : cases) EXPECT_EQ(wv2::stays_in_view(config, address), stays) << address;
  // A test start page of another origin is allowed as the first load only.
  config.start_address = "http://127.0.0.1:9/other.html";
  EXPECT_TRUE(wv2::stays_in_view(config, config.start_address));
  EXPECT_FALSE(wv2::stays_in_view(config, "http://127.0.0.1:9/else.html"));
}

WindowSpec program_window() {
  WindowSpec spec;
  spec.title = "Tovra Desktop test";
  spec.width = 1440;
  spec.height = 900;
  spec.min_width = 900;
  spec.min_height = 620;
  return spec;
}

TEST(WebView2Window, OpensAtItsSizeCentredAndKeepsItsMinimum) {
  // A size that fits the test display (Wine's is 1024 by 768; a window
  // larger than the screen is cut to it, as on Windows).
  WindowSpec spec = program_window();
  spec.width = 900;
  spec.height = 620;
  Result<std::unique_ptr<wv2::NativeWindow>> made = wv2::NativeWindow::create(spec, {}, {});
  ASSERT_TRUE(made) << made.error().message;
  wv2::NativeWindow& window = **made;
  const RECT client = window.client_rect();
  EXPECT_EQ(client.right - client.left, 900);
  EXPECT_EQ(client.bottom - client.top, 620);

  RECT work{};
  ASSERT_TRUE(::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
  RECT outer{};
  ASSERT_TRUE(::GetWindowRect(window.handle(), &outer));
  const LONG outer_width = outer.right - outer.left;
  const LONG outer_height = outer.bottom - outer.top;
  ASSERT_LE(outer_width, work.right - work.left);
  ASSERT_LE(outer_height, work.bottom - work.top);
  EXPECT_LE(std::abs((outer.left - work.left) - (work.right - outer.right)), 1);
  EXPECT_LE(std::abs((outer.top - work.top) - (work.bottom - outer.bottom)), 1);

  // The window system asks for the minimum when the user drags the frame.
  MINMAXINFO limits{};
  window.deliver_for_test(WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  RECT min_outer{0, 0, 900, 620};
  ::AdjustWindowRectEx(&min_outer, WS_OVERLAPPEDWINDOW, FALSE, 0);
  EXPECT_EQ(limits.ptMinTrackSize.x, min_outer.right - min_outer.left);
  EXPECT_EQ(limits.ptMinTrackSize.y, min_outer.bottom - min_outer.top);

  window.set_title("Tovra Desktop 0.4.15 - SAFE UI QA");
  wchar_t title[64] = {};
  ::GetWindowTextW(window.handle(), title, 64);
  EXPECT_STREQ(title, L"Tovra Desktop 0.4.15 - SAFE UI QA");
  // What the page's dialogs are titled with, read back whole, beyond ASCII.
  window.set_title("Tovra — Проверка");
  EXPECT_EQ(window.title(), L"Tovra \u2014 \u041f\u0440\u043e\u0432\u0435\u0440\u043a\u0430");
  window.set_title("");
  EXPECT_EQ(window.title(), L"");
}

// Before the web view paints, the window shows the theme's colour, not the
// system's white.
TEST(WebView2Window, ItsBackgroundIsTheColourItWasGiven) {
  Result<std::unique_ptr<wv2::NativeWindow>> made = wv2::NativeWindow::create(program_window(), {}, {});
  ASSERT_TRUE(made) << made.error().message;
  wv2::NativeWindow& window = **made;
  HDC screen = ::GetDC(nullptr);
  HDC canvas = ::CreateCompatibleDC(screen);
  HBITMAP pixels = ::CreateCompatibleBitmap(screen, 64, 64);
  ::ReleaseDC(nullptr, screen);
  HGDIOBJ before = ::SelectObject(canvas, pixels);
  const auto erased = [&] {
    RECT all{0, 0, 64, 64};
    ::FillRect(canvas, &all, static_cast<HBRUSH>(::GetStockObject(BLACK_BRUSH)));
    window.deliver_for_test(WM_ERASEBKGND, reinterpret_cast<WPARAM>(canvas), 0);
    return ::GetPixel(canvas, 10, 10);
  };
  EXPECT_EQ(erased(), ::GetSysColor(COLOR_WINDOW)) << "the system's colour without one";
  window.set_background(0x17131e);
  EXPECT_EQ(erased(), RGB(0x17, 0x13, 0x1e));
  ::SelectObject(canvas, before);
  ::DeleteObject(pixels);
  ::DeleteDC(canvas);
}

TEST(WebView2Window, CloseIsOnlyReportedAndTheLoopRunsPostedTasks) {
  int closes = 0;
  std::vector<bool> focus;
  wv2::WindowCallbacks callbacks;
  callbacks.close_requested = [&closes] { ++closes; };
  callbacks.focus_changed = [&focus](bool focused) { focus.push_back(focused); };
  int session_ends = 0;
  callbacks.session_ending = [&session_ends] { ++session_ends; };
  Result<std::unique_ptr<wv2::NativeWindow>> made = wv2::NativeWindow::create(program_window(), {}, callbacks);
  ASSERT_TRUE(made) << made.error().message;
  wv2::NativeWindow& window = **made;

  ::SendMessageW(window.handle(), WM_CLOSE, 0, 0);
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(::IsWindow(window.handle()));
  window.deliver_for_test(WM_ACTIVATE, WA_ACTIVE, 0);
  window.deliver_for_test(WM_ACTIVATE, WA_INACTIVE, 0);
  EXPECT_EQ(focus, (std::vector<bool>{true, false}));
  // A log-off that another program cancelled is no end of the session.
  EXPECT_EQ(window.deliver_for_test(WM_QUERYENDSESSION, 0, 0), TRUE);
  window.deliver_for_test(WM_ENDSESSION, FALSE, 0);
  EXPECT_EQ(session_ends, 0);
  window.deliver_for_test(WM_ENDSESSION, TRUE, 0);
  EXPECT_EQ(session_ends, 1);

  // Tasks from other threads run on the loop's thread, in order; the last
  // one ends the loop with its code.
  const std::thread::id loop_thread = std::this_thread::get_id();
  std::vector<int> ran;
  bool all_on_loop = true;
  std::thread poster([&] {
    for (int i = 0; i < 20; ++i) {
      window.post_task([&, i] {
        ran.push_back(i);
        all_on_loop = all_on_loop && std::this_thread::get_id() == loop_thread;
      });
    }
    window.post_task([&window] { window.quit(7); });
  });
  const int code = window.run_loop();
  poster.join();
  EXPECT_EQ(code, 7);
  EXPECT_TRUE(all_on_loop);
  ASSERT_EQ(ran.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ran[i], i);

  // After the loop ended, posted tasks are dropped.
  EXPECT_TRUE(window.loop_ended());
  bool late = false;
  window.post_task([&late] { late = true; });
  MSG message;
  while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&message);
  EXPECT_FALSE(late);
}

TEST(WebView2Window, ASecondStartsShowRequestBringsBackTheHiddenWindow) {
  Result<std::unique_ptr<wv2::NativeWindow>> made = wv2::NativeWindow::create(program_window(), {}, {});
  ASSERT_TRUE(made) << made.error().message;
  wv2::NativeWindow& window = **made;
  window.show();
  window.hide();
  ASSERT_FALSE(::IsWindowVisible(window.handle()));

  // What a second start sends: the registered message, to every top-level window.
  ASSERT_TRUE(platform::ask_running_instance_to_show("com.tovra.desktop"));
  MSG message;
  for (int i = 0; i < 200 && !::IsWindowVisible(window.handle()); ++i) {
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&message);
    if (!::IsWindowVisible(window.handle())) ::Sleep(10);
  }
  EXPECT_TRUE(::IsWindowVisible(window.handle()));
}

TEST(WebView2Tray, MenuItemsAndIconClicksReachTheirHandlers) {
  std::vector<std::string> items;
  std::vector<TrayIconEvent> clicks;
  wv2::WindowCallbacks callbacks;
  callbacks.tray_item = [&items](std::string_view id) { items.emplace_back(id); };
  callbacks.tray_icon = [&clicks](TrayIconEvent event) { clicks.push_back(event); };
  std::vector<std::uint8_t> icon(32 * 32 * 4, 0x80);
  Result<std::unique_ptr<wv2::NativeWindow>> made = wv2::NativeWindow::create(program_window(), icon, callbacks);
  ASSERT_TRUE(made) << made.error().message;
  wv2::NativeWindow& window = **made;

  const TraySpec tray{"tovra-tray", "Tovra Desktop",
                      {{"show", "Open Tovra"}, {"connect", "Connect / reconnect"}, {"quit", "Quit"}}};
  ASSERT_TRUE(window.add_tray(tray));
  EXPECT_FALSE(window.add_tray(tray));  // at most once

  const UINT first = wv2::NativeWindow::first_menu_command();
  window.deliver_for_test(WM_COMMAND, MAKEWPARAM(first + 2, 0), 0);
  window.deliver_for_test(WM_COMMAND, MAKEWPARAM(first, 0), 0);
  window.deliver_for_test(WM_COMMAND, MAKEWPARAM(first + 3, 0), 0);  // no such item
  EXPECT_EQ(items, (std::vector<std::string>{"quit", "show"}));

  window.deliver_for_test(wv2::NativeWindow::tray_message(), 0, WM_LBUTTONUP);
  window.deliver_for_test(wv2::NativeWindow::tray_message(), 0, WM_MOUSEMOVE);
  EXPECT_EQ(clicks, (std::vector<TrayIconEvent>{TrayIconEvent::Activated}));
}

TEST(WebView2Runtime, MissingOrIncompleteRuntimeIsNamed) {
  test::TempDir dir;
  Result<wv2::FixedRuntime> none = wv2::find_fixed_runtime(dir.path());
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message.find("the WebView2 runtime is missing: no folder "), std::string::npos)
      << none.error().message;
  EXPECT_NE(none.error().message.find("webview2-runtime"), std::string::npos);

  const fs::path runtime = dir / "webview2-runtime";
  fs::create_directories(runtime);
  Result<wv2::FixedRuntime> empty = wv2::find_fixed_runtime(dir.path());
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().message.find("is unusable: msedgewebview2.exe is missing"), std::string::npos)
      << empty.error().message;

  write(runtime / "msedgewebview2.exe", "not a program");
  Result<wv2::FixedRuntime> no_library = wv2::find_fixed_runtime(dir.path());
  ASSERT_FALSE(no_library);
  EXPECT_NE(no_library.error().message.find("EmbeddedBrowserWebView.dll is missing"), std::string::npos)
      << no_library.error().message;

  write(runtime / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll", "not a library");
  Result<wv2::FixedRuntime> found = wv2::find_fixed_runtime(dir.path());
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->folder, runtime);
  EXPECT_TRUE(found->version.empty());  // no version resource in that file
}

// Our callback objects, as the runtime holds them: they answer for IUnknown
// and their own interface only, and the last reference frees them (and what
// their body holds).
TEST(WebView2ComObjects, ACallbackAnswersForItsInterfaceAndGoesWithItsLastReference) {
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = held;
  int calls = 0;
  wv2::ComPtr<wv2::ICoreWebView2EventHandler> handler =
      wv2::make_callback<wv2::ICoreWebView2EventHandler, wv2::ICoreWebView2*, IUnknown*>(
          wv2::kIidProcessFailedHandler, [held, &calls](wv2::ICoreWebView2*, IUnknown*) -> HRESULT {
            ++calls;
            return E_ABORT;
          });
  held.reset();
  EXPECT_EQ(handler->Invoke(nullptr, nullptr), E_ABORT);
  EXPECT_EQ(calls, 1);

  void* as_unknown = nullptr;
  ASSERT_EQ(handler->QueryInterface(IID_IUnknown, &as_unknown), S_OK);
  EXPECT_EQ(as_unknown, handler.get());
  void* as_handler = nullptr;
  ASSERT_EQ(handler->QueryInterface(wv2::kIidProcessFailedHandler, &as_handler), S_OK);
  EXPECT_EQ(as_handler, handler.get());
  void* other = &calls;
  EXPECT_EQ(handler->QueryInterface(wv2::kIidNavigationStartingHandler, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(handler->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

  // The two answers above each took a reference of their own.
  EXPECT_EQ(static_cast<IUnknown*>(as_unknown)->Release(), 2u);
  EXPECT_EQ(static_cast<IUnknown*>(as_handler)->Release(), 1u);
  EXPECT_FALSE(watch.expired());
  handler.reset();
  EXPECT_TRUE(watch.expired()) << "the last Release freed the callback";
}

TEST(WebView2Shell, WithoutTheRuntimeBesideTheProgramNoWindowIsMade) {
  // Nothing beside this test program is named webview2-runtime.
  ShellConfig config;
  config.window = program_window();
  bool setup_ran = false;
  ShellHandlers handlers;
  handlers.setup = [&setup_ran](WebShell&) { setup_ran = true; };
  Result<std::unique_ptr<WebShell>> shell = make_web_shell(config, handlers);
  ASSERT_FALSE(shell);
  EXPECT_NE(shell.error().message.find("the WebView2 runtime is missing"), std::string::npos) << shell.error().message;
  EXPECT_FALSE(setup_ran);
  // The window made for the view went with the failed shell.
  EXPECT_EQ(::FindWindowW(L"TovraDesktopWindow", nullptr), nullptr);
}

}  // namespace
}  // namespace tovra::platform::window
