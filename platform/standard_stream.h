#pragma once
// Standard output and error as bytes: nothing is translated on the way (a
// Windows console program's C runtime would turn each line feed into CR LF).

#include <string>
#include <string_view>
#include <vector>

namespace tovra::platform {

enum class StandardStream { output, error };

// Writes all of `bytes`; errors (a closed stream) are ignored, as a
// program's last words are.
void write_standard_stream(StandardStream stream, std::string_view bytes);

// The program's arguments after its name, as UTF-8 (Windows: from the wide
// command line, not the ANSI code page's argv).
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace tovra::platform
