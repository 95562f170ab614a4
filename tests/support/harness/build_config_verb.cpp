#include "tests/support/harness/build_config_verb.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json/reader.h"
#include "common/json/value.h"
#include "desktop/coreconfig/connection_files.h"
#include "desktop/coreconfig/sing_box_config.h"
#include "desktop/runtime/cores/core_run_plan.h"
#include "desktop/runtime/own_addresses.h"
#include "desktop/servers/server_identity.h"
#include "desktop/state/records/server.h"
#include "desktop/state/records/settings.h"
#include "desktop/state/store/connection_settings.h"
#include "desktop/state/store/durable.h"
#include "platform/network_interfaces.h"
#include "platform/pending_file.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace tovra::harness {

namespace {

Status run(const char* servers_file, const char* settings_file, const char* out_dir) {
  TOVRA_ASSIGN(std::string servers_text, platform::read_file(fs::path(servers_file)));
  // Either form of servers.json: the list, or the list beside the provider
  // documents its servers name.
  TOVRA_ASSIGN(std::vector<state::TovraServer> servers, state::parse_servers_json(servers_text));
  if (servers.empty()) return fail("the server list is empty");
  // As the program loads a list: a linked server's raw re-derived from its
  // share link.
  servers = servers::normalize_loaded_servers(std::move(servers));
  TOVRA_ASSIGN(std::string settings_text, platform::read_file(fs::path(settings_file)));
  TOVRA_ASSIGN(state::TovraSettings settings, state::parse_settings_json(settings_text));

  // The inputs as a connection makes them: a free port and fresh credentials
  // for a sidecar's hop, a control API secret of this process, the bundled
  // rule sets where the program would find them (OUT_DIR stands for the
  // data folder's config folder).
  const fs::path out(out_dir);
  const std::optional<fs::path> exe = platform::current_executable_path();
  const runtime::CoreSearchRoots roots{exe ? std::optional<fs::path>(exe->parent_path()) : std::nullopt,
                                       out.parent_path() / "core", exe};
  std::vector<net::IpAddress> own_addresses;
  if (!state::is_tun_mode(settings) && settings.allow_lan) {
    TOVRA_ASSIGN(own_addresses, runtime::read_own_addresses(*platform::make_network_interfaces()));
  }
  TOVRA_ASSIGN(state::CheckedServer checked,
               state::check_server_for_run(servers.front(), state::parse_server(servers.front()), settings));
  TOVRA_ASSIGN(const runtime::CoreRunPlan plan,
               runtime::plan_core_run(servers.front(), std::move(checked), settings, out, roots,
                                      coreconfig::make_clash_api_secret(platform::random_bytes),
                                      std::move(own_addresses)));
  for (const coreconfig::ConnectionFile& file : plan.files.files) {
    TOVRA_TRY(platform::write_file_atomically(out / file.name, file.content));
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
