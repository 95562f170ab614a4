// The web-view shell on Windows: a Win32 window hosting a WebView2 control
// from the fixed runtime beside the program, the private protocols answered
// through WebResourceRequested, the bridge over the control's web messages,
// and the tray through Shell_NotifyIconW.

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "common/text/path_text.h"
#include "platform/platform.h"
#include "platform/window/messages.h"
#include "platform/window/page_link.h"
#include "platform/window/web_shell.h"
#include "platform/window/webview2/com_objects.h"
#include "platform/window/webview2/native_window.h"
#include "platform/window/webview2/web_request_table.h"
#include "platform/window/webview2/webview2_interfaces.h"
#include "platform/window/webview2/webview2_runtime.h"
#include "platform/windows/wide.h"

namespace tovra::platform::window {

namespace {

namespace fs = std::filesystem;
using namespace wv2;

using EventCallback = std::function<HRESULT(ICoreWebView2*, IUnknown*)>;

// The cast to unsigned long prints a negative code as eight hex digits: E_FAIL becomes
// "0x80004005", followed by the system's text in brackets. Ten characters and the terminator fit
// the 16-character buffer.
std::string hresult_text(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return std::string(code) + " (" + os_error_text(static_cast<int>(hr)) + ")";
}

// What the view shows under the page until the page paints (0xRRGGBB).
void colour_view(ICoreWebView2Controller& controller, std::uint32_t rgb) {
  // The background colour belongs to a later controller interface. A runtime without it keeps its
  // default colour, and start-up goes on.
  ComPtr<ICoreWebView2Controller2> more;
  if (FAILED(controller.QueryInterface(kIidController2, reinterpret_cast<void**>(more.put()))) || !more) return;
  more->put_DefaultBackgroundColor(
      Colour{255, static_cast<BYTE>(rgb >> 16), static_cast<BYTE>(rgb >> 8), static_cast<BYTE>(rgb)});
}

// COM getters hand over strings that the caller frees with CoTaskMemFree, so the copy has to come
// from CoTaskMemAlloc. The extra character carries the terminator. Null means the allocation
// failed.
LPWSTR task_copy(const std::wstring& text) {
  auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (out) std::copy(text.c_str(), text.c_str() + text.size() + 1, out);
  return out;
}

// The options handed to the runtime: no extra browser arguments, the view's
// own language, and the runtime's own version as the one the shell expects.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class EnvironmentOptions final : public ComObject<EnvironmentOptions, ICoreWebView2EnvironmentOptions> {
 public:
  explicit EnvironmentOptions(std::wstring version) : ComObject(kIidEnvironmentOptions), version_(std::move(version)) {}

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override { return give(arguments_, value); }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override { return keep(arguments_, value); }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return give(language_, value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override { return keep(language_, value); }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override { return give(version_, value); }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override { return keep(version_, value); }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* value) override {
    if (!value) return E_POINTER;
    *value = sso_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL value) override {
    sso_ = value;
    return S_OK;
  }

 private:
  // An empty text still yields an allocated string holding just the terminator, so a null copy can
  // only mean that memory ran out.
  static HRESULT give(const std::wstring& text, LPWSTR* value) {
    if (!value) return E_POINTER;
    *value = task_copy(text);
    return *value ? S_OK : E_OUTOFMEMORY;
  }
  // Null is stored as empty text, since assigning a null pointer to a std::wstring is undefined.
  static HRESULT keep(std::wstring& text, LPCWSTR value) {
    text = value ? value : L"";
    return S_OK;
  }

  std::wstring arguments_;
  std::wstring language_;
  std::wstring version_;
  BOOL sso_ = FALSE;
};
#pragma GCC diagnostic pop

// The runtime library's entry that makes an environment from its own folder
// (what the SDK's loader calls once it has found a runtime).
using CreateEnvironmentEntry = HRESULT(STDMETHODCALLTYPE*)(bool check_running_instance, int runtime_type,
                                                           PCWSTR user_data_folder, IUnknown* options,
                                                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
constexpr int kFixedRuntimeType = 1;
// Versions older than this one lack interfaces the shell relies on.
constexpr wchar_t kOldestRuntime[] = L"86.0.616.0";

// The browser's data: the user's local application data, per program.
Result<fs::path> user_data_folder(const std::string& application_id) {
  PWSTR local = nullptr;
  // The shell allocates the path, and the caller has to free it with CoTaskMemFree. The fs::path
  // built below takes its own copy first.
  if (FAILED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local)) || !local) {
    if (local) ::CoTaskMemFree(local);
    return fail(std::string(msg::kLocalDataFolderUnknown));
  }
  fs::path folder(local);
  ::CoTaskMemFree(local);
  // An id of "notes" gives "notes\EBWebView" under the local application data, and an empty id
  // falls back to "tovra-desktop". Programs with different ids therefore keep separate browser
  // data.
  folder /= text::utf8_path(application_id.empty() ? std::string("tovra-desktop") : application_id);
  folder /= "EBWebView";
  std::error_code ec;
  fs::create_directories(folder, ec);
  return folder;
}

// Owns the window, the view inside it and the runtime library behind both. create() has to succeed
// before anything else is called, because run(), show() and the others use window_ without
// checking it. The controller is checked in most places, since the window exists and receives
// messages before the view does.
class WebView2Shell final : public WebShell {
 public:
  WebView2Shell(ShellConfig config, ShellHandlers handlers)
      : config_(std::move(config)), handlers_(std::move(handlers)) {}

  // The order matters. closed_ goes first, so that view callbacks arriving during the teardown
  // return at once. The COM objects are released before the library that holds their code is
  // unloaded, and COM itself is closed last. The checks are needed because a create() that failed
  // half way also ends here.
  ~WebView2Shell() override {
    closed_ = true;
    if (controller_) controller_->Close();
    webview_.reset();
    controller_.reset();
    environment_.reset();
    window_.reset();
    if (runtime_library_) ::FreeLibrary(runtime_library_);
    if (com_initialised_) ::CoUninitialize();
  }

  Status create();

  // The setup handler runs before Ready is announced, and both run before the loop starts, so
  // whatever they post waits until the loop picks it up.
  int run() override {
    if (handlers_.setup) handlers_.setup(*this);
    if (handlers_.on_run_event) handlers_.on_run_event(*this, RunEvent::Ready);
    return window_->run_loop();
  }
  // Stops when done() holds or once quitting has begun, and quitting_ is tested first so that
  // done() is not asked after that. The caller is not told which of the two ended the wait.
  void run_until(const std::function<bool()>& done) override {
    (void)window_->pump_until([this, &done] { return quitting_ || done(); });
  }

  // The line is only queued here. Whether the page may have it is decided in deliver() when the
  // task runs, because the view may have moved to another page in between.
  void post_line(std::string line) override {
    run_on_loop([this, line = std::move(line)] { deliver(line); });
  }
  void run_on_loop(std::function<void()> task) override { window_->post_task(std::move(task)); }
  void exit(int code) override {
    // The test sits inside the task, so it sees the state at the time the task runs. After exit(0)
    // and then exit(1), the first task announces ExitRequested and quits with 0, and the second
    // finds quitting_ set and does nothing.
    run_on_loop([this, code] {
      if (quitting_) return;
      quitting_ = true;
      if (handlers_.on_run_event) handlers_.on_run_event(*this, RunEvent::ExitRequested);
      window_->quit(code);
    });
  }

  void show() override {
    // The window appears before its view, and hide() goes the other way round, so the view is not
    // marked visible inside a hidden window.
    window_->show();
    if (controller_) controller_->put_IsVisible(TRUE);
  }
  void hide() override {
    if (controller_) controller_->put_IsVisible(FALSE);
    window_->hide();
  }
  void focus() override {
    window_->focus();
    // Focus on the window alone does not reach the page. The view has to be given it separately,
    // as the focus_changed callback in create() also does.
    if (controller_) controller_->MoveFocus(0);
  }
  void set_title(const std::string& title) override { window_->set_title(title); }
  Status build_tray(const TraySpec& tray) override { return window_->add_tray(tray); }
  void relabel_tray(const std::vector<TrayItem>& items) override { window_->relabel_tray(items); }

 private:
  Status start_view(const FixedRuntime& runtime);
  Status configure_view();
  void add_event(HRESULT (STDMETHODCALLTYPE ICoreWebView2::*add)(ICoreWebView2EventHandler*, EventToken*),
                 const GUID& iid, EventCallback body);
  void deliver(const std::string& line);
  // Asks the view for its present address each time instead of remembering one. With no view, or
  // an address that cannot be read, the answer is no.
  bool shows_own_page() const {
    LPWSTR source = nullptr;
    if (!webview_ || FAILED(webview_->get_Source(&source))) return false;
    const std::optional<std::string> address = take_string(source);
    return address && is_own_origin(*address);
  }
  // Needs both an opener in the configuration and an address that may_open_externally() accepts.
  // Otherwise the link is dropped silently, and the opener's own result is ignored.
  void open_outside(const std::string& address) {
    if (config_.open_external && may_open_externally(address)) (void)config_.open_external(address);
  }
  HRESULT on_resource_request(IUnknown* args);
  HRESULT on_web_message(IUnknown* args);
  HRESULT on_navigation(IUnknown* args, bool top_frame);
  HRESULT on_new_window(IUnknown* args);
  HRESULT on_permission(IUnknown* args);
  HRESULT on_process_failed(IUnknown* args);
  HRESULT on_script_dialog(IUnknown* args);

  const ShellConfig config_;
  const ShellHandlers handlers_;
  std::unique_ptr<NativeWindow> window_;
  bool com_initialised_ = false;
  // Stays loaded as long as any object from it is alive; the destructor unloads it after releasing
  // the view, controller and environment.
  HMODULE runtime_library_ = nullptr;
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> webview_;
  // The environment and controller creation, until both are done.
  HRESULT view_outcome_ = E_PENDING;
  // Set only by the destructor. The view callbacks test it before they touch other members.
  bool closed_ = false;
  // Set by the first exit task or by the end of the session. It ends run_until() and turns later
  // exit tasks into no-ops.
  bool quitting_ = false;
  PageLink link_;
};

// Builds the shell in steps that depend on each other: COM, the window's callbacks, the runtime,
// the window, the view and its configuration. A failing step returns its reason at once, and the
// destructor undoes the steps already taken.
Status WebView2Shell::create() {
  // WebView2 needs a single-threaded apartment whose thread pumps messages. The call fails if the
  // thread was already set up as multithreaded. S_FALSE, for a thread already in such an
  // apartment, counts as success and needs its CoUninitialize too.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com)) return fail(msg::thread_cannot_host_view(hresult_text(com)));
  com_initialised_ = true;

  WindowCallbacks callbacks;
  callbacks.close_requested = [this] {
    if (handlers_.on_window_event) handlers_.on_window_event(*this, WindowEvent::CloseRequested);
  };
  callbacks.focus_changed = [this](bool focused) {
    // The window receives messages while start_view() is still waiting for the controller, hence
    // the null checks here and in the size and position callbacks.
    if (focused && controller_) controller_->MoveFocus(0);
    if (handlers_.on_window_event) {
      handlers_.on_window_event(*this, focused ? WindowEvent::Focused : WindowEvent::Unfocused);
    }
  };
  // The view does not follow its parent's size by itself. Sizes reported before the controller
  // exists are skipped, and configure_view() sets the bounds once to make up for them.
  callbacks.resized = [this](RECT client) {
    if (controller_) controller_->put_Bounds(client);
  };
  callbacks.moved = [this] {
    if (controller_) controller_->NotifyParentWindowPositionChanged();
  };
  callbacks.tray_item = [this](std::string_view id) {
    if (handlers_.on_tray_menu) handlers_.on_tray_menu(*this, id);
  };
  callbacks.tray_icon = [this](TrayIconEvent event) {
    if (handlers_.on_tray_icon) handlers_.on_tray_icon(*this, event);
  };
  // Quits directly instead of posting a task as exit() does. Setting quitting_ also keeps an exit
  // task still in the queue from announcing ExitRequested or quitting a second time.
  callbacks.session_ending = [this] {
    if (handlers_.on_run_event) handlers_.on_run_event(*this, RunEvent::SessionEnding);
    quitting_ = true;
    window_->quit(0);
  };
  // Without the runtime no window opens at all.
  const std::optional<fs::path> program = current_executable_path();
  if (!program) return fail(std::string(msg::kProgramFolderUnknown));
  TOVRA_ASSIGN(const FixedRuntime runtime, wv2::find_fixed_runtime(program->parent_path()));
  TOVRA_ASSIGN(window_, NativeWindow::create(config_.window, config_.icon_rgba, std::move(callbacks)));
  // No white frame before a dark page: the window and the view start in the
  // theme's colour.
  if (const std::optional<std::uint32_t> rgb = rgb_of(config_.first_frame_colour)) window_->set_background(*rgb);
  // configure_view() uses webview_ and controller_ without checking them, so it may only follow a
  // successful start_view(). The window is shown after both, when the navigation to the first page
  // has already been requested.
  TOVRA_TRY(start_view(runtime));
  TOVRA_TRY(configure_view());
  if (config_.window.visible) show();
  return {};
}

// Turns an asynchronous start into one that returns when it is done. The runtime makes an
// environment, whose callback asks for a controller, whose callback stores it. Both callbacks
// record their result in view_outcome_, and the message loop is pumped until that is no longer
// E_PENDING.
Status WebView2Shell::start_view(const FixedRuntime& runtime) {
  const std::string where = text::shown_path(runtime.folder);
  const auto unusable = [&where](const std::string& why) {
    return fail(msg::runtime_unusable(where, why));
  };
  // The runtime (and anything it starts) looks here first, so only the
  // fixed runtime is ever used.
  ::SetEnvironmentVariableW(std::wstring(kRuntimeFolderVariable.begin(), kRuntimeFolderVariable.end()).c_str(),
                            runtime.folder.c_str());
  // With this flag, the DLLs the library depends on are looked up from the library's own folder
  // rather than from the program's.
  runtime_library_ = ::LoadLibraryExW(runtime.client_library.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!runtime_library_) {
    return unusable(msg::runtime_library_not_loaded(os_error_text(static_cast<int>(::GetLastError()))));
  }
  // The step through void* lets the function pointer change its type without GCC's warning about
  // casts between incompatible function types.
  auto entry = reinterpret_cast<CreateEnvironmentEntry>(
      reinterpret_cast<void*>(::GetProcAddress(runtime_library_, "CreateWebViewEnvironmentWithOptionsInternal")));
  if (!entry) return unusable(std::string(msg::kRuntimeNoEnvironmentEntry));
  TOVRA_ASSIGN(const fs::path data, user_data_folder(config_.application_id));

  // The version found in the browser program is passed back as the one expected, so the two agree.
  // If none could be read, the oldest supported version stands in for it.
  auto options = new EnvironmentOptions(runtime.version.empty() ? std::wstring(kOldestRuntime) : runtime.version);
  auto on_environment = make_callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                      ICoreWebView2Environment*>(
      kIidEnvironmentCompleted, [this](HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
        if (closed_) return S_OK;
        // A success code without an object would leave nothing to work with, so it is recorded as
        // E_FAIL. The callback still returns S_OK, because the failure travels through
        // view_outcome_.
        if (FAILED(result) || !environment) {
          view_outcome_ = FAILED(result) ? result : E_FAIL;
          return S_OK;
        }
        // Kept beyond this callback because on_resource_request() creates its responses from the
        // environment.
        environment_ = ComPtr<ICoreWebView2Environment>::share(environment);
        auto on_controller =
            make_callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>(
                kIidControllerCompleted, [this](HRESULT made, ICoreWebView2Controller* controller) -> HRESULT {
                  if (closed_) return S_OK;
                  if (FAILED(made) || !controller) {
                    view_outcome_ = FAILED(made) ? made : E_FAIL;
                  } else {
                    controller_ = ComPtr<ICoreWebView2Controller>::share(controller);
                    view_outcome_ = S_OK;
                  }
                  return S_OK;
                });
        const HRESULT asked = environment->CreateCoreWebView2Controller(window_->handle(), on_controller.get());
        // If the request itself is refused, no completion can be counted on. Without this line
        // view_outcome_ could stay E_PENDING and the wait below would not end.
        if (FAILED(asked)) view_outcome_ = asked;
        return S_OK;
      });
  const HRESULT started = entry(true, kFixedRuntimeType, data.c_str(), options, on_environment.get());
  // Gives up this function's own reference whether or not the call succeeded. The runtime holds
  // its own if it still needs the options.
  options->Release();
  if (FAILED(started)) return unusable(msg::view_not_started(hresult_text(started)));
  // Both completions arrive through this thread's message loop, so a blocking wait would never see
  // them. A false result means that pumping stopped before the outcome was known.
  if (!window_->pump_until([this] { return view_outcome_ != E_PENDING; })) {
    return fail(std::string(msg::kWindowClosedEarly));
  }
  if (FAILED(view_outcome_)) return unusable(msg::view_not_created(hresult_text(view_outcome_)));
  if (FAILED(controller_->get_CoreWebView2(webview_.put())) || !webview_) {
    return unusable(std::string(msg::kViewWithoutContent));
  }
  return {};
}

// Wraps each handler so that the tests for a closing shell and for missing arguments are made in
// one place. The iid tells the view which handler interface the object stands for. The token is
// not kept, so handlers stay attached for as long as the view lives.
void WebView2Shell::add_event(HRESULT (STDMETHODCALLTYPE ICoreWebView2::*add)(ICoreWebView2EventHandler*, EventToken*),
                              const GUID& iid, EventCallback body) {
  auto handler = make_callback<ICoreWebView2EventHandler, ICoreWebView2*, IUnknown*>(
      iid, [this, body = std::move(body)](ICoreWebView2* sender, IUnknown* args) -> HRESULT {
        if (closed_ || !args) return S_OK;
        return body(sender, args);
      });
  EventToken token{};
  (webview_.get()->*add)(handler.get(), &token);
}

// Settings, event handlers, filters and the bridge script all have to be in place before Navigate,
// or the first page would load without them. It pumps messages while waiting for the script, so
// window callbacks can run in the middle of it.
Status WebView2Shell::configure_view() {
  ComPtr<ICoreWebView2Settings> settings;
  if (SUCCEEDED(webview_->get_Settings(settings.put())) && settings) {
    // One switch covers the developer tools, the context menus, password saving and form filling.
    const BOOL developer = config_.developer_tools ? TRUE : FALSE;
    settings->put_IsScriptEnabled(TRUE);
    settings->put_IsWebMessageEnabled(TRUE);
    // The page's dialogs are the program's own (on_script_dialog), titled
    // as the window is rather than with the page's address.
    settings->put_AreDefaultScriptDialogsEnabled(FALSE);
    settings->put_AreDevToolsEnabled(developer);
    settings->put_AreDefaultContextMenusEnabled(developer);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    // Password saving and form filling belong to a later settings interface. If the runtime lacks
    // it, these two keep their defaults and the rest still applies.
    ComPtr<ICoreWebView2Settings4> more;
    if (SUCCEEDED(settings->QueryInterface(kIidSettings4, reinterpret_cast<void**>(more.put()))) && more) {
      more->put_IsPasswordAutosaveEnabled(developer);
      more->put_IsGeneralAutofillEnabled(developer);
    }
  }

  add_event(&ICoreWebView2::add_WebResourceRequested, kIidWebResourceRequestedHandler,
            [this](ICoreWebView2*, IUnknown* args) { return on_resource_request(args); });
  add_event(&ICoreWebView2::add_WebMessageReceived, kIidWebMessageReceivedHandler,
            [this](ICoreWebView2*, IUnknown* args) { return on_web_message(args); });
  add_event(&ICoreWebView2::add_NavigationStarting, kIidNavigationStartingHandler,
            [this](ICoreWebView2*, IUnknown* args) { return on_navigation(args, true); });
  // Navigations inside frames follow the same address rules, but pass false so that they do not
  // count as a new page load in link_.
  add_event(&ICoreWebView2::add_FrameNavigationStarting, kIidNavigationStartingHandler,
            [this](ICoreWebView2*, IUnknown* args) { return on_navigation(args, false); });
  add_event(&ICoreWebView2::add_NewWindowRequested, kIidNewWindowRequestedHandler,
            [this](ICoreWebView2*, IUnknown* args) { return on_new_window(args); });
  add_event(&ICoreWebView2::add_PermissionRequested, kIidPermissionRequestedHandler,
            [this](ICoreWebView2*, IUnknown* args) { return on_permission(args); });
  add_event(&ICoreWebView2::add_ProcessFailed, kIidProcessFailedHandler,
            [this](ICoreWebView2*, IUnknown* args) { return on_process_failed(args); });
  add_event(&ICoreWebView2::add_ScriptDialogOpening, kIidScriptDialogOpeningHandler,
            [this](ICoreWebView2*, IUnknown* args) { return on_script_dialog(args); });
  // A page's window.close() never closes the window.
  add_event(&ICoreWebView2::add_WindowCloseRequested, kIidWindowCloseRequestedHandler,
            [](ICoreWebView2*, IUnknown*) { return S_OK; });

  // The view raises WebResourceRequested only for addresses that match a filter, so without these
  // two on_resource_request() would never be called. A refused filter therefore ends the start-up.
  for (const std::wstring& filter : {app_request_filter(), asset_request_filter()}) {
    const HRESULT added = webview_->AddWebResourceRequestedFilter(filter.c_str(), kResourceContextAll);
    if (FAILED(added)) return fail(msg::protocols_refused(hresult_text(added)));
  }
  const std::optional<std::wstring> script = win::to_wide(bridge_script());
  if (!script) return fail(std::string(msg::kBridgeScriptNotText));
  // The page must find the bridge at its first load: it is navigated to
  // once the script is in place.
  auto script_outcome = std::make_shared<HRESULT>(E_PENDING);
  // The callback holds a share of the outcome instead of a reference to a local variable, because
  // it may still be called after this function has returned early.
  auto script_added = make_callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>(
      kIidScriptAddedCompleted, [script_outcome](HRESULT result, LPCWSTR) -> HRESULT {
        *script_outcome = FAILED(result) ? result : S_OK;
        return S_OK;
      });
  HRESULT injected = webview_->AddScriptToExecuteOnDocumentCreated(script->c_str(), script_added.get());
  if (SUCCEEDED(injected)) {
    if (!window_->pump_until([&script_outcome] { return *script_outcome != E_PENDING; })) {
      return fail(std::string(msg::kWindowClosedEarly));
    }
    // The call's own result only says that the request was accepted. The completion's result
    // replaces it, so that the single check below covers both.
    injected = *script_outcome;
  }
  if (FAILED(injected)) return fail(msg::bridge_script_refused(hresult_text(injected)));

  // The controller may have missed earlier size reports, so it is given the window's present
  // client area before the page loads.
  controller_->put_Bounds(window_->client_rect());
  if (const std::optional<std::uint32_t> rgb = rgb_of(config_.first_frame_colour)) colour_view(*controller_.get(), *rgb);
  const std::optional<std::wstring> start = win::to_wide(config_.start_address);
  if (!start) return fail(std::string(msg::kStartAddressNotText));
  const HRESULT navigated = webview_->Navigate(start->c_str());
  if (FAILED(navigated)) return fail(msg::page_not_loaded(hresult_text(navigated)));
  return {};
}

HRESULT WebView2Shell::on_resource_request(IUnknown* raw) {
  // The pointer is reinterpreted without QueryInterface, here and in the other handlers. This
  // holds only while configure_view() ties each handler to the event whose arguments it expects.
  auto* args = static_cast<ICoreWebView2WebResourceRequestedEventArgs*>(static_cast<void*>(raw));
  ComPtr<ICoreWebView2WebResourceRequest> request;
  // Returning without a response leaves the request to the view's normal handling.
  if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
  LPWSTR uri = nullptr;
  if (FAILED(request->get_Uri(&uri))) return S_OK;
  const std::optional<std::string> address = take_string(uri);
  const ProtocolResponse answer = answer_request(config_, address.value_or(""));
  // SHCreateMemStream copies the bytes, so the stream stays valid after answer is destroyed at the
  // end of this function.
  ComPtr<IStream> body;
  *body.put() = ::SHCreateMemStream(reinterpret_cast<const BYTE*>(answer.body.data()),
                                    static_cast<UINT>(answer.body.size()));
  // Only 200, 403 and 404 have a phrase of their own; any other status, such as 500, is sent as
  // "Error".
  const std::wstring reason = answer.status == 200 ? L"OK" : answer.status == 403 ? L"Forbidden"
                              : answer.status == 404 ? L"Not Found"
                                                     : L"Error";
  const std::wstring headers = win::to_wide(response_headers(answer)).value_or(L"");
  ComPtr<ICoreWebView2WebResourceResponse> response;
  if (SUCCEEDED(environment_->CreateWebResourceResponse(body.get(), answer.status, reason.c_str(), headers.c_str(),
                                                        response.put()))) {
    args->put_Response(response.get());
  }
  return S_OK;
}

// Checks where a message came from before anything acts on it. Clipboard requests are answered
// here, and the rest go to on_message along with a function for the reply.
HRESULT WebView2Shell::on_web_message(IUnknown* raw) {
  auto* args = static_cast<ICoreWebView2WebMessageReceivedEventArgs*>(static_cast<void*>(raw));
  if (!handlers_.on_message) return S_OK;
  LPWSTR source = nullptr;
  LPWSTR text = nullptr;
  if (FAILED(args->get_Source(&source))) return S_OK;
  const std::optional<std::string> from = take_string(source);
  // Fails for a message that is not a string.
  std::optional<std::string> line;
  if (SUCCEEDED(args->TryGetWebMessageAsString(&text))) line = take_string(text);
  // A message that was not a string arrives here as an empty optional, and an unreadable sender as
  // an empty address. Whatever is not accepted is dropped without a reply.
  std::optional<std::string> taken = accept_bridge_message(from.value_or(""), line);
  if (!taken) return S_OK;
  // Noted before any reply is queued, since deliver() asks link_ whether a line may go to the
  // page.
  link_.own_page_spoke();
  // These requests never reach on_message. The reply takes the same queue as other lines, so it
  // passes the same checks in deliver().
  if (const std::optional<std::uint64_t> id = clipboard_request_id(*taken)) {
    post_line(clipboard_reply_line(*id, window_->clipboard_text()));
    return S_OK;
  }
  // The reply function holds a plain pointer to this shell, so it must not be called after the
  // shell is destroyed.
  handlers_.on_message(std::move(*taken), [this](std::string reply) { post_line(std::move(reply)); });
  return S_OK;
}

HRESULT WebView2Shell::on_navigation(IUnknown* raw, bool top_frame) {
  auto* args = static_cast<ICoreWebView2NavigationStartingEventArgs*>(static_cast<void*>(raw));
  LPWSTR uri = nullptr;
  // An address that cannot be read is cancelled, because it cannot be checked.
  if (FAILED(args->get_Uri(&uri))) {
    args->put_Cancel(TRUE);
    return S_OK;
  }
  const std::string address = take_string(uri).value_or("");
  if (stays_in_view(config_, address)) {
    // Only a load of the top frame replaces the page that link_ keeps track of.
    if (top_frame) link_.load_started();
    return S_OK;
  }
  // Everything else stays out of the view (a dropped file included); a
  // link the user followed leaves through the opener.
  args->put_Cancel(TRUE);
  // Starts as FALSE, so a failed query counts as not started by the user. A clicked link to
  // another site is cancelled here and passed to the opener; a script's jump to the same address
  // is only cancelled.
  BOOL by_user = FALSE;
  if (SUCCEEDED(args->get_IsUserInitiated(&by_user)) && by_user) open_outside(address);
  return S_OK;
}

HRESULT WebView2Shell::on_new_window(IUnknown* raw) {
  auto* args = static_cast<ICoreWebView2NewWindowRequestedEventArgs*>(static_cast<void*>(raw));
  // No second window of any kind.
  args->put_Handled(TRUE);
  LPWSTR uri = nullptr;
  BOOL by_user = FALSE;
  // The request is already marked as handled, so a failure from here on just means that nothing
  // opens. As in on_navigation(), only the user's own action reaches the opener.
  if (SUCCEEDED(args->get_Uri(&uri))) {
    const std::string address = take_string(uri).value_or("");
    if (SUCCEEDED(args->get_IsUserInitiated(&by_user)) && by_user) open_outside(address);
  }
  return S_OK;
}

HRESULT WebView2Shell::on_permission(IUnknown* raw) {
  auto* args = static_cast<ICoreWebView2PermissionRequestedEventArgs*>(static_cast<void*>(raw));
  LPWSTR uri = nullptr;
  // Stays at -1 if the kind cannot be read, and the SUCCEEDED test below then denies the request.
  int kind = -1;
  const std::string address = SUCCEEDED(args->get_Uri(&uri)) ? take_string(uri).value_or("") : std::string();
  // Reading the clipboard is the page's paste of share links; nothing else
  // is granted, and nothing to another origin.
  const bool allowed =
      SUCCEEDED(args->get_PermissionKind(&kind)) && kind == kPermissionClipboardRead && is_own_origin(address);
  // Setting allow or deny in every case keeps the view from showing a permission prompt of its
  // own.
  args->put_State(allowed ? kPermissionAllow : kPermissionDeny);
  return S_OK;
}

HRESULT WebView2Shell::on_process_failed(IUnknown* raw) {
  auto* args = static_cast<ICoreWebView2ProcessFailedEventArgs*>(static_cast<void*>(raw));
  int kind = -1;
  if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
  // A subframe's, the GPU's or a helper's process: the page itself lives.
  if (kind != kBrowserProcessExited && kind != kRenderProcessExited && kind != kRenderProcessUnresponsive) return S_OK;
  // Without its browser process the view is closed for good.
  const PageLoss loss = kind == kBrowserProcessExited ? link_.process_gone(msg::kViewBrowserEnded, false)
                        : kind == kRenderProcessExited ? link_.process_gone(msg::kViewCrashed)
                                                        : link_.process_gone(msg::kViewUnresponsive);
  // A reload goes to the start address, not to the page that was showing. Without a reload,
  // on_page_lost takes over if it is set; otherwise the program ends with code 1, since the window
  // would have no working page.
  if (loss.reload) {
    const std::optional<std::wstring> start = win::to_wide(config_.start_address);
    if (webview_ && start) webview_->Navigate(start->c_str());
  } else if (handlers_.on_page_lost) {
    handlers_.on_page_lost(*this, loss.reason);
  } else {
    exit(1);
  }
  return S_OK;
}

// Collects the dialog's text during the event, takes a deferral and shows a message box from a
// posted task. Any return without Accept() leaves the dialog cancelled, which is how each early
// exit here ends.
HRESULT WebView2Shell::on_script_dialog(IUnknown* raw) {
  auto* args = static_cast<ICoreWebView2ScriptDialogOpeningEventArgs*>(static_cast<void*>(raw));
  int kind = -1;
  if (FAILED(args->get_Kind(&kind))) return S_OK;
  // Leaving the page asks nothing: the page keeps no unsaved work there.
  if (kind == kScriptDialogBeforeUnload) {
    args->Accept();
    return S_OK;
  }
  // Keeps the text in UTF-16, as MessageBoxW needs it, and frees the string that the getter
  // allocated.
  const auto wide_of = [](LPWSTR text) {
    std::wstring out = text ? std::wstring(text) : std::wstring();
    if (text) ::CoTaskMemFree(text);
    return out;
  };
  // Only the program's own page speaks under the program's title; another
  // origin's dialog is answered as cancelled, unseen.
  LPWSTR from = nullptr;
  const std::optional<std::string> origin = SUCCEEDED(args->get_Uri(&from)) ? take_string(from) : std::nullopt;
  if (!origin || !is_own_origin(*origin)) return S_OK;
  LPWSTR message = nullptr;
  std::wstring shown = SUCCEEDED(args->get_Message(&message)) ? wide_of(message) : std::wstring();
  std::wstring answer;
  if (kind == kScriptDialogPrompt) {
    // A message box takes no typing: a prompt offers its proposed answer
    // to accept or refuse, and never answers what the user did not see.
    LPWSTR proposed = nullptr;
    if (SUCCEEDED(args->get_DefaultText(&proposed))) answer = wide_of(proposed);
    // A prompt "How many?" proposing "3" shows both, separated by an empty line. OK answers "3",
    // and Cancel answers nothing.
    if (!answer.empty()) shown += L"\n\n" + answer;
  }
  // Shown once the event has returned, as the view expects of a dialog
  // that waits for the user; the page waits for the deferral.
  struct Pending {
    ComPtr<ICoreWebView2ScriptDialogOpeningEventArgs> args;
    ComPtr<ICoreWebView2Deferral> deferral;
  };
  auto pending = std::make_shared<Pending>();
  pending->args = ComPtr<ICoreWebView2ScriptDialogOpeningEventArgs>::share(args);
  // The deferral has to be taken before this handler returns, or the event would be finished by
  // then. The shared Pending keeps it and the arguments alive until the task has run.
  if (FAILED(args->GetDeferral(pending->deferral.put())) || !pending->deferral) return S_OK;
  window_->post_task([this, pending, kind, shown = std::move(shown), answer = std::move(answer)] {
    // An alert has only an OK button and reports nothing back. The other kinds reaching this point
    // offer OK and Cancel.
    const bool asks = kind != kScriptDialogAlert;
    const UINT style = MB_APPLMODAL | MB_SETFOREGROUND | (asks ? MB_OKCANCEL | MB_ICONQUESTION : MB_OK | MB_ICONINFORMATION);
    // Titled as the window, as the GTK shell titles its dialogs.
    const std::wstring title = window_->title();
    const bool agreed = ::MessageBoxW(window_->handle(), shown.c_str(), title.c_str(), style) == IDOK;
    // Accept() is called only for OK. A cancelled question needs no call of its own, because
    // completing the deferral without Accept() reports it as cancelled.
    if (!closed_ && asks && agreed) {
      if (kind == kScriptDialogPrompt) pending->args->put_ResultText(answer.c_str());
      pending->args->Accept();
    }
    // Reached whichever button was chosen. The page's script stays blocked until the deferral
    // completes.
    pending->deferral->Complete();
  });
  return S_OK;
}

void WebView2Shell::deliver(const std::string& line) {
  // Nothing of the back end reaches a page of another origin.
  if (closed_ || !link_.may_deliver(shows_own_page())) return;
  const std::optional<std::wstring> wide = win::to_wide(line);
  // PostWebMessageAsString reads up to the first zero character, so a line containing one would
  // arrive cut short. Such a line is dropped whole, as is one that cannot be converted.
  if (!wide || wide->find(L'\0') != std::wstring::npos) return;
  webview_->PostWebMessageAsString(wide->c_str());
}

}  // namespace

// If create() fails, the half-built shell is destroyed on return and the caller gets only the
// reason. On success the caller owns a shell whose first page has been requested, and still has to
// call run().
Result<std::unique_ptr<WebShell>> make_web_shell(ShellConfig config, ShellHandlers handlers) {
  auto shell = std::make_unique<WebView2Shell>(std::move(config), std::move(handlers));
  TOVRA_TRY(shell->create());
  return std::unique_ptr<WebShell>(std::move(shell));
}

}  // namespace tovra::platform::window
