#pragma once
// What the program knows about each engine and each core, written once: the
// programs an engine runs, the files it writes, how each core judges a
// configuration and how long its start is waited for. The configuration
// files, the connection start, the configuration check and the core
// locations all read these rows; nothing else spells them out.

#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <string_view>

#include "desktop/state/records/engine_choice.h"

namespace tovra::coreconfig {

// The outside core programs.
enum class Core { SingBox, Xray, Hysteria };
inline constexpr std::size_t kCoreCount = 3;

// How a core judges a configuration: a check command that exits 0 for an
// accepted one, or (a core without a check mode) a start that must open its
// local port in time.
enum class CheckMethod { Command, StartAndWaitForPort };

// What sing-box's chain speaks to a sidecar on its loopback port: SOCKS5, or
// VLESS with its UDP inside the stream (XUDP).
enum class HopProtocol { none, socks5, vless };

struct CoreFacts {
  Core core;
  // The program's file name without the platform's suffix (".exe").
  std::string_view program;
  // The name in messages, the log and the stored sidecar name.
  std::string_view display_name;
  // The configuration a connection runs, in the config folder.
  std::string_view config_file;
  CheckMethod check;
  // A top-level key set to true in the copy a start-and-wait check runs, so
  // the core opens its port without dialling the server; "" for none.
  std::string_view check_copy_true_key = {};
  // The check's arguments; the configuration's path follows them.
  std::span<const std::string_view> check_args;
  // The connection run's arguments; the configuration's path follows them.
  std::span<const std::string_view> run_args;
  // Whether its check and its run work in the folder that holds the program.
  bool check_in_program_folder;
  bool run_in_program_folder;
  // Its output logs, in the logs folder.
  std::string_view out_log;
  std::string_view err_log;
  // How long its check may take: the command's limit, or the wait for the port.
  std::chrono::milliseconds check_limit;
  // How long a started connection core is waited for: the mixed listener
  // (sing-box) or the sidecar's SOCKS port.
  std::chrono::milliseconds ready_wait;
  // The environment variable that names the folder of the data files the
  // core reads beside its configuration (kCoreAssetsFolder); "" for none.
  std::string_view asset_folder_variable = {};
  // As a sidecar, how sing-box reaches it.
  HopProtocol hop = HopProtocol::none;
};

// The folder, in the data folder's `core`, of the data files a core reads
// and the program fetches for it (Xray's geosite.dat and geoip.dat).
inline constexpr std::string_view kCoreAssetsFolder = "assets";

namespace engine_rows {
using namespace std::chrono_literals;
inline constexpr std::array<std::string_view, 2> kSingBoxCheck = {"check", "-c"};
inline constexpr std::array<std::string_view, 2> kSingBoxRun = {"run", "-c"};
inline constexpr std::array<std::string_view, 3> kXrayCheck = {"run", "-test", "-config"};
inline constexpr std::array<std::string_view, 2> kXrayRun = {"run", "-config"};
inline constexpr std::array<std::string_view, 5> kHysteriaCheck = {"client", "--disable-update-check", "--log-level",
                                                                   "warn", "--config"};
inline constexpr std::array<std::string_view, 7> kHysteriaRun = {
    "client", "--disable-update-check", "--log-level", "warn", "--log-format", "json", "--config"};

inline constexpr std::array<CoreFacts, kCoreCount> kCores = {{
    {.core = Core::SingBox,
     .program = "sing-box",
     .display_name = "sing-box",
     .config_file = "tovra-sing-box.json",
     .check = CheckMethod::Command,
     .check_args = kSingBoxCheck,
     .run_args = kSingBoxRun,
     .check_in_program_folder = false,
     .run_in_program_folder = false,
     .out_log = "core-out.log",
     .err_log = "core-err.log",
     .check_limit = 9s,
     .ready_wait = 5s},
    {.core = Core::Xray,
     .program = "xray",
     .display_name = "Xray",
     .config_file = "tovra-xray.json",
     .check = CheckMethod::Command,
     .check_args = kXrayCheck,
     .run_args = kXrayRun,
     .check_in_program_folder = true,
     .run_in_program_folder = true,
     .out_log = "xray-out.log",
     .err_log = "xray-err.log",
     .check_limit = 9s,
     .ready_wait = 4s,
     .asset_folder_variable = "XRAY_LOCATION_ASSET",
     .hop = HopProtocol::vless},
    {.core = Core::Hysteria,
     .program = "hysteria",
     .display_name = "Hysteria",
     .config_file = "tovra-hysteria.json",
     .check = CheckMethod::StartAndWaitForPort,
     .check_copy_true_key = "lazy",
     .check_args = kHysteriaCheck,
     .run_args = kHysteriaRun,
     .check_in_program_folder = false,
     .run_in_program_folder = true,
     .out_log = "hysteria-out.log",
     .err_log = "hysteria-err.log",
     .check_limit = 4s,
     .ready_wait = 12s,
     .hop = HopProtocol::socks5},
}};
}  // namespace engine_rows

constexpr const CoreFacts& core_facts(Core core) { return engine_rows::kCores[static_cast<std::size_t>(core)]; }

// The AmneziaWG engine runs no core of the program's: its own helper
// program validates a tunnel configuration, installs it as the tunnel's
// service, answers whether the service runs and removes it again. Only the
// helper's exit code counts.
struct HelperFacts {
  // The program's file name without the platform's suffix (".exe").
  std::string_view program;
  // The name in messages ("{} core could not be verified").
  std::string_view display_name;
  // The running tunnel's configuration in the config folder; its stem names
  // the tunnel, its interface and its service.
  std::string_view config_file;
  // Written only for the check before a connect, removed right after it.
  std::string_view check_file;
  // The configuration check's.
  std::string_view validation_file;
  // The interface the tunnel brings up.
  std::string_view interface_alias;
  // How long each run of the helper may take.
  std::chrono::milliseconds validate_limit;
  std::chrono::milliseconds install_limit;
  std::chrono::milliseconds stop_limit;
  std::chrono::milliseconds status_limit;
};

namespace engine_rows {
using namespace std::chrono_literals;
inline constexpr HelperFacts kAwgHelper = {
    .program = "tovra-awg-service",
    .display_name = "AmneziaWG",
    .config_file = "TovraAWG.conf",
    .check_file = "TovraAWGCheck.conf",
    .validation_file = "TovraAWGValidation.conf",
    .interface_alias = "TovraAWG",
    .validate_limit = 6s,
    .install_limit = 30s,
    .stop_limit = 25s,
    .status_limit = 1500ms,
};
}  // namespace engine_rows
inline constexpr const HelperFacts& kAwgHelper = engine_rows::kAwgHelper;

struct EngineFacts {
  state::ConnectionEngine engine;
  // The cores it runs: sing-box, with a sidecar that sing-box chains to.
  bool runs_sing_box;
  std::optional<Core> sidecar = std::nullopt;
  // The cores whose check a connection start runs, in order, on the staged
  // files. A core checked by starting it is left to its own start there.
  std::span<const Core> start_checks = {};
  // The cores the configuration check asks, in order.
  std::span<const Core> report_checks = {};
  // The helper program of an engine that runs none of the cores.
  const HelperFacts* helper = nullptr;
};

namespace engine_rows {
inline constexpr std::array<Core, 1> kSingBoxOnly = {Core::SingBox};
inline constexpr std::array<Core, 2> kXrayThenSingBox = {Core::Xray, Core::SingBox};
inline constexpr std::array<Core, 2> kHysteriaThenSingBox = {Core::Hysteria, Core::SingBox};

inline constexpr std::array<EngineFacts, 4> kEngines = {{
    {.engine = state::ConnectionEngine::AmneziaWg, .runs_sing_box = false, .helper = &kAwgHelper},
    {.engine = state::ConnectionEngine::SingBox,
     .runs_sing_box = true,
     .start_checks = kSingBoxOnly,
     .report_checks = kSingBoxOnly},
    {.engine = state::ConnectionEngine::SingBoxXray,
     .runs_sing_box = true,
     .sidecar = Core::Xray,
     .start_checks = kXrayThenSingBox,
     .report_checks = kXrayThenSingBox},
    {.engine = state::ConnectionEngine::SingBoxHysteria,
     .runs_sing_box = true,
     .sidecar = Core::Hysteria,
     .start_checks = kSingBoxOnly,
     .report_checks = kHysteriaThenSingBox},
}};
}  // namespace engine_rows

constexpr const EngineFacts& engine_facts(state::ConnectionEngine engine) {
  return engine_rows::kEngines[static_cast<std::size_t>(engine)];
}

// The sidecar's display name ("Xray", "Hysteria"), "" without one.
constexpr std::string_view sidecar_display_name(state::ConnectionEngine engine) {
  const EngineFacts& facts = engine_facts(engine);
  return facts.sidecar ? core_facts(*facts.sidecar).display_name : std::string_view();
}

inline constexpr std::string_view kSingBoxConfigFile = core_facts(Core::SingBox).config_file;
inline constexpr std::string_view kXrayConfigFile = core_facts(Core::Xray).config_file;
inline constexpr std::string_view kHysteriaConfigFile = core_facts(Core::Hysteria).config_file;
inline constexpr std::string_view kAwgConfigFile = kAwgHelper.config_file;

// The rows stand where their keys say.
static_assert([] {
  for (std::size_t i = 0; i < engine_rows::kCores.size(); ++i) {
    if (static_cast<std::size_t>(engine_rows::kCores[i].core) != i) return false;
  }
  for (std::size_t i = 0; i < engine_rows::kEngines.size(); ++i) {
    if (static_cast<std::size_t>(engine_rows::kEngines[i].engine) != i) return false;
  }
  return true;
}());

}  // namespace tovra::coreconfig
