#pragma once
// What the GTK shell does for its page beyond the bridge: the page's script
// dialogs under the program's own title, the clipboard read on the page's
// behalf, and the view's colour before the page paints.

#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/window/web_shell.h"

namespace tovra::platform::window::gtk {

// alert, confirm and prompt of the page as dialogs of the view's window,
// titled as that window is (not "JavaScript - <address>").
// Their buttons say what `labels` holds when the dialog opens; the labels
// outlive the view.
void title_script_dialogs(WebKitWebView* view, const DialogLabels* labels);

// Reads the clipboard's text (GTK's clipboard, so a text another program
// owns comes too) without blocking the loop, and hands the page the reply
// for request `id`, unless `open` turned false meanwhile.
void read_clipboard_for_page(WebKitWebView* view, std::uint64_t id, std::shared_ptr<std::atomic<bool>> open);

// New labels for the menu's items, found by the id each item carries as
// its "tovra-item-id" data.
void relabel_menu(GtkWidget* menu, const std::vector<TrayItem>& items);

// The colour the view shows until the page paints: "#rrggbb", or empty for
// the toolkit's own.
void set_first_frame_colour(WebKitWebView* view, GtkWidget* window, const std::string& colour);

}  // namespace tovra::platform::window::gtk
