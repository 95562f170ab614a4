#include "platform/xdg_autostart.h"

#include "common/text/text.h"
#include "platform/messages.h"
#include "platform/platform.h"

namespace tovra::platform {

Result<std::filesystem::path> xdg_autostart_dir() {
  if (const auto config = get_env("XDG_CONFIG_HOME"); config && !config->empty() && (*config)[0] == '/') {
    return std::filesystem::path(*config) / "autostart";
  }
  if (const auto home = get_env("HOME"); home && !home->empty() && (*home)[0] == '/') {
    return std::filesystem::path(*home) / ".config" / "autostart";
  }
  return fail(std::string(msg::kAutostartFolderUnknown));
}

Result<std::string> autostart_entry_text(const std::filesystem::path& program) {
  const std::string path = program.string();
  if (path.empty() || path[0] != '/') return fail(msg::autostart_program_not_absolute(path));
  if (!text::is_valid_utf8(path)) return fail(std::string(msg::kAutostartProgramNotUtf8));
  // Exec is a string value (its own backslash escapes) holding a command
  // line (quoted arguments with \" \` \$ \\ inside quotes). A '%' inside a
  // quoted argument has no defined meaning (launchers differ on it), so such
  // a path is refused rather than written in a form some desktop misreads.
  std::string exec = "\"";
  for (const char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail(std::string(msg::kAutostartProgramControlCharacter));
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
        return fail(std::string(msg::kAutostartProgramPercent));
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
