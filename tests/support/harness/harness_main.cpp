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
// Stand-ins for what only Windows has: the registry is the platform's
// registry store (a file-backed stand-in under $XDG_CONFIG_HOME on POSIX),
// the system proxy left under a lease is written back into that store, and
// the Windows system folder is taken to be C:\Windows\System32.

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <system_error>

#include "common/json/reader.h"
#include "common/json/value.h"
#include "common/sync/task_pool.h"
#include "desktop/servers/config_import.h"
#include "desktop/shell/dispatcher.h"
#include "desktop/shell/launch_at_login.h"
#include "desktop/state/app_state.h"
#include "desktop/state/connection_runtime.h"
#include "desktop/state/snapshot.h"
#include "desktop/shell/startup_load.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "tests/support/harness/build_config_verb.h"

namespace fs = std::filesystem;
using namespace tovra;

namespace {

// Whole lines only, from any thread.
class OutputLines {
 public:
  void write(std::string line) {
    line += '\n';
    const std::lock_guard<std::mutex> lock(m_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex m_;
};

class PrintingSink final : public state::SnapshotSink {
 public:
  explicit PrintingSink(OutputLines& out) : out_(out) {}
  void emit_snapshot(const state::AppSnapshot& snapshot) override {
    std::string line = R"({"event":"snapshot","payload":)";
    state::serialize_snapshot(snapshot, line);
    line += '}';
    out_.write(std::move(line));
  }

 private:
  OutputLines& out_;
};

std::string reply_line(const json::Value* id, const shell::CommandReply& reply) {
  std::string line = "{";
  if (id != nullptr) {
    line += R"("id":)";
    json::write_compact(line, *id);
    line += ',';
  }
  if (reply) {
    line += R"("ok":)";
    line += *reply;
  } else {
    line += R"("err":)";
    json::write_string(line, reply.error().message);
  }
  line += '}';
  return line;
}

// Writes the saved proxy values back into the registry store, as the
// Windows restore does with the real registry, then drops the lease file.
Status restore_proxy_into(platform::RegistryStore& registry, const state::WindowsProxyState& original,
                          const fs::path& lease_file) {
  Error errors;
  auto put = [&](std::string_view name, const std::optional<platform::RegistryValue>& value) {
    Status done = value ? registry.write(platform::kInternetSettingsKey, name, *value)
                        : registry.remove(platform::kInternetSettingsKey, name);
    if (!done) errors.append(done.error().message);
  };
  put("ProxyServer", original.server ? std::optional<platform::RegistryValue>(*original.server) : std::nullopt);
  put("ProxyEnable", original.enabled ? std::optional<platform::RegistryValue>(*original.enabled) : std::nullopt);
  put("ProxyOverride", original.bypass ? std::optional<platform::RegistryValue>(*original.bypass) : std::nullopt);
  if (!errors.message.empty()) return fail(std::move(errors));

  std::error_code ec;
  fs::remove(lease_file, ec);
  if (ec) {
    return fail("failed to remove Windows proxy lease " + lease_file.string() + ": " +
                platform::os_error_text(ec.value()));
  }
  return ok();
}

Result<fs::path> stand_in_system_dir_join(std::string_view relative) {
  return fs::path("C:\\Windows\\System32\\" + std::string(relative));
}

// Answers one input line.
void handle_line(shell::Dispatcher& dispatcher, OutputLines& out, const std::string& line) {
  auto request = json::parse(line);
  if (!request || !request->is_object()) {
    const std::string why = request ? "not a JSON object" : request.error().message;
    out.write(reply_line(nullptr, fail("bad request: " + why)));
    return;
  }
  const json::Value* id_member = request->get("id");
  std::optional<json::Value> id;
  if (id_member != nullptr) id = *id_member;
  const std::string* name = request->get_string("cmd");
  if (name == nullptr) {
    out.write(reply_line(id ? &*id : nullptr, fail("bad request: \"cmd\" must be a string")));
    return;
  }
  json::Value args = json::Object{};
  if (const json::Value* given = request->get("args")) args = *given;

  const std::string command = *name;
  const bool handled = dispatcher.dispatch_command(
      command, std::move(args), [&out, id](shell::CommandReply reply) {
        out.write(reply_line(id ? &*id : nullptr, reply));
      });
  if (!handled) out.write(reply_line(id ? &*id : nullptr, fail(shell::command_not_found_text(command))));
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
  const state::AppPaths paths = state::AppPaths::under(fs::path(argv[1]));
  for (const fs::path& folder : {paths.core_dir, paths.logs_dir, paths.config_dir}) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
      std::fprintf(stderr, "failed to init app data: %s\n", platform::os_error_text(ec.value()).c_str());
      return 1;
    }
  }

  const std::unique_ptr<platform::RegistryStore> registry = platform::make_system_registry();
  state::TovraAppState app_state(paths);
  shell::load_state_at_start(app_state, [&](const state::WindowsProxyState& original, const fs::path& lease) {
    return restore_proxy_into(*registry, original, lease);
  });

  OutputLines out;
  state::IdleConnectionRuntime runtime;
  shell::RegistryLaunchAtLogin launch_at_login(*registry, {shell::running_program_path, stand_in_system_dir_join});
  PrintingSink sink(out);
  state::AppHandle app{runtime, launch_at_login, sink};

  sync::TaskPool pool;
  shell::Dispatcher dispatcher(app, app_state, pool);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    handle_line(dispatcher, out, line);
  }
  pool.wait_idle();
  return 0;
}
