#pragma once
// The log and user-facing texts of the program's start and exit, kept
// together so the wording is reviewed in one place.

#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>

#include "common/version.h"

namespace tovra::app::msg {

// exit and elevated restart
inline constexpr std::string_view kSafeUiQaRefused = "Connection controls are disabled in safe UI QA mode";
// The refusal of a restart with the rights TUN needs, in the OS's own way:
// Windows asks its user; Linux has no elevated restart, the program is given
// the capability once, and the advice names this program's own file
// ({path}, quoted for the shell where it needs it).
inline constexpr std::string_view kTunRefusedWindows = "Windows не разрешила запуск VPN в режиме TUN.";
inline std::string tun_refused_linux(std::string_view shell_path) {
  return "Linux не разрешила запуск VPN в режиме TUN: программе нужна возможность CAP_NET_ADMIN "
         "(sudo setcap cap_net_admin+ep " +
         std::string(shell_path) + ").";
}
// A program run from its build folder is told to install first: the
// capability belongs on the installed program (the README's "TUN mode on
// Linux"); {build} and {prefix} are this build's folder and install prefix.
inline std::string tun_refused_build_tree(std::string_view build_dir, std::string_view prefix,
                                          std::string_view installed) {
  return "Linux не разрешила запуск VPN в режиме TUN: программа запущена из папки сборки. Установите её "
         "(sudo cmake --install " +
         std::string(build_dir) + " --prefix " + std::string(prefix) +
         "), дайте установленной программе возможность CAP_NET_ADMIN (sudo setcap cap_net_admin+ep " +
         std::string(installed) + ") и запускайте " + std::string(installed) + " (README, «TUN mode on Linux»).";
}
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
inline constexpr std::string_view kUsage =
    "Usage: tovra_desktop [--connect-after-elevation]\n"
    "       tovra_desktop --help | --version\n"
    "\n"
    "Opens the Tovra Desktop window; when the program already runs, its window is shown instead.\n"
    "\n"
    "  --connect-after-elevation  connect once started (the program's own restart with\n"
    "                             administrator rights passes it; it counts only then)\n"
    "  -h, --help                 print this help and exit\n"
    "  --version                  print the version and exit\n";
// "tovra_desktop: unknown option '--x'", before the usage.
inline std::string unknown_argument(std::string_view argument) {
  return "tovra_desktop: unknown option '" + std::string(argument) + "'\n";
}
inline constexpr std::string_view kElevatedCopyStarted = "elevated copy started; this instance ends";
inline std::string elevated_start_failed(std::string_view reason) {
  return "elevated restart did not start: " + std::string(reason);
}
inline constexpr std::string_view kQuitAfterPrompt = "quit chosen while the elevation prompt was open; quitting now";

// start-up
inline constexpr std::string_view kAnotherInstance = "another Tovra Desktop instance is running; exiting";
inline std::string running_instance_not_shown(std::string_view reason) {
  return "the running instance could not be asked to show its window: " + std::string(reason);
}
inline std::string single_instance_unavailable(std::string_view reason) {
  return "single-instance lock unavailable, starting no second instance: " + std::string(reason);
}
inline std::string starting(bool admin, bool resume_connect) {
  return std::string("Tovra Desktop starting admin=") + (admin ? "true" : "false") +
         " resume_connect=" + (resume_connect ? "true" : "false");
}
inline constexpr std::string_view kInitAppDataPrefix = "failed to init app data: ";
inline constexpr std::string_view kSetupStarted = "application setup started";
inline constexpr std::string_view kSafeUiQaSuffix = " (safe UI QA)";
inline std::string login_setting_not_applied(std::string_view reason) {
#ifdef _WIN32
  return "Windows login setting could not be applied: " + std::string(reason);
#else
  return "login autostart entry could not be applied: " + std::string(reason);
#endif
}

// the crash log
inline constexpr std::string_view kCrashLogFileName = "startup-crash.log";
inline constexpr std::string_view kUnknownPanic = "unknown panic";
inline constexpr std::string_view kUnknownLocation = "unknown";
inline constexpr std::string_view kWindowShellFailed = "window shell run error";

}  // namespace tovra::app::msg
