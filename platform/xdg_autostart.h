#pragma once
// The XDG autostart entry that starts the program at the user's login on a
// Linux desktop: where the folder is, and the entry's text. Writing and
// removing the file is the caller's (through its crash-safe file write).

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tovra::platform {

inline constexpr std::string_view kAutostartEntryFileName = "tovra-desktop.desktop";

// $XDG_CONFIG_HOME/autostart when XDG_CONFIG_HOME is an absolute path (the
// base directory rules ignore a relative one), else $HOME/.config/autostart.
// Fails when neither gives an absolute folder.
Result<std::filesystem::path> xdg_autostart_dir();

// A desktop entry of type Application whose Exec line runs `program` with no
// arguments. The path is quoted and escaped by the entry's rules, so blanks,
// quotes, backslashes, '$' and '`' reach the program as they are. Fails for
// a path the format cannot carry (a control character, a '%', bytes that
// are not UTF-8) or one that is not absolute.
Result<std::string> autostart_entry_text(const std::filesystem::path& program);

}  // namespace tovra::platform
