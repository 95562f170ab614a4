#include "tests/support/desktop_handler_sandbox.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/temp_dir.h"

namespace tovra::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTypes[] = {"x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/tg",
                                  "inode/directory", "application/json"};

// The sandbox's own folders, made before the variables point at them.
fs::path prepare(const fs::path& dir) {
  const fs::path share = dir / "share";
  const fs::path records = dir / "launches";
  fs::create_directories(share / "applications");
  fs::create_directories(records);
  fs::create_directories(dir / "config-dirs");
  // The machine's MIME database, so folder and file types are known.
  std::error_code ec;
  fs::create_directory_symlink("/usr/share/mime", share / "mime", ec);

  // Each start writes one file: the argument count, then each argument on a
  // line of its own. Programs by full path: the tests set PATH.
  const fs::path recorder = dir / "recorder.sh";
  write_all(recorder, "#!/bin/sh\nout=\"" + records.string() +
                          "/$(/bin/date +%s%N)-$$\"\n{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$out.tmp\"\n"
                          "/bin/mv \"$out.tmp\" \"$out\"\n");
  fs::permissions(recorder, fs::perms::owner_all);

  std::string types;
  std::string defaults = "[Default Applications]\n";
  for (const char* type : kTypes) {
    types += std::string(type) + ";";
    defaults += std::string(type) + "=tovra-test-recorder.desktop\n";
  }
  write_all(share / "applications" / "tovra-test-recorder.desktop",
            "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\nExec=" + recorder.string() +
                " %u\nMimeType=" + types + "\n");
  write_all(dir / "config-dirs" / "mimeapps.list", defaults);
  write_all(share / "applications" / "mimeapps.list", defaults);
  return records;
}

}  // namespace

DesktopHandlerSandbox::DesktopHandlerSandbox(const fs::path& dir)
    : record_dir_(prepare(dir)),
      data_home_("XDG_DATA_HOME", (dir / "share").string()),
      data_dirs_("XDG_DATA_DIRS", (dir / "share").string()),
      config_dirs_("XDG_CONFIG_DIRS", (dir / "config-dirs").string()) {}

std::vector<std::vector<std::string>> DesktopHandlerSandbox::launches(std::size_t count,
                                                                      std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(record_dir_)) {
      if (entry.path().extension() != ".tmp") files.push_back(entry.path());
    }
    if (files.size() >= count || std::chrono::steady_clock::now() >= deadline) {
      std::sort(files.begin(), files.end());
      std::vector<std::vector<std::string>> out;
      for (const fs::path& file : files) {
        std::istringstream in(read_all(file));
        std::string line;
        std::getline(in, line);
        const int argc = std::stoi(line);
        std::vector<std::string> args;
        for (int i = 0; i < argc && std::getline(in, line); ++i) args.push_back(line);
        out.push_back(std::move(args));
      }
      return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tovra::test
