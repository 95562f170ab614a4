#pragma once
// A folder that no other user can change, made by a test for the programs it
// runs where the runtime takes a program only from such a place (the tunnel
// helper, a core). The build folder will not do: a checkout may lie where
// others can write (under /tmp), and the runtime rightly refuses it there.
//
// Windows: owned by this user, with a protected access list of full control
// for SYSTEM, Administrators and this user only, inherited by what it holds.
// POSIX: mode 0700. The folders above it are the test's temporary folder's.

#include <filesystem>
#include <string>

namespace tovra::test {

// Makes `folder` (its parent must exist, the folder must not). Empty on
// success, else what failed.
std::string make_closed_folder(const std::filesystem::path& folder);

// A copy of `program` under the same name in a closed folder `folder`
// (made here); the copy's path, or empty with `error` set.
std::filesystem::path copy_into_closed_folder(const std::filesystem::path& program,
                                              const std::filesystem::path& folder, std::string& error);

}  // namespace tovra::test
