#pragma once
// Test helpers whose implementation differs per OS (test_os_posix.cpp,
// test_os_win.cpp): child processes and clean-up of the real registry.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::test {

// Runs `program` with `args` and this process's environment plus
// `extra_env` ("NAME=value" entries), and returns its exit code; -1 when it
// could not be started or did not exit normally.
int run_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& extra_env = {});

// A program built next to the running test binary ("name" plus the OS's
// executable suffix).
std::filesystem::path sibling_program(const std::string& name);

// Deletes a key and its subkeys from the current user's real registry (with
// reg.exe on Windows); nothing to do where the store lives in the test's
// own folder.
void remove_test_registry_key(std::string_view key_path);

}  // namespace tovra::test
