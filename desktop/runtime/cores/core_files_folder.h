#pragma once
// Where a program with administrator rights (root on Linux, elevated on
// Windows) writes what its cores and the tunnel helper read by path: the
// configurations, their check copies, the probes' folders, Xray's lists.
// Another user who could change that folder, or swap it, between the write
// and the core's read would have the core (with those rights) read a file of
// theirs, or lead the write through a link of theirs. Every road (the proxy,
// TUN and AmneziaWG connections, the checks, the probes) asks here first.

#include <filesystem>

#include "common/result.h"

namespace tovra::runtime {

// Always fine without administrator rights: `folder` made absolute. With
// them, `folder` (made by this program when missing: the nearest folder on
// its way that exists stands for it) and the folder above it must be this
// user's or the system's, and the folder must pass
// platform::trusted_elevated_files_folder, judged on the path as given,
// links included. Returns the path to write into and hand to the cores from
// then on: the real one, so no later step resolves the given one again.
// Errors: msg::data_folder_foreign naming a folder of another user,
// msg::data_folder_open_to_others.
Result<std::filesystem::path> check_core_files_folder(const std::filesystem::path& folder);

}  // namespace tovra::runtime
