#pragma once
// The log and user-facing texts of the program's start and exit, kept
// together so the wording is reviewed in one place.

#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>

#include "common/text/text_table.h"

#include "common/version.h"

namespace tovra::app::msg {

// This library's texts (its constants, its functions and its rows).
#define TOVRA_TEXT_FILE "desktop/app/texts.inc"
#define TOVRA_TEXT_ROWS kAppTextRows
#include "common/text/text_table_body.inc"

// Where this build was made and where it installs to (empty: unknown).
struct BuildPlace {
  std::filesystem::path build_dir;
  std::filesystem::path install_prefix;
};
#ifdef _WIN32
inline std::string elevation_refused(const std::filesystem::path&, const BuildPlace& = {}) {
  return std::string(kTunRefusedWindows);
}
#else
// A path as one word of a shell command line: as it is when it holds only
// plain characters, else in single quotes.
inline std::string shell_word(std::string path) {
  const bool plain = path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+") ==
                     std::string::npos;
  if (plain) return path;
  std::string quoted = "'";
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}
inline bool is_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const std::filesystem::path p = path.lexically_normal();
  const std::filesystem::path f = folder.lexically_normal();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty() && std::next(fi) == f.end()) break;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  return pi != p.end();
}
inline std::string elevation_refused(const std::filesystem::path& program, const BuildPlace& place = {}) {
  if (!program.empty() && !place.build_dir.empty() && !place.install_prefix.empty() &&
      is_inside(program, place.build_dir)) {
    return tun_refused_build_tree(shell_word(place.build_dir.string()), shell_word(place.install_prefix.string()),
                                  shell_word((place.install_prefix / "bin" / program.filename()).string()));
  }
  return tun_refused_linux(shell_word(program.empty() ? std::string("tovra_desktop") : program.string()));
}
#endif
inline constexpr std::string_view kConnectAfterElevation = "--connect-after-elevation";

// the command line
inline constexpr std::string_view kHelpOption = "--help";
inline constexpr std::string_view kShortHelpOption = "-h";
inline constexpr std::string_view kVersionOption = "--version";
inline constexpr std::string_view kVersionLine = "Tovra Desktop " TOVRA_VERSION_TEXT "\n";

inline std::string starting(bool admin, bool resume_connect) {
  return std::string("Tovra Desktop starting admin=") + (admin ? "true" : "false") +
         " resume_connect=" + (resume_connect ? "true" : "false");
}
inline std::string login_setting_not_applied(std::string_view reason) {
#ifdef _WIN32
  return "Windows login setting could not be applied: " + std::string(reason);
#else
  return "login autostart entry could not be applied: " + std::string(reason);
#endif
}

// the crash log
inline constexpr std::string_view kCrashLogFileName = "startup-crash.log";
inline constexpr std::string_view kUnknownLocation = "unknown";

}  // namespace tovra::app::msg
