// A second process for the start-up tests: runs the program's start-up on a
// data folder, or crashes with the crash handler installed, and writes what
// happened to a result file.
//   startup_probe run DATA_DIR LOCK RESULT [--elevated] [ARG...]
//       "started resume=<true|false>", or "ended <exit code>" (also the exit code)
//   startup_probe crash LOGS_DIR
//       installs the crash handler and throws an exception nobody catches

#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "desktop/app/startup_crash_log.h"
#include "desktop/app/startup_sequence.h"

namespace {

class NoEvents final : public tovra::state::SnapshotSink {
 public:
  void emit_snapshot(const tovra::state::AppSnapshot&) override {}
};

void report(const char* path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tovra;
  if (argc == 3 && std::string_view(argv[1]) == "crash") {
    app::install_crash_handler(argv[2]);
    throw std::runtime_error("probe crashed on purpose");
  }
  if (argc < 5 || std::string_view(argv[1]) != "run") return 2;
  app::StartupOptions options;
  options.host.data_dir = argv[2];
  options.host.login_paths = {shell::running_program_path};
  options.lock_name = argv[3];
  options.setup = app::standard_setup();
  for (int i = 5; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--elevated") {
      options.elevated = true;
    } else {
      options.arguments.emplace_back(argv[i]);
    }
  }
  NoEvents events;
  app::StartupResult result = app::run_startup(std::move(options), events);
  if (result.program) {
    report(argv[4], std::string("started resume=") + (result.program->resume_connection ? "true" : "false"));
    return 0;
  }
  report(argv[4], "ended " + std::to_string(result.exit_code));
  return result.exit_code;
}
