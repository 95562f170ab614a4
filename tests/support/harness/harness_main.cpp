// tovra-harness DATA_DIR: the real back end on one data folder, driven over
// standard input and output the way the interface drives it over its bridge.
//
// Input: one JSON object per line, {"cmd": NAME, "args": {...}, "id": ANY};
// "args" and "id" may be left out. Output: one line per reply,
// {"id": ANY, "ok": VALUE} or {"id": ANY, "err": TEXT} ("id" only when the
// request had one; asynchronous replies come in no fixed order), and one line
// per pushed event, {"event": "snapshot", "payload": SNAPSHOT}. A line that is
// not such a request gets an "err" reply starting with "bad request: ".
// The program ends when its input ends, once every started command replied.
//
// tovra-harness --import FILE: prints, as one JSON array, the servers that the
// configuration-text import makes of the file, or the import's error text on
// standard error with exit status 1.
//
// tovra-harness --build-config SERVERS_JSON SETTINGS_JSON OUT_DIR: writes the
// core configurations of the first server's connection (build_config_verb.h).
//
// Everything behind the loop is the application host the window uses
// (desktop/app). Stand-ins for what only Windows has: the registry is the
// platform's registry store (a file-backed stand-in under $XDG_CONFIG_HOME
// on POSIX) and the Windows system folder is taken to be C:\Windows\System32.
// On POSIX the system proxy is the desktop's GSettings; tests run the harness
// with GSETTINGS_BACKEND=keyfile, so it lives under $XDG_CONFIG_HOME too.

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/app_host.h"
#include "desktop/servers/config_import.h"
#include "desktop/shell/bridge_envelope.h"
#include "desktop/shell/event_queue.h"
#include "desktop/shell/launch_at_login.h"
#include "desktop/state/server.h"
#include "platform/platform.h"
#include "tests/support/harness/build_config_verb.h"

namespace fs = std::filesystem;
using namespace tovra;

namespace {

void write_stdout(std::string line) {
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

int import_file(const char* file) {
  Result<std::string> text = platform::read_file(fs::path(file));
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().message.c_str());
    return 1;
  }
  Result<std::vector<state::TovraServer>> servers = servers::import_config_text(*text);
  if (!servers) {
    std::fprintf(stderr, "%s\n", servers.error().message.c_str());
    return 1;
  }
  std::string out;
  state::write_servers_compact(out, *servers);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int serve(const fs::path& data_dir) {
  // Replies and events leave through one writer thread, whole lines only.
  shell::EventQueue output(write_stdout);
  shell::LineSnapshotSink sink([&output](std::string line) { output.push(std::move(line)); });
  Result<std::unique_ptr<app::AppHost>> host =
      app::AppHost::start({data_dir, {shell::running_program_path}, {}}, sink);
  if (!host) {
    std::fprintf(stderr, "%s\n", host.error().message.c_str());
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    shell::answer_request_line((*host)->dispatcher(), line, [&output](std::string reply) {
      output.push(std::move(reply));
    });
  }
  (*host)->wait_idle();
  // As at the end of the window's loop: a connection still up is taken down
  // and the system proxy given back.
  (*host)->exit_sequence().on_loop_exit();
  output.flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--import") return import_file(argv[2]);
  if (argc == 5 && std::string_view(argv[1]) == "--build-config") {
    return harness::build_config_files(argv[2], argv[3], argv[4]);
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: tovra-harness DATA_DIR | --import FILE | --build-config SERVERS_JSON SETTINGS_JSON OUT_DIR\n");
    return 2;
  }
  return serve(fs::path(argv[1]));
}
