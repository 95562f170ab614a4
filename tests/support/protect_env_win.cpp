#include "tests/support/protect_env.h"

namespace tovra::test {

// DPAPI protects for the logged-on user; there is no key folder to move.
bool protection_user_can_be_switched() { return false; }

ScopedConfigHome::ScopedConfigHome(const std::filesystem::path&) {}
ScopedConfigHome::~ScopedConfigHome() = default;

}  // namespace tovra::test
