#include "desktop/runtime/cores/core_registry.h"

#include <algorithm>

namespace tovra::runtime {

void CoreRegistry::add(std::int64_t pid, const platform::ExecutableFile& started) {
  // fstat of an open descriptor does not fail in practice; without its
  // identity the entry could never match, and the core's own stop ends it.
  auto image = started.identity();
  if (!image) return;
  add({pid, started.path(), *image});
}

void CoreRegistry::add(RegisteredCore core) {
  std::lock_guard lk(m_);
  std::erase_if(cores_, [&](const RegisteredCore& c) { return c.pid == core.pid; });
  cores_.push_back(std::move(core));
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
