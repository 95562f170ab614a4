#pragma once
// A desktop of the test's own for the default handlers GIO picks: the web,
// messenger and file-manager handlers, and the JSON file type, all point at
// one recorder program that writes down the arguments it was started with.
// Only the sandbox's applications are visible (never the machine's browser),
// for this process and the programs it starts. Linux only.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/protect_env.h"

namespace tovra::test {

class DesktopHandlerSandbox {
 public:
  // Sets XDG_DATA_HOME, XDG_DATA_DIRS and XDG_CONFIG_DIRS below `dir`; must
  // come before anything in the process asks GIO for an application.
  explicit DesktopHandlerSandbox(const std::filesystem::path& dir);

  // The argument lists of the recorder's starts so far, waiting up to
  // `limit` until there are at least `count`.
  std::vector<std::vector<std::string>> launches(std::size_t count,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  std::filesystem::path record_dir_;
  ScopedEnvVar data_home_;
  ScopedEnvVar data_dirs_;
  ScopedEnvVar config_dirs_;
};

}  // namespace tovra::test
