// Owns the display's clipboard from a process of its own, as a browser or a
// messenger does after the user copied a link: sets TEXT, says "ready" on
// standard output and serves the clipboard until it is ended.
//
//   clipboard_owner TEXT
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2 || !gtk_init_check(nullptr, nullptr)) return 2;
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), argv[1], -1);
  std::puts("ready");
  std::fflush(stdout);
  gtk_main();
  return 0;
}
