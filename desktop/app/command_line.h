#pragma once
// The options that only ask about the program (--help, --version): answered
// on standard output before anything else starts, so they need no display,
// data folder or running instance. An unknown argument is refused as early.

#include <optional>

namespace tovra::app {

// The exit status of a command line the program does not know (EX_USAGE).
inline constexpr int kUsageExitStatus = 64;

// The exit status when the arguments asked only that, or held an argument
// the program does not know (refused with the usage), else nothing.
std::optional<int> answer_information_options(int argc, char** argv);

}  // namespace tovra::app
