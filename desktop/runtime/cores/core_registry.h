#pragma once
// The connection cores this program has started and not yet seen end: the
// only processes besides start-up strays that the stale-core clean-up may
// end. The temporary cores of pings and checks are never entered, so a
// clean-up during a connect leaves a running ping alone.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/executable_file.h"

namespace tovra::runtime {

// A core as it was started: the verified file, and what the process runs
// (that file, or on Linux its sealed copy, which has no path and is made
// anew for every start): a process found under its id that runs something
// else is not this core. No start time is compared: a clock step after the
// start would make the core look younger than its entry and keep it from
// the clean-up.
struct RegisteredCore {
  std::int64_t pid = 0;
  std::filesystem::path program;
  platform::FileIdentity image;
};

class CoreRegistry {
 public:
  // Enters the core `pid` started just now from `started` (the open file or
  // sealed copy it was started from).
  void add(std::int64_t pid, const platform::ExecutableFile& started);
  void add(RegisteredCore core);
  void remove(std::int64_t pid);
  std::vector<RegisteredCore> entries() const;

 private:
  mutable std::mutex m_;
  std::vector<RegisteredCore> cores_;
};

}  // namespace tovra::runtime
