#pragma once
// The options that only ask about the program (--help, --version): answered
// on standard output before anything else starts, so they need no display,
// data folder or running instance.

#include <optional>

namespace tovra::app {

// The exit status when the arguments asked only that, else nothing.
std::optional<int> answer_information_options(int argc, char** argv);

}  // namespace tovra::app
