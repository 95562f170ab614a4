#include <cstdlib>
#include <utility>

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

ScopedEnvVar::ScopedEnvVar(std::string name, const std::string& value) : ScopedEnvVar(std::move(name), value.c_str()) {}

ScopedEnvVar::ScopedEnvVar(std::string name, const char* value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value, 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnvVar::~ScopedEnvVar() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1); else ::unsetenv(name_.c_str());
}

}  // namespace tovra::test
