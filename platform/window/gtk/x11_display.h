#pragma once
// What the GTK shell asks of an X11 display directly, kept apart because
// Xlib's headers define macros (Status, None, ...) that clash with ours.

#include <gdk/gdk.h>

namespace tovra::platform::window::x11 {

// Whether `display` is an X11 display.
bool is_x11(GdkDisplay* display);

// Whether an old-style system tray (XEmbed) owns the screen's tray selection.
bool system_tray_present(GdkDisplay* display);

// Replaces the toolkit's handler of a lost display connection: `lost` runs,
// then the process ends with status 0.
void on_connection_lost(void (*lost)());

}  // namespace tovra::platform::window::x11
