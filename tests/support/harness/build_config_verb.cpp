#include "tests/support/harness/build_config_verb.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json/reader.h"
#include "common/json/value.h"
#include "desktop/coreconfig/connection_files.h"
#include "desktop/coreconfig/loopback_socks_auth.h"
#include "desktop/coreconfig/sing_box_config.h"
#include "desktop/state/durable.h"
#include "desktop/state/server.h"
#include "desktop/state/settings.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace tovra::harness {

namespace {

// The runtime asks the system for a free port per connection; written files
// only need a stable one.
constexpr std::uint16_t kSidecarPort = 20808;

Result<coreconfig::ConnectionInputs> verb_inputs(const fs::path& out) {
  std::array<std::uint8_t, coreconfig::kLoopbackSocksAuthBytes> random{};
  TOVRA_TRY(platform::random_bytes(random));
  coreconfig::ConnectionInputs inputs{
      .config_dir = out,
      .sidecar_port = kSidecarPort,
      .socks_auth = coreconfig::loopback_socks_auth_from_bytes(random),
      .clash_api_secret = coreconfig::make_clash_api_secret(platform::random_bytes),
      .program_suffix = {},
      .rule_set_folder = {},
  };
  // The sidecar's executable name as the program would start it here.
  if (std::optional<fs::path> self = platform::current_executable_path()) {
    inputs.program_suffix = self->extension().string();
  }
  return inputs;
}

Status run(const char* servers_file, const char* settings_file, const char* out_dir) {
  TOVRA_ASSIGN(std::string servers_text, platform::read_file(fs::path(servers_file)));
  TOVRA_ASSIGN(json::Value servers_value, json::parse(servers_text));
  TOVRA_ASSIGN(std::vector<state::TovraServer> servers, state::read_server_value(servers_value));
  if (servers.empty()) return fail("the server list is empty");
  TOVRA_ASSIGN(std::string settings_text, platform::read_file(fs::path(settings_file)));
  TOVRA_ASSIGN(state::TovraSettings settings, state::parse_settings_json(settings_text));

  const fs::path out(out_dir);
  TOVRA_ASSIGN(coreconfig::ConnectionInputs inputs, verb_inputs(out));
  TOVRA_ASSIGN(coreconfig::ConnectionFiles built, coreconfig::build_connection_files(servers.front(), settings, inputs));
  for (const coreconfig::ConnectionFile& file : built.files) {
    TOVRA_TRY(state::write_file_atomically(out / file.name, file.content));
  }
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
