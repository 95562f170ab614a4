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
// tovra-harness --import FILE: prints, on one line, the servers that the
// configuration-text import makes of the file in the form servers.json holds
// them (but with plain values): one JSON array, or, when servers refer to
// provider documents, {"provider_documents": {DIGEST: DOCUMENT, ...},
// "servers": [...]}. The import's error text goes to standard error with exit
// status 1.
//
// tovra-harness --build-config SERVERS_JSON SETTINGS_JSON OUT_DIR: writes the
// core configurations of the first server's connection (build_config_verb.h);
// SERVERS_JSON is read as servers.json is, so what --import prints builds.
//
// tovra-harness --help: this usage on standard output, exit status 0. Any
// other option, or a wrong count of arguments: the usage on standard error,
// exit status 2.
//
// tovra-harness --window-events DATA_DIR: as above, but events leave as the
// window hands them to its page: numbered whole snapshots and smaller
// updates (PageEventEncoder), the next one whole after each "get_snapshot"
// request.
//
// tovra-harness --page-events SNAPSHOT_JSON...: the lines the window sends
// for these snapshots pushed in turn (page_events_verb.h).
//
// Everything behind the loop is the program without its window: the same
// start-up (the single-instance lock, here one per data folder; the removal
// of stale generated configurations; the state loaded by the application
// host) and the same setup work (the left-over core clean-up, the sing-box
// copy into the core folder, the fastest-cache key, launch at login and the
// start-up subscription refresh), then the dispatcher over standard input. Stand-ins for what only Windows has: the registry is the
// platform's registry store (a file-backed stand-in under $XDG_CONFIG_HOME
// on POSIX) and the Windows system folder is taken to be C:\Windows\System32.
// On POSIX the system proxy is the desktop's GSettings; tests run the harness
// with GSETTINGS_BACKEND=keyfile, so it lives under $XDG_CONFIG_HOME too.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "desktop/app/app_host.h"
#include "desktop/app/standard_setup.h"
#include "desktop/app/startup_sequence.h"
#include "desktop/servers/config_import.h"
#include "desktop/shell/bridge_envelope.h"
#include "desktop/shell/event_queue.h"
#include "desktop/shell/launch_at_login.h"
#include "desktop/state/records/server.h"
#include "platform/platform.h"
#include "platform/process_mode.h"
#include "tests/support/harness/build_config_verb.h"
#include "tests/support/harness/page_events_verb.h"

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
  // As servers.json holds them: a provider document once, beside the list
  // of the servers that name it by its digest.
  std::string out;
  const json::Value documents = state::provider_documents_value(*servers);
  const bool with_documents = !documents.as_object().empty();
  if (with_documents) {
    out += R"({"provider_documents":)";
    out += json::to_compact(documents);
    out += R"(,"servers":)";
  }
  state::write_servers_compact(out, *servers);
  if (with_documents) out += '}';
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

// The single-instance lock of one data folder: two harnesses never share a
// folder, while tests on folders of their own run side by side (and beside
// the program).
std::string lock_name_for(const fs::path& data_dir) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(data_dir, ec);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016zx", std::hash<std::string>{}((ec ? data_dir : absolute).generic_string()));
  return std::string("TovraHarness-") + hex;
}

int serve(const fs::path& data_dir, bool window_events) {
  // Replies and events leave through one writer thread, whole lines only.
  shell::EventQueue output(write_stdout);
  shell::LineSnapshotSink plain([&output](std::string line) { output.push(std::move(line)); });
  shell::PageEventSink page([&output](std::string line) { output.push(std::move(line)); });
  state::SnapshotSink& sink = window_events ? static_cast<state::SnapshotSink&>(page) : plain;
  const auto before_dispatch = [&page, window_events](std::string_view command) {
    if (window_events) page.saw_request(command);
  };

  // The program's start-up, with the data folder given and no command line.
  app::StartupOptions startup;
  startup.elevated = platform::is_elevated();
  startup.safe_ui_qa = platform::is_safe_ui_qa();
  startup.host.data_dir = data_dir;
  startup.host.login_paths = {shell::running_program_path};
  startup.lock_name = lock_name_for(data_dir);
  startup.setup = app::standard_setup();
  const std::optional<fs::path> exe = platform::current_executable_path();
  const std::optional<fs::path> exe_dir = exe ? std::optional<fs::path>(exe->parent_path()) : std::nullopt;
  startup.host.connection.resource_dir = exe_dir;
  startup.host.connection.executable = exe;
  const bool safe_ui_qa = startup.safe_ui_qa;
  app::StartupResult started = app::run_startup(std::move(startup), sink);
  if (!started.program) return started.exit_code;
  app::AppHost& host = *started.program->host;

  // The window's setup step, with standard input and output in its place.
  (void)app::run_setup_tasks(host, started.program->resume_connection, safe_ui_qa, {started.program->setup});

  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    shell::answer_request_line(
        host.dispatcher(), line, [&output](std::string reply) { output.push(std::move(reply)); }, before_dispatch);
  }
  host.wait_idle();
  // As at the end of the window's loop: a connection still up is taken down
  // and the system proxy given back.
  host.exit_sequence().on_loop_exit();
  output.flush();
  return 0;
}

}  // namespace

constexpr const char* kUsage =
    "usage: tovra-harness [--window-events] DATA_DIR | --import FILE | "
    "--build-config SERVERS_JSON SETTINGS_JSON OUT_DIR | --page-events SNAPSHOT_JSON... | --help\n";

int main(int argc, char** argv) {
  const std::string_view verb = argc >= 2 ? std::string_view(argv[1]) : std::string_view();
  if (argc == 2 && (verb == "--help" || verb == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 3 && verb == "--import") return import_file(argv[2]);
  if (argc == 5 && verb == "--build-config") return harness::build_config_files(argv[2], argv[3], argv[4]);
  if (argc >= 3 && verb == "--page-events") return harness::print_page_events(argc - 2, argv + 2);
  if (argc == 3 && verb == "--window-events") return serve(fs::path(argv[2]), true);
  // An option is never taken for a data folder of that name.
  if (argc != 2 || verb.starts_with('-')) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return serve(fs::path(argv[1]), false);
}
