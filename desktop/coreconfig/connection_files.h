#pragma once
// The files one connection runs: the engine its server goes to and, for that
// engine, each configuration under the name the program writes it as.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/ip_address.h"
#include "common/result.h"
#include "desktop/coreconfig/engine_table.h"
#include "desktop/coreconfig/loopback_socks_auth.h"
#include "desktop/state/records/engine_choice.h"
#include "desktop/state/records/server.h"
#include "desktop/state/records/settings.h"
#include "desktop/state/store/connection_settings.h"

namespace tovra::coreconfig {

struct ConnectionFile {
  std::string name;     // the engine table's file name
  std::string content;  // indented JSON, or the AmneziaWG quick configuration
  bool operator==(const ConnectionFile&) const = default;
};

struct ConnectionFiles {
  state::ConnectionEngine engine = state::ConnectionEngine::SingBox;
  // A sidecar's configuration comes before the sing-box one that chains to it.
  std::vector<ConnectionFile> files;
};

// What the builders need beyond the server and the settings.
struct ConnectionInputs {
  // The `config` folder (sing-box keeps its cache file there).
  std::filesystem::path config_dir;
  // The sidecar's SOCKS listener on 127.0.0.1 and the hop's credentials.
  std::uint16_t sidecar_port = 0;
  LoopbackSocksAuth socks_auth;
  // The process's control API secret, or why it could not be made; read only
  // when the settings enable the control API.
  Result<std::string> clash_api_secret;
  // Appended to the sidecar's program name to name its process (".exe" on
  // Windows).
  std::string program_suffix;
  // The bundled rule sets, used in place of downloads where they hold one.
  std::optional<std::filesystem::path> rule_set_folder;
  // The control API's port for this connection; none: the settings'.
  std::optional<std::uint16_t> clash_api_port = std::nullopt;
  // The machine's own addresses, kept from whoever comes in through the LAN
  // listener.
  std::vector<net::IpAddress> own_addresses = {};
  // The program path the system will show for the sidecar this connection
  // runs, when it runs from a copy rather than its file (SidecarHop).
  std::string sidecar_process_path = {};
  // The addresses the sidecar's server names had when looked up before the
  // start (SidecarHop::server_addresses).
  std::vector<net::IpAddress> sidecar_server_addresses = {};
  // Xray's VLESS listener on 127.0.0.1, which sing-box's chain uses (its
  // SOCKS one at sidecar_port serves the program's probes).
  std::uint16_t xray_hop_port = 0;
};

// `checked`: the server read once and checked for `settings`
// (state::check_server_for_run or check_server_for_start), its engine the
// one the files are for; its tree goes into the files, and no builder runs
// the checks again.
Result<ConnectionFiles> build_connection_files(const state::TovraServer& server, state::CheckedServer checked,
                                               const state::TovraSettings& settings, const ConnectionInputs& inputs);

}  // namespace tovra::coreconfig
