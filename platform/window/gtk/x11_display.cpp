#include "platform/window/gtk/x11_display.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include <string>

namespace tovra::platform::window::x11 {

namespace {
void (*g_lost)() = nullptr;
}  // namespace

bool is_x11(GdkDisplay* display) { return display && GDK_IS_X11_DISPLAY(display); }

bool system_tray_present(GdkDisplay* display) {
  if (!is_x11(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  const Atom atom = XInternAtom(x, selection.c_str(), False);
  return XGetSelectionOwner(x, atom) != None;
}

void on_connection_lost(void (*lost)()) {
  g_lost = lost;
  XSetIOErrorHandler(+[](Display*) -> int {
    if (g_lost) g_lost();
    ::_exit(0);
  });
}

}  // namespace tovra::platform::window::x11
