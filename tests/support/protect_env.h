#pragma once
// Points the user's protection key at a folder of the test, so tests never
// touch the real user's key, and can play "another user" by switching it.
// On Windows the protection is DPAPI under the real user, and this does
// nothing.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace tovra::test {

class ScopedConfigHome {
 public:
  explicit ScopedConfigHome(const std::filesystem::path& dir) {
#ifndef _WIN32
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_ = old;
    std::filesystem::create_directories(dir);
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
#else
    (void)dir;
#endif
  }
  ~ScopedConfigHome() {
#ifndef _WIN32
    if (old_) ::setenv("XDG_CONFIG_HOME", old_->c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
#endif
  }
  ScopedConfigHome(const ScopedConfigHome&) = delete;
  ScopedConfigHome& operator=(const ScopedConfigHome&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace tovra::test
