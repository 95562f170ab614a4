#include <cstdlib>

#include "tests/support/protect_env.h"

namespace tovra::test {

bool protection_user_can_be_switched() { return true; }

ScopedConfigHome::ScopedConfigHome(const std::filesystem::path& dir) {
  if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_ = old;
  std::filesystem::create_directories(dir);
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  set_ = true;
}

ScopedConfigHome::~ScopedConfigHome() {
  if (!set_) return;
  if (old_) ::setenv("XDG_CONFIG_HOME", old_->c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace tovra::test
