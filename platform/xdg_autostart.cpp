#include "platform/xdg_autostart.h"

#include "common/text/text.h"
#include "platform/platform.h"

namespace tovra::platform {

Result<std::filesystem::path> xdg_autostart_dir() {
  if (const auto config = get_env("XDG_CONFIG_HOME"); config && !config->empty() && (*config)[0] == '/') {
    return std::filesystem::path(*config) / "autostart";
  }
  if (const auto home = get_env("HOME"); home && !home->empty() && (*home)[0] == '/') {
    return std::filesystem::path(*home) / ".config" / "autostart";
  }
  return fail("the autostart folder is unknown: neither XDG_CONFIG_HOME nor HOME names an absolute folder");
}

Result<std::string> autostart_entry_text(const std::filesystem::path& program) {
  const std::string path = program.string();
  if (path.empty() || path[0] != '/') return fail("the program path " + path + " is not absolute");
  if (!text::is_valid_utf8(path)) return fail("the program path is not valid UTF-8");
  // Exec is a string value (its own backslash escapes) holding a command
  // line (quoted arguments with \" \` \$ \\ inside quotes). A '%' inside a
  // quoted argument has no defined meaning (launchers differ on it), so such
  // a path is refused rather than written in a form some desktop misreads.
  std::string exec = "\"";
  for (const char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("the program path holds a control character, which an autostart entry cannot carry");
    }
    switch (c) {
      case '"':
      case '`':
      case '$':
        exec += "\\\\";  // the quoting's backslash, itself escaped for the string value
        exec += c;
        break;
      case '\\':
        exec += "\\\\\\\\";
        break;
      case '%':
        return fail("the program path holds a '%', which an autostart entry cannot carry");
      default:
        exec += c;
    }
  }
  exec += '"';
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tovra Desktop\n"
         "Exec=" +
         exec +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace tovra::platform
