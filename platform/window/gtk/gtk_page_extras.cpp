#include "platform/window/gtk/gtk_page_extras.h"

#include <gtk/gtk.h>

#include <utility>

#include "platform/window/web_shell.h"

namespace tovra::platform::window::gtk {

namespace {

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
  const DialogLabels& labels = *static_cast<const DialogLabels*>(data);
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  // Leaving the page asks nothing: the page keeps no unsaved work there.
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWindow* parent = GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
  const bool asks = type != WEBKIT_SCRIPT_DIALOG_ALERT;
  GtkWidget* box = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          asks ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                          webkit_script_dialog_get_message(dialog));
  // GTK's stock buttons would speak the system's language, not the page's.
  if (asks) gtk_dialog_add_button(GTK_DIALOG(box), labels.cancel.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(box), labels.ok.c_str(), GTK_RESPONSE_OK);
  const char* title = parent ? gtk_window_get_title(parent) : nullptr;
  gtk_window_set_title(GTK_WINDOW(box), title ? title : "");
  GtkWidget* entry = nullptr;
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(dialog));
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(box))), entry);
    gtk_widget_show(entry);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  // The page waits for the answer, as it does for the view's own dialog.
  const bool agreed = gtk_dialog_run(GTK_DIALOG(box)) == GTK_RESPONSE_OK;
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, agreed);
  if (entry && agreed) webkit_script_dialog_prompt_set_text(dialog, gtk_entry_get_text(GTK_ENTRY(entry)));
  gtk_widget_destroy(box);
  return TRUE;
}

struct ClipboardRead {
  WebKitWebView* view;
  std::uint64_t id;
  std::shared_ptr<std::atomic<bool>> open;
};

void hand_to_page(WebKitWebView* view, const std::string& line) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "line", g_variant_new_string(line.c_str()));
  GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
  webkit_web_view_call_async_javascript_function(
      view, "if (typeof window.__tovraShellReply === 'function') window.__tovraShellReply(line);", -1, arguments,
      nullptr, nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(arguments);
}

}  // namespace

void title_script_dialogs(WebKitWebView* view, const DialogLabels* labels) {
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), const_cast<DialogLabels*>(labels));
}

void read_clipboard_for_page(WebKitWebView* view, std::uint64_t id, std::shared_ptr<std::atomic<bool>> open) {
  auto* read = new ClipboardRead{view, id, std::move(open)};
  gtk_clipboard_request_text(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      +[](GtkClipboard*, const gchar* text, gpointer data) {
        std::unique_ptr<ClipboardRead> r(static_cast<ClipboardRead*>(data));
        if (!r->open->load()) return;
        // GTK gives UTF-8 text, or nothing when no owner offers text.
        const std::string value = text && g_utf8_validate(text, -1, nullptr) ? text : "";
        hand_to_page(r->view, clipboard_reply_line(r->id, value));
      },
      read);
}

void relabel_menu(GtkWidget* menu, const std::vector<TrayItem>& items) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* child = children; child; child = child->next) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(child->data), "tovra-item-id"));
    for (const TrayItem& item : items) {
      if (id && item.id == id) gtk_menu_item_set_label(GTK_MENU_ITEM(child->data), item.label.c_str());
    }
  }
  g_list_free(children);
}

void set_first_frame_colour(WebKitWebView* view, GtkWidget* window, const std::string& colour) {
  GdkRGBA rgba{};
  if (colour.empty() || !gdk_rgba_parse(&rgba, colour.c_str())) return;
  webkit_web_view_set_background_color(view, &rgba);
  // The window behind the view too, for the frame before the view maps.
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = "window { background-color: " + colour + "; }";
  if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(css);
}

}  // namespace tovra::platform::window::gtk
