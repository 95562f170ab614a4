#include "desktop/runtime/cores/core_registry.h"

#include <algorithm>

namespace tovra::runtime {

void CoreRegistry::add(std::int64_t pid, std::filesystem::path program) {
  std::lock_guard lk(m_);
  std::erase_if(cores_, [&](const RegisteredCore& c) { return c.pid == pid; });
  cores_.push_back({pid, std::move(program)});
}

void CoreRegistry::remove(std::int64_t pid) {
  std::lock_guard lk(m_);
  std::erase_if(cores_, [&](const RegisteredCore& c) { return c.pid == pid; });
}

std::vector<RegisteredCore> CoreRegistry::entries() const {
  std::lock_guard lk(m_);
  return cores_;
}

}  // namespace tovra::runtime
