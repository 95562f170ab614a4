#pragma once
// Whether a process still runs, as Linux's /proc tells it.

#include <cstdint>
#include <fstream>
#include <string>

namespace tovra::test {

// Gone, or a zombie waiting for its reaper: it runs no more.
inline bool process_runs(std::int64_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // pid (comm) state ...: the comm may hold blanks and parentheses.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace tovra::test
