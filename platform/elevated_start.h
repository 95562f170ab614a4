#pragma once
// Starting a copy of a program with administrator rights, through the
// operating system's own elevation prompt.

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace tovra::platform {

// Starts `program` elevated with `arguments` and returns once the copy runs
// (or the start failed); does not wait for the copy. Windows: ShellExecuteW
// with the verb "runas" and the arguments quoted as the C runtime parses
// them, which shows the elevation prompt and blocks until it is answered;
// declining it is an error. Linux: always an error, because there is no
// elevation that keeps the user's session: pkexec and sudo start the copy
// as root, with root's data folder and session lock and without the user's
// display, so it would neither be the same program state nor see the first
// instance.
Status start_elevated(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// Whether start_elevated can work here at all: on Windows (the prompt may
// still be declined), never on Linux. A process without the rights it needs
// that cannot ask for them says so before anything it could change itself.
bool elevation_can_be_asked();

}  // namespace tovra::platform
