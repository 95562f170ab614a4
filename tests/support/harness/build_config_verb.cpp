#include "tests/support/harness/build_config_verb.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/json/reader.h"
#include "common/json/value.h"
#include "desktop/coreconfig/chained_config.h"
#include "desktop/coreconfig/hysteria_config.h"
#include "desktop/coreconfig/loopback_socks_auth.h"
#include "desktop/coreconfig/sing_box_config.h"
#include "desktop/coreconfig/wireguard_routes.h"
#include "desktop/coreconfig/xray_config.h"
#include "desktop/state/connection_settings.h"
#include "desktop/state/durable.h"
#include "desktop/state/engine_choice.h"
#include "desktop/state/server.h"
#include "desktop/state/settings.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace tovra::harness {

namespace {

// The runtime asks the system for a free port per connection; written files
// only need a stable one.
constexpr std::uint16_t kSidecarPort = 20808;

using Files = std::vector<std::pair<std::string, std::string>>;

// The sidecar's executable name as the program would start it here.
std::string sidecar_process_name(std::string_view stem) {
  std::string name(stem);
  if (std::optional<fs::path> self = platform::current_executable_path()) name += self->extension().string();
  return name;
}

Result<Files> build_files(const state::TovraServer& server, const state::TovraSettings& settings,
                          const fs::path& out) {
  Files files;
  if (state::is_awg_engine_server(server)) {
    TOVRA_ASSIGN(std::string conf, coreconfig::awg_quick_config(server));
    files.emplace_back("TovraAWG.conf", std::move(conf));
    return files;
  }
  const bool xray = state::needs_xray_engine(server);
  if (!xray && !state::is_official_hysteria2_compatible(server)) {
    TOVRA_ASSIGN(json::Value doc,
                 coreconfig::build_sing_box_config(server, settings, out, server.address, std::nullopt));
    files.emplace_back("tovra-sing-box.json", json::to_indented(doc));
    return files;
  }

  std::array<std::uint8_t, coreconfig::kLoopbackSocksAuthBytes> random{};
  TOVRA_TRY(platform::random_bytes(random));
  const coreconfig::LoopbackSocksAuth auth = coreconfig::loopback_socks_auth_from_bytes(random);
  if (xray) {
    TOVRA_ASSIGN(json::Value sidecar, coreconfig::build_xray_config(server, kSidecarPort, auth,
                                                                    state::is_provider_routing_active(settings)));
    files.emplace_back("tovra-xray.json", json::to_indented(sidecar));
  } else {
    TOVRA_ASSIGN(json::Value sidecar, coreconfig::build_hysteria_config(server, kSidecarPort, auth));
    files.emplace_back("tovra-hysteria.json", json::to_indented(sidecar));
  }
  TOVRA_ASSIGN(json::Value chained,
               coreconfig::build_chained_sing_box_config(server, settings, out, kSidecarPort,
                                                         sidecar_process_name(xray ? "xray" : "hysteria"), auth,
                                                         std::nullopt));
  files.emplace_back("tovra-sing-box.json", json::to_indented(chained));
  return files;
}

Status run(const char* servers_file, const char* settings_file, const char* out_dir) {
  TOVRA_ASSIGN(std::string servers_text, platform::read_file(fs::path(servers_file)));
  TOVRA_ASSIGN(json::Value servers_value, json::parse(servers_text));
  TOVRA_ASSIGN(std::vector<state::TovraServer> servers, state::read_server_value(servers_value));
  if (servers.empty()) return fail("the server list is empty");
  TOVRA_ASSIGN(std::string settings_text, platform::read_file(fs::path(settings_file)));
  TOVRA_ASSIGN(state::TovraSettings settings, state::parse_settings_json(settings_text));

  const fs::path out(out_dir);
  TOVRA_ASSIGN(Files files, build_files(servers.front(), settings, out));
  for (const auto& [name, content] : files) TOVRA_TRY(state::write_file_atomically(out / name, content));
  return ok();
}

}  // namespace

int build_config_files(const char* servers_file, const char* settings_file, const char* out_dir) {
  const Status done = run(servers_file, settings_file, out_dir);
  if (done) return 0;
  std::fprintf(stderr, "%s\n", done.error().message.c_str());
  return 1;
}

}  // namespace tovra::harness
