// A helper program for the platform tests: does one thing that needs a
// process of its own and writes what it saw to a result file.
//   platform_probe lock NAME RESULT        try the lock, release it, exit
//   platform_probe lock-and-die NAME RESULT take the lock, exit without releasing
//   platform_probe env NAME RESULT         "unset" or "set:<value>" of get_env(NAME)
//   platform_probe proxy-on - RESULT       turn the system proxy on and announce it:
//                                          "ok" or "error: <text>"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/single_instance.h"
#include "platform/system_proxy.h"

namespace {

int report(const char* path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string_view mode = argv[1];
  if (mode == "env") {
    const auto value = tovra::platform::get_env(argv[2]);
    return report(argv[3], value ? "set:" + *value : "unset");
  }
  if (mode == "proxy-on") {
    const auto registry = tovra::platform::make_memory_registry();
    const auto proxy = tovra::platform::make_system_proxy(*registry);
    auto done = proxy->write(tovra::platform::ProxySetting::Enable, std::uint32_t{1});
    if (done) done = proxy->announce_change();
    return report(argv[3], done ? "ok" : "error: " + done.error().message);
  }
  if (mode != "lock" && mode != "lock-and-die") return 2;
  auto lock = tovra::platform::try_single_instance_lock(argv[2]);
  if (!lock) return report(argv[3], "error: " + lock.error().message);
  report(argv[3], *lock ? "acquired" : "held");
  // No destructors: only the OS can release the lock now.
  if (mode == "lock-and-die") std::_Exit(0);
  return 0;
}
