#pragma once
// The Windows command line of a child: the program and its arguments joined
// so that the C runtime's parser (and CommandLineToArgvW) gives back exactly
// the same arguments. OS-free, so its rules are tested everywhere.

#include <string>
#include <string_view>
#include <vector>

namespace tovra::platform {

// One argument, quoted when it is empty or holds a blank, tab, line feed,
// vertical tab or quote: backslashes before a quote and at the end are
// doubled, a quote becomes \".
std::string quote_command_line_argument(std::string_view arg);

// The program is always quoted (its parsing knows no escapes, and a path
// holds no quotes); the arguments follow, each quoted as needed.
std::string build_command_line(std::string_view program, const std::vector<std::string>& args);

}  // namespace tovra::platform
