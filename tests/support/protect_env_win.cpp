#include <cstdlib>
#include <utility>

#include "tests/support/protect_env.h"

namespace tovra::test {

// DPAPI protects for the logged-on user; there is no key folder to move.
bool protection_user_can_be_switched() { return false; }

ScopedConfigHome::ScopedConfigHome(const std::filesystem::path&) {}
ScopedConfigHome::~ScopedConfigHome() = default;

ScopedEnvVar::ScopedEnvVar(std::string name, const std::string& value) : ScopedEnvVar(std::move(name), value.c_str()) {}

// An empty value removes the variable.
ScopedEnvVar::ScopedEnvVar(std::string name, const char* value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  ::_putenv_s(name_.c_str(), value ? value : "");
}

// An empty value removes the variable.
ScopedEnvVar::~ScopedEnvVar() { ::_putenv_s(name_.c_str(), old_ ? old_->c_str() : ""); }

}  // namespace tovra::test
