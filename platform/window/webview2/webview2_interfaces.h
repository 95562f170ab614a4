/*
 * Gives the compiler binary-compatible views of the WebView2 objects, so that calls through these
 * structs land on the runtime's own methods. In WebView2 control runs from the environment, which
 * creates a controller asynchronously, to the controller, which hosts the view in a window and
 * gives out the ICoreWebView2. That object loads pages and takes event handlers, whose Invoke then
 * receives an argument object for the event. Newer interfaces are reached through QueryInterface
 * with the identifiers at the end. Method order and parameter types are the contract here: a
 * change compiles but calls the wrong code.
 */
#pragma once
// The part of the WebView2 COM interface this shell uses, declared from the
// public interface reference (the SDK's header is not part of this build).
// A COM interface is its vtable: every method keeps its slot in reference
// order, so methods the shell never calls are declared as placeholders
// ("slot_...") that hold their place. The interfaces the runtime calls back
// (handlers, the environment options) are implemented here in full.

#include <windows.h>
#include <objbase.h>
#include <unknwn.h>

// A COM interface has no destructor in its vtable: objects end through
// Release. (Here and in the classes that implement these interfaces.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace tovra::platform::window::wv2 {

// Filled in by the add_ methods and meant for the matching remove_ methods, which are placeholders
// here. It is a single 64-bit value, as the runtime writes it.
struct EventToken {
  INT64 value;
};

// COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL
inline constexpr int kResourceContextAll = 0;
// COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ
inline constexpr int kPermissionClipboardRead = 6;
// COREWEBVIEW2_PERMISSION_STATE_ALLOW / _DENY
inline constexpr int kPermissionAllow = 1;
// These go to put_State; a request left at the default state is decided by the runtime, which may
// ask the user.
inline constexpr int kPermissionDeny = 2;

// Named ahead because the handlers below mention them by pointer before their full declarations.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
// Made by the environment and handed back whole; none of its own methods
// is called.
struct ICoreWebView2WebResourceResponse : IUnknown {};

// The handler interfaces: one Invoke each.
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  // `environment` is usable only when `result` is a success, and needs an AddRef of its own to be
  // kept after the call returns.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* environment) = 0;
};
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  // The same rule holds for `controller`: check the result first, and take a reference to keep it.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* controller) = 0;
};
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
  // `id` names the added script for a later removal, which is only a placeholder below.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR id) = 0;
};
// The event handlers share one shape: Invoke(sender, args).
struct ICoreWebView2EventHandler : IUnknown {
  // `args` is typed as IUnknown so that one C++ type can serve all events. A handler has to cast
  // it to the argument interface of the event it was registered for; nothing checks that the two
  // fit.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, IUnknown* args) = 0;
};

// Fetched with get_Settings. Changes generally take hold with the next navigation, so they belong
// before the first Navigate.
struct ICoreWebView2Settings : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* value) = 0;
  // Switches the message channel between page and host; with FALSE no WebMessageReceived event is
  // raised.
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL* value) = 0;
  // With FALSE the runtime stops drawing alert, confirm and prompt itself and raises
  // ScriptDialogOpening instead.
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL* value) = 0;
  // Concerns the user's zooming by keyboard and wheel, not a zoom factor set by the host.
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL value) = 0;
};
// Present only to keep the slots: Settings3 and Settings4 continue its vtable, so its two methods
// must be counted although they are not called.
struct ICoreWebView2Settings2 : ICoreWebView2Settings {
  virtual HRESULT STDMETHODCALLTYPE slot_get_UserAgent() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_put_UserAgent() = 0;
};
struct ICoreWebView2Settings3 : ICoreWebView2Settings2 {
  virtual HRESULT STDMETHODCALLTYPE get_AreBrowserAcceleratorKeysEnabled(BOOL* value) = 0;
  // Covers browser shortcuts such as reload, find and print; ordinary editing keys keep working.
  virtual HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL value) = 0;
};
// Obtained by asking the settings object for kIidSettings4. An older runtime may not know it, so
// the query can fail, while the base settings remain available.
struct ICoreWebView2Settings4 : ICoreWebView2Settings3 {
  virtual HRESULT STDMETHODCALLTYPE get_IsPasswordAutosaveEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsPasswordAutosaveEnabled(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsGeneralAutofillEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsGeneralAutofillEnabled(BOOL value) = 0;
};

struct ICoreWebView2WebResourceRequest : IUnknown {
  // Strings returned through an LPWSTR* here and in the interfaces below are allocated by the
  // runtime and must be freed by the caller with CoTaskMemFree.
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_put_Uri() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) = 0;
};

// Passed as `args` to the handler of add_WebResourceRequested.
struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_get_Response() = 0;
  // Takes a response made by CreateWebResourceResponse. If none is set, the request goes on as an
  // ordinary one.
  virtual HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) = 0;
};

struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  // The address of the document that sent the message, which is what a check of the origin such as
  // accept_bridge_message needs.
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_get_WebMessageAsJson() = 0;
  // Fails when the page posted something other than a string; the failure has to be handled before
  // the pointer is used.
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* message) = 0;
};

// Serves both add_NavigationStarting and add_FrameNavigationStarting, whose events carry the same
// arguments.
struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_get_IsRedirected() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_get_RequestHeaders() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_get_Cancel() = 0;
  // TRUE stops the navigation and leaves the present page in place.
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
};

struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_put_NewWindow() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_get_NewWindow() = 0;
  // TRUE without a new window supplied means that none opens; otherwise the runtime opens a popup
  // window of its own.
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_get_Handled() = 0;
  // Stands sixth among the own methods here but second in the navigation arguments, so a cast to
  // the wrong argument type would call a different method.
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) = 0;
};

struct ICoreWebView2PermissionRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  // Filled with a permission kind such as kPermissionClipboardRead.
  virtual HRESULT STDMETHODCALLTYPE get_PermissionKind(int* kind) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_get_IsUserInitiated() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_get_State() = 0;
  // Takes kPermissionAllow or kPermissionDeny.
  virtual HRESULT STDMETHODCALLTYPE put_State(int state) = 0;
};

struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
  // Compared with the constants below; other kinds exist, so a handler needs a way out for values
  // it does not know.
  virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(int* kind) = 0;
};
// The kinds of a failed process that concern the page.
inline constexpr int kBrowserProcessExited = 0;
// The view itself survives this, and Reload can bring the page back. After the browser process has
// exited, the web view has to be created anew.
inline constexpr int kRenderProcessExited = 1;
// The process still exists and may recover by itself; the event can be raised repeatedly while it
// hangs.
inline constexpr int kRenderProcessUnresponsive = 2;

// Holds an event open after its handler has returned. Complete has to be called in the end, as the
// page's script stays blocked until then.
struct ICoreWebView2Deferral : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Complete() = 0;
};

// Raised only while the default script dialogs are switched off. A dialog that is not accepted
// counts as cancelled: confirm gives false and prompt gives null.
struct ICoreWebView2ScriptDialogOpeningEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Kind(int* kind) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Message(LPWSTR* message) = 0;
  // OK for a confirm, a prompt (its answer the result text) and a leave.
  virtual HRESULT STDMETHODCALLTYPE Accept() = 0;
  // The text a prompt proposes, the second argument of the page's prompt call.
  virtual HRESULT STDMETHODCALLTYPE get_DefaultText(LPWSTR* text) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_get_ResultText() = 0;
  // Must be set before the event is completed, and has an effect only together with Accept.
  virtual HRESULT STDMETHODCALLTYPE put_ResultText(LPCWSTR text) = 0;
  // Taken inside Invoke when the answer comes later, for instance from a dialog shown after the
  // handler has returned.
  virtual HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) = 0;
};
// The kinds of a page's dialog.
inline constexpr int kScriptDialogAlert = 0;
// Accept makes the page's confirm return true.
inline constexpr int kScriptDialogConfirm = 1;
// The one kind that uses the default text and the result text.
inline constexpr int kScriptDialogPrompt = 2;
// Accept lets the page be left; without it the navigation is dropped.
inline constexpr int kScriptDialogBeforeUnload = 3;

// The web view proper. The slots count on from IUnknown's three: get_Settings is 3, get_Source 4
// and Navigate 5, counted from zero. Dropping one placeholder would move every later method by
// one.
struct ICoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
  // Only starts the load; its outcome comes later through events.
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_NavigateToString() = 0;
  // As with the other add_ methods, the view keeps its own reference to the handler, and `token`
  // receives the registration.
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2EventHandler* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_remove_NavigationStarting() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_add_ContentLoading() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_remove_ContentLoading() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_add_SourceChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_remove_SourceChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_add_HistoryChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_remove_HistoryChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_add_NavigationCompleted() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_remove_NavigationCompleted() = 0;
  // Navigations of iframes are reported here and not through NavigationStarting, so a rule for
  // both needs both registrations.
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2EventHandler* handler,
                                                                 EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_remove_FrameNavigationStarting() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_add_FrameNavigationCompleted() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_remove_FrameNavigationCompleted() = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(ICoreWebView2EventHandler* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_remove_ScriptDialogOpening() = 0;
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2EventHandler* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_remove_PermissionRequested() = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2EventHandler* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_remove_ProcessFailed() = 0;
  // The script runs in each new document before the page's own scripts. Adding it is asynchronous:
  // a Navigate issued before the handler was called may load its first document without the
  // script.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_RemoveScriptToExecuteOnDocumentCreated() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_ExecuteScript() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_CapturePreview() = 0;
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_PostWebMessageAsJson() = 0;
  // Reaches the page as a message event of window.chrome.webview, with the text as its data.
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR message) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2EventHandler* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_remove_WebMessageReceived() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_CallDevToolsProtocolMethod() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_get_BrowserProcessId() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_get_CanGoBack() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_get_CanGoForward() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_GoBack() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_GoForward() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_GetDevToolsProtocolEventReceiver() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_Stop() = 0;
  // Raised for window.open and for links that ask for a new window.
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2EventHandler* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_remove_NewWindowRequested() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_add_DocumentTitleChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_remove_DocumentTitleChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_get_DocumentTitle() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_AddHostObjectToScript() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_RemoveHostObjectFromScript() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_OpenDevToolsWindow() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_add_ContainsFullScreenElementChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_remove_ContainsFullScreenElementChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_get_ContainsFullScreenElement() = 0;
  // Not enough by itself: events come only for addresses matched by a filter added with
  // AddWebResourceRequestedFilter.
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2EventHandler* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_remove_WebResourceRequested() = 0;
  virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, int resource_context) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_RemoveWebResourceRequestedFilter() = 0;
  // Raised when the page calls window.close; the host window is not closed by it.
  virtual HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(ICoreWebView2EventHandler* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_remove_WindowCloseRequested() = 0;
};

// The side of the web view that deals with the host window: place, visibility, focus and lifetime.
struct ICoreWebView2Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) = 0;
  // Does not follow the host window by itself, so hiding or showing that window calls for this
  // too.
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;
  // In pixels of the parent's client area and by value; a client rectangle of 1200 by 900 is
  // passed as 0, 0, 1200, 900.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_get_ZoomFactor() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_put_ZoomFactor() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_add_ZoomFactorChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_remove_ZoomFactorChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_SetBoundsAndZoomFactor() = 0;
  // Reason 0 stands for a focus set by the program.
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_add_MoveFocusRequested() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_remove_MoveFocusRequested() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_add_GotFocus() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_remove_GotFocus() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_add_LostFocus() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_remove_LostFocus() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_add_AcceleratorKeyPressed() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_remove_AcceleratorKeyPressed() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_get_ParentWindow() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_put_ParentWindow() = 0;
  // Wanted when the host window has moved, so that the view can place its popups, such as dropdown
  // lists, correctly.
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  // Shuts the view down explicitly instead of waiting for the last Release; the view's methods
  // fail afterwards.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  // Returns a counted reference that the caller must release.
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) = 0;
};

// COREWEBVIEW2_COLOR
struct Colour {
  // The order is part of the binary layout and differs from COLORREF: an opaque 0x112233 is 0xff,
  // 0x11, 0x22, 0x33.
  BYTE A, R, G, B;
};

// Asked for with kIidController2, and the query fails on a runtime that lacks it.
struct ICoreWebView2Controller2 : ICoreWebView2Controller {
  virtual HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(Colour* colour) = 0;
  // Shown until a page paints, so it is best set before the first Navigate.
  virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Colour colour) = 0;
};

struct ICoreWebView2Environment : IUnknown {
  // The returned HRESULT only tells whether creation started. The controller comes through
  // `handler`, delivered by the calling thread's message loop, which must therefore keep running.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
  // `headers`: CRLF-separated "Name: value" lines.
  virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                              LPCWSTR headers,
                                                              ICoreWebView2WebResourceResponse** response) = 0;
};

// Here the roles are reversed: the runtime calls the getters on an object the host implements.
// Strings handed out must come from CoTaskMemAlloc, because the runtime frees them.
struct ICoreWebView2EnvironmentOptions : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) = 0;
  // Tells the runtime which browser version the host expects at least.
  virtual HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL value) = 0;
};

// Interface identifiers.
inline constexpr GUID kIidController2 = {
    0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
// Names the newest settings interface declared here; the earlier settings methods can be called
// through the same pointer.
inline constexpr GUID kIidSettings4 = {0xcb56846c, 0x4168, 0x4d53, {0xb0, 0x4f, 0x03, 0xb6, 0xd6, 0x79, 0x6f, 0xf2}};
// The options object has to answer this identifier in its QueryInterface, as well as IUnknown's.
inline constexpr GUID kIidEnvironmentOptions = {
    0x2fde08a8, 0x1e9a, 0x4766, {0x8c, 0x05, 0x95, 0xa9, 0xce, 0xb9, 0xd1, 0xc5}};
// The identifiers from here on belong to handlers the host implements; a handler's QueryInterface
// compares the requested identifier with its own.
inline constexpr GUID kIidEnvironmentCompleted = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
inline constexpr GUID kIidControllerCompleted = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr GUID kIidScriptAddedCompleted = {
    0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
// The event handlers share one C++ interface, so the identifier alone tells them apart. Each
// object needs the one that belongs to the add_ method it is passed to.
inline constexpr GUID kIidWebMessageReceivedHandler = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
inline constexpr GUID kIidNavigationStartingHandler = {
    0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
inline constexpr GUID kIidNewWindowRequestedHandler = {
    0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
inline constexpr GUID kIidPermissionRequestedHandler = {
    0x15e1c6a3, 0xc72a, 0x4df3, {0x91, 0xd7, 0xd0, 0x97, 0xfb, 0xec, 0x6b, 0xfd}};
inline constexpr GUID kIidWebResourceRequestedHandler = {
    0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};
inline constexpr GUID kIidProcessFailedHandler = {
    0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};
inline constexpr GUID kIidScriptDialogOpeningHandler = {
    0xef381bf9, 0xafa8, 0x4e37, {0x91, 0xc4, 0x8a, 0xc4, 0x85, 0x24, 0xbd, 0xfb}};
inline constexpr GUID kIidWindowCloseRequestedHandler = {
    0x5c19e9e0, 0x092f, 0x486b, {0xaf, 0xfa, 0xca, 0x82, 0x31, 0x91, 0x30, 0x39}};

}  // namespace tovra::platform::window::wv2

#pragma GCC diagnostic pop
