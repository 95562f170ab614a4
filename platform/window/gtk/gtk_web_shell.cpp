// The web-view shell on Linux: a GTK 3 window holding a WebKitGTK view, the
// program's protocols registered on the web context, the bridge as a script
// message handler, and the tray through libayatana-appindicator.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/single_instance.h"
#include "platform/window/gtk/gtk_protocols.h"
#include "platform/window/gtk/gtk_page_extras.h"
#include "platform/window/gtk/x11_display.h"
#include "platform/window/messages.h"
#include "platform/window/page_link.h"
#include "platform/window/web_shell.h"

namespace tovra::platform::window {

namespace {

namespace fs = std::filesystem;

constexpr const char* kReceiveCall =
    "if (typeof window.__tovraReceive === 'function') window.__tovraReceive(line);";

class GtkWebShell;

// The one shell whose display is watched: Xlib's handler of a lost
// connection takes no user data.
GtkWebShell* g_display_shell = nullptr;

// A task handed to the loop; it runs only while its shell still runs (a
// hop queued late stays in the loop's queue after the shell is gone).
struct LoopTask {
  std::shared_ptr<std::atomic<bool>> open;
  std::function<void()> task;
};

class GtkWebShell final : public WebShell {
 public:
  GtkWebShell(ShellConfig config, ShellHandlers handlers)
      : config_(std::move(config)), handlers_(std::move(handlers)) {}

  ~GtkWebShell() override {
    open_->store(false);
    if (g_display_shell == this) g_display_shell = nullptr;
    for (guint source : signal_sources_) g_source_remove(source);
    if (bus_ && activation_object_) g_dbus_connection_unregister_object(bus_, activation_object_);
    if (bus_name_) g_bus_unown_name(bus_name_);
    if (bus_) g_object_unref(bus_);
    if (indicator_) g_object_unref(indicator_);
    if (window_) gtk_widget_destroy(window_);
    if (context_) g_object_unref(context_);
    if (!tray_icon_dir_.empty()) {
      std::error_code ec;
      fs::remove_all(tray_icon_dir_, ec);
    }
    if (owns_loop_) g_main_context_release(nullptr);
  }

  Status create();
  int run() override;
  void run_until(const std::function<bool()>& done) override {
    while (!quitting_ && !done()) g_main_context_iteration(nullptr, TRUE);
  }

  void post_line(std::string line) override {
    run_on_loop([this, line = std::move(line)] { deliver(line); });
  }

  void run_on_loop(std::function<void()> task) override {
    if (!open_->load()) return;
    auto* hop = new LoopTask{open_, std::move(task)};
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          std::unique_ptr<LoopTask> t(static_cast<LoopTask*>(data));
          if (t->open->load()) t->task();
          return G_SOURCE_REMOVE;
        },
        hop, nullptr);
  }

  void exit(int code) override {
    run_on_loop([this, code] {
      if (quitting_) return;
      quitting_ = true;
      exit_code_ = code;
      if (handlers_.on_run_event) handlers_.on_run_event(*this, RunEvent::ExitRequested);
      // Asked for before the loop runs (during setup), run() skips the loop.
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

  void show() override {
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }
  void hide() override { gtk_widget_hide(window_); }
  void focus() override { gtk_window_present(GTK_WINDOW(window_)); }
  void set_title(const std::string& title) override { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); }

  Status build_tray(const TraySpec& tray) override;
  void relabel_tray(const std::vector<TrayItem>& items) override {
    if (tray_menu_) gtk::relabel_menu(tray_menu_, items);
  }
  void label_dialogs(const DialogLabels& labels) override { dialog_labels_ = labels; }
  bool tray_shown() const override;
  void iconify() override { gtk_window_iconify(GTK_WINDOW(window_)); }

 private:
  void make_web_context();
  Status make_view();
  Result<WebKitUserContentManager*> make_bridge_content();
  void apply_view_settings();
  void connect_view_signals();
  void make_window();
  void fit_window_to_screen();
  void connect_window_signals();
  void watch_end_requests();
  void own_activation_name();
  void on_web_process_terminated(WebKitWebProcessTerminationReason reason);
  void deliver(const std::string& line);
  bool shows_own_page() const {
    const char* uri = webkit_web_view_get_uri(view_);
    return uri && is_own_origin(uri);
  }
  // A new reference to the window icon; the pixels stay in config_.
  GdkPixbuf* window_icon() const {
    return gdk_pixbuf_new_from_data(config_.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr,
                                    nullptr);
  }
  gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void on_script_message(WebKitJavascriptResult* result);
  void open_outside(const std::string& address) {
    if (config_.open_external && may_open_externally(address)) (void)config_.open_external(address);
  }

  const ShellConfig config_;
  const ShellHandlers handlers_;
  const std::shared_ptr<std::atomic<bool>> open_ = std::make_shared<std::atomic<bool>>(true);
  WebKitWebContext* context_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string tray_icon_dir_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* tray_menu_ = nullptr;
  // Read by the view's dialogs on the loop thread, set there too.
  DialogLabels dialog_labels_;
  bool quitting_ = false;
  PageLink link_;
  std::vector<guint> signal_sources_;
  guint bus_name_ = 0;
  guint activation_object_ = 0;
  GDBusConnection* bus_ = nullptr;
  int exit_code_ = 0;
  // Whether this thread holds the loop's context (see create()).
  bool owns_loop_ = false;
};

gboolean GtkWebShell::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // What the view cannot show is not saved anywhere either: no downloads.
    if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* target = webkit_navigation_action_get_request(action);
  const std::string address = webkit_uri_request_get_uri(target) ? webkit_uri_request_get_uri(target) : "";
  // The own origin, and the start address the shell itself loads.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (is_own_origin(address) || address == config_.start_address)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Everything else stays out of the view: a link the user followed leaves
  // through the external opener, the rest (scripted navigation, a dropped
  // file, a new window) is refused.
  if (webkit_navigation_action_is_user_gesture(action) || webkit_navigation_action_get_navigation_type(action) ==
                                                              WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
    open_outside(address);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkWebShell::deliver(const std::string& line) {
  // Nothing of the back end reaches a page of another origin. A string for
  // the page must be UTF-8 without NUL (the JSON writer never makes other).
  if (!view_ || !link_.may_deliver(shows_own_page()) ||
      !g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr)) {
    return;
  }
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "line", g_variant_new_string(line.c_str()));
  // The view reads the arguments during the call but never takes the
  // floating reference: held and released here, or every line (a whole
  // snapshot of thousands of servers) stays in memory for good.
  GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
  webkit_web_view_call_async_javascript_function(view_, kReceiveCall, -1, arguments, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr);
  g_variant_unref(arguments);
}

void GtkWebShell::on_script_message(WebKitJavascriptResult* result) {
  // The view's page is the sender; only the own page may use the bridge.
  if (!shows_own_page() || !handlers_.on_message) return;
  link_.own_page_spoke();
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || !jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  std::string line(text ? text : "");
  g_free(text);
  if (const std::optional<std::uint64_t> id = clipboard_request_id(line)) {
    gtk::read_clipboard_for_page(view_, *id, open_);
    return;
  }
  handlers_.on_message(std::move(line), [this](std::string reply) { post_line(std::move(reply)); });
}

Status GtkWebShell::build_tray(const TraySpec& tray) {
  if (indicator_) return fail(std::string(msg::kTrayExists));
  GtkWidget* menu = gtk_menu_new();
  for (const TrayItem& item : tray.items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
    // The id lives as long as the menu item.
    g_object_set_data_full(G_OBJECT(entry), "tovra-item-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* self, gpointer data) {
                       auto* shell = static_cast<GtkWebShell*>(data);
                       const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(self), "tovra-item-id"));
                       if (shell->handlers_.on_tray_menu && id) shell->handlers_.on_tray_menu(*shell, id);
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  tray_menu_ = menu;
  // The indicator takes its icon from a file: the window icon is written
  // there once. (Its icon-theme-path route reads freed memory in this
  // library version, so a full path is given as the icon's name.)
  std::string icon_name = "network-vpn";
  std::string icon_dir;
  if (config_.icon_rgba.size() == 32u * 32u * 4u) {
    icon_dir = std::string(g_get_user_runtime_dir()) + "/" + tray.id + "-" + std::to_string(getpid());
    const std::string icon_file = icon_dir + "/" + tray.id + ".png";
    GdkPixbuf* icon = window_icon();
    if (g_mkdir_with_parents(icon_dir.c_str(), 0700) == 0 &&
        gdk_pixbuf_save(icon, icon_file.c_str(), "png", nullptr, nullptr)) {
      icon_name = icon_file;
    }
    g_object_unref(icon);
  }
  tray_icon_dir_ = icon_dir;
  indicator_ = app_indicator_new(tray.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator_) return fail(std::string(msg::kTrayNotMade));
  app_indicator_set_title(indicator_, tray.tooltip.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  // The indicator protocol reports no click on the icon itself (a click
  // opens the menu); its one activation, a middle click, is given the
  // first item.
  if (!tray.items.empty()) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    if (children) app_indicator_set_secondary_activate_target(indicator_, GTK_WIDGET(children->data));
    g_list_free(children);
  }
  return {};
}

Status GtkWebShell::create() {
  // The making thread holds the loop's context for the shell's life, so a
  // task another thread hands to the loop always waits for this thread: an
  // unheld context (before run(), between the iterations of run_until) lets
  // GLib run the task at once on the thread that handed it over.
  owns_loop_ = g_main_context_acquire(nullptr) != FALSE;
  if (!owns_loop_) return fail(std::string(msg::kEventLoopHeld));
  make_web_context();
  TOVRA_TRY(make_view());
  make_window();
  webkit_web_view_load_uri(view_, config_.start_address.c_str());
  if (config_.window.visible) show();
  watch_end_requests();
  own_activation_name();
  return {};
}

// A context of its own: the protocols are registered on it, once per shell.
void GtkWebShell::make_web_context() {
  context_ = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Secure contexts, so the page keeps the abilities of an https page
  // (the clipboard) without any network origin.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAssetScheme).c_str());
  webkit_web_context_register_uri_scheme(
      context_, std::string(kAppScheme).c_str(),
      +[](WebKitURISchemeRequest* request, gpointer data) {
        serve_app_request(static_cast<GtkWebShell*>(data)->config_, request);
      },
      this, nullptr);
  webkit_web_context_register_uri_scheme(
      context_, std::string(kAssetScheme).c_str(),
      +[](WebKitURISchemeRequest* request, gpointer data) {
        serve_asset_request(static_cast<GtkWebShell*>(data)->config_, request);
      },
      this, nullptr);
}

Status GtkWebShell::make_view() {
  TOVRA_ASSIGN(WebKitUserContentManager * content, make_bridge_content());
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
                                       nullptr));
  g_object_unref(content);
  gtk::title_script_dialogs(view_, &dialog_labels_);
  apply_view_settings();
  connect_view_signals();
  return {};
}

// The bridge: the page's lines arrive as script messages, and the page-side
// script goes into the top frame of the own origin only.
Result<WebKitUserContentManager*> GtkWebShell::make_bridge_content() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, ("script-message-received::" + std::string(kBridgeHandler)).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                     static_cast<GtkWebShell*>(data)->on_script_message(result);
                   }),
                   this);
  if (!webkit_user_content_manager_register_script_message_handler(content, std::string(kBridgeHandler).c_str())) {
    g_object_unref(content);
    return fail(std::string(msg::kBridgeNotRegistered));
  }
  const std::string allow = std::string(kAppOrigin) + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  return content;
}

void GtkWebShell::apply_view_settings() {
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, config_.developer_tools ? TRUE : FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
}

void GtkWebShell::connect_view_signals() {
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) -> gboolean {
                     return static_cast<GtkWebShell*>(data)->decide_policy(decision, type);
                   }),
                   this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_STARTED) static_cast<GtkWebShell*>(data)->link_.load_started();
                   }),
                   this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
                     static_cast<GtkWebShell*>(data)->on_web_process_terminated(reason);
                   }),
                   this);
  // No second window of any kind.
  g_signal_connect(view_, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
  // The own page may read the clipboard (the welcome card's "From
  // clipboard"); nothing else asks for a device or permission, and every
  // other request, or one from another page, is denied.
  g_signal_connect(view_, "permission-request",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer data) -> gboolean {
                     auto* shell = static_cast<GtkWebShell*>(data);
                     if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request) && shell->shows_own_page()) {
                       webkit_permission_request_allow(request);
                     } else {
                       webkit_permission_request_deny(request);
                     }
                     return TRUE;
                   }),
                   this);
  if (!config_.developer_tools) {
    g_signal_connect(view_, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) -> gboolean { return TRUE; }),
                     nullptr);
  }
}

void GtkWebShell::make_window() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, config_.window.title.c_str());
  fit_window_to_screen();
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_role(window, config_.window.label.c_str());
  if (config_.icon_rgba.size() == 32u * 32u * 4u) {
    GdkPixbuf* icon = window_icon();
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  gtk::set_first_frame_colour(view_, window_, config_.first_frame_colour);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  connect_window_signals();
}

// Within the monitor's work area (a 1366x768 screen has no room for the
// full size), keeping the minimum size.
void GtkWebShell::fit_window_to_screen() {
  int area_width = 0;
  int area_height = 0;
  if (GdkDisplay* display = gdk_display_get_default()) {
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor) {
      GdkRectangle area{};
      gdk_monitor_get_workarea(monitor, &area);
      area_width = area.width;
      area_height = area.height;
    }
  }
  const WindowSize size = fit_window_to_work_area(config_.window, area_width, area_height);
  gtk_window_set_default_size(GTK_WINDOW(window_), size.width, size.height);
  GdkGeometry geometry{};
  geometry.min_width = config_.window.min_width;
  geometry.min_height = config_.window.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
}

void GtkWebShell::connect_window_signals() {
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* shell = static_cast<GtkWebShell*>(data);
                     if (shell->handlers_.on_window_event) {
                       shell->handlers_.on_window_event(*shell, WindowEvent::CloseRequested);
                     }
                     return TRUE;  // the handler decides; the window never closes by itself
                   }),
                   this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* shell = static_cast<GtkWebShell*>(data);
                     if (shell->handlers_.on_window_event) shell->handlers_.on_window_event(*shell, WindowEvent::Focused);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* shell = static_cast<GtkWebShell*>(data);
                     if (shell->handlers_.on_window_event) {
                       shell->handlers_.on_window_event(*shell, WindowEvent::Unfocused);
                     }
                     return FALSE;
                   }),
                   this);
}

void GtkWebShell::watch_end_requests() {
  for (int number : {SIGTERM, SIGHUP, SIGINT}) {
    signal_sources_.push_back(g_unix_signal_add(
        number,
        +[](gpointer data) -> gboolean {
          auto* shell = static_cast<GtkWebShell*>(data);
          if (shell->handlers_.on_end_requested) {
            shell->handlers_.on_end_requested(*shell);
          } else {
            shell->exit(0);
          }
          return G_SOURCE_CONTINUE;
        },
        this));
  }
  // A session that ends closes the display under the program; the toolkit's
  // own handler would end the process at once, with the desktop proxy left
  // on a dead port.
  if (x11::is_x11(gdk_display_get_default())) {
    g_display_shell = this;
    x11::on_connection_lost(+[] {
      if (g_display_shell && g_display_shell->handlers_.on_display_lost) g_display_shell->handlers_.on_display_lost();
    });
  }
}

void GtkWebShell::own_activation_name() {
  if (config_.application_id.empty() || !g_dbus_is_name(config_.application_id.c_str())) return;
  GError* error = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus_) {
    g_clear_error(&error);
    return;
  }
  static const char kIntrospection[] =
      "<node><interface name='org.freedesktop.Application'>"
      "<method name='Activate'><arg type='a{sv}' name='platform_data' direction='in'/></method>"
      "</interface></node>";
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable kVtable = {
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
          GDBusMethodInvocation* invocation, gpointer data) {
        auto* shell = static_cast<GtkWebShell*>(data);
        if (g_strcmp0(method, "Activate") == 0) {
          // A second start: the window comes back, wherever it was.
          shell->show();
          shell->focus();
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      nullptr, nullptr, {}};
  const std::string path = activation_object_path(config_.application_id);
  activation_object_ =
      g_dbus_connection_register_object(bus_, path.c_str(), info->interfaces[0], &kVtable, this, nullptr, nullptr);
  g_dbus_node_info_unref(info);
  bus_name_ = g_bus_own_name_on_connection(bus_, config_.application_id.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                           nullptr, nullptr, nullptr);
}

void GtkWebShell::on_web_process_terminated(WebKitWebProcessTerminationReason reason) {
  const PageLoss loss = link_.process_gone(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? msg::kViewOverMemory
                                           : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API  ? msg::kViewEnded
                                                                                              : msg::kViewCrashed);
  if (loss.reload) {
    webkit_web_view_load_uri(view_, config_.start_address.c_str());
  } else if (handlers_.on_page_lost) {
    handlers_.on_page_lost(*this, loss.reason);
  } else {
    exit(1);
  }
}

bool GtkWebShell::tray_shown() const {
  // A StatusNotifier host (the indicator's own route) ...
  if (bus_) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, nullptr);
    if (reply) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      const bool registered = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
      if (value) g_variant_unref(value);
      g_variant_unref(reply);
      if (registered) return true;
    }
  }
  // ... or an old system tray on the X screen (the indicator's fallback).
  if (x11::system_tray_present(gdk_display_get_default())) return true;
  return false;
}

int GtkWebShell::run() {
  if (handlers_.setup) handlers_.setup(*this);
  if (handlers_.on_run_event) handlers_.on_run_event(*this, RunEvent::Ready);
  if (!quitting_) gtk_main();
  open_->store(false);
  return exit_code_;
}

}  // namespace

Result<std::unique_ptr<WebShell>> make_web_shell(ShellConfig config, ShellHandlers handlers) {
  // The program name becomes the window's class, which desktops match to
  // the program's desktop entry.
  if (!config.application_id.empty() && !g_get_prgname()) g_set_prgname(config.application_id.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return fail(std::string(msg::kNoDisplay));
  auto shell = std::make_unique<GtkWebShell>(std::move(config), std::move(handlers));
  TOVRA_TRY(shell->create());
  return std::unique_ptr<WebShell>(std::move(shell));
}

}  // namespace tovra::platform::window
