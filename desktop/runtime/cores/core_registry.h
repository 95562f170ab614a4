#pragma once
// The connection cores this program has started and not yet seen end: the
// only processes besides start-up strays that the stale-core clean-up may
// end. The temporary cores of pings and checks are never entered, so a
// clean-up during a connect leaves a running ping alone.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <vector>

namespace tovra::runtime {

struct RegisteredCore {
  std::int64_t pid = 0;
  std::filesystem::path program;  // the verified file it was started from
};

class CoreRegistry {
 public:
  void add(std::int64_t pid, std::filesystem::path program);
  void remove(std::int64_t pid);
  std::vector<RegisteredCore> entries() const;

 private:
  mutable std::mutex m_;
  std::vector<RegisteredCore> cores_;
};

}  // namespace tovra::runtime
