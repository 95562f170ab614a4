#pragma once
// Runs of the AmneziaWG tunnel helper (tovra-awg-service): one verb of the
// helper's protocol (common/awg/helper_protocol.h) and a configuration path,
// without a window; the exit code counts, and of "status" also the
// handshake line (the helper's own texts never reach the user). Every run checks the helper's file again first, as a
// core's is checked (its place and its pinned digest), and starts the very
// bytes that passed that check, never the path: a file put in its place
// after the connect is refused, not run. And the configuration files the
// desktop writes for it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/awg/helper_protocol.h"
#include "common/result.h"
#include "desktop/coreconfig/engine_table.h"
#include "desktop/runtime/cores/core_programs.h"
#include "desktop/state/records/server.h"
#include "desktop/state/store/app_state.h"
#include "platform/network_interfaces.h"
#include "platform/process.h"

namespace tovra::runtime {

// The time each helper run may take.
inline constexpr std::chrono::milliseconds kAwgValidateLimit = coreconfig::kAwgHelper.validate_limit;
inline constexpr std::chrono::milliseconds kAwgInstallLimit = coreconfig::kAwgHelper.install_limit;
inline constexpr std::chrono::milliseconds kAwgStopLimit = coreconfig::kAwgHelper.stop_limit;
inline constexpr std::chrono::milliseconds kAwgStatusLimit = coreconfig::kAwgHelper.status_limit;

// The configuration files in the config folder: the running tunnel (its
// stem is the tunnel's name), the check before a connect and the
// configuration check's.
inline constexpr std::string_view kAwgConfigFile = coreconfig::kAwgHelper.config_file;
inline constexpr std::string_view kAwgCheckConfigFile = coreconfig::kAwgHelper.check_file;
inline constexpr std::string_view kAwgValidationConfigFile = coreconfig::kAwgHelper.validation_file;

// The helper a run checks and starts: the program it must be (file name,
// pinned digest), where it was found, and the store of verified programs
// its checks share (the runtime's locators'; none: each run hashes anew).
struct AwgHelper {
  CoreProgram program;
  std::filesystem::path path;
  VerifiedPrograms* verified = nullptr;
};
// The helper a committed tunnel was started with, checked in `verified`.
AwgHelper awg_helper_of(const state::AwgRuntimeRecord& record, VerifiedPrograms& verified);

// Checks the helper (VerifiedPrograms::verify) and runs those bytes with `verb`
// and the configuration path, within `limit`. The helper's exit status;
// error: the check's text, or the runner's when the run could not start or
// passed its limit.
Result<platform::ExitStatus> run_awg_service_command(const AwgHelper& helper, awg::HelperVerb verb,
                                                     const std::filesystem::path& config_path,
                                                     std::chrono::nanoseconds limit);

// A run's outcome for the user: nothing on exit code 0, "AmneziaWG {verb}
// failed" on another, the run's own error otherwise.
Status awg_helper_succeeded(awg::HelperVerb verb, const Result<platform::ExitStatus>& run);

// The "status" answer: whether the service runs, and its engine's latest
// handshake (Unix seconds, 0: none yet) when the helper reported it (not on
// Windows, where the engine cannot be asked from outside its service).
struct AwgServiceReport {
  bool running = false;
  std::optional<std::uint64_t> last_handshake_sec;
};
// The report of the run awg_service_status makes.
AwgServiceReport awg_service_report(const AwgHelper& helper, const std::filesystem::path& config_path);

// Whether the tunnel service of that configuration runs: false at once when
// the path names no file (a folder); false when the helper does not pass its
// check; else the "status" run ended with exit code 0 within 1.5 s. The
// configuration itself need not exist: the helper goes by its name only,
// and the file (it holds the private key) is removed once the tunnel runs.
bool awg_service_status(const AwgHelper& helper, const std::filesystem::path& config_path);

// The helper's "stop" (25 s): the service stopped and deleted. Error:
// "AmneziaWG service could not be stopped" when the helper says it failed,
// or the check's or the runner's text.
Status stop_awg_service(const AwgHelper& helper, const std::filesystem::path& config_path);

// The program's own check of a tunnel text, before it is written for the
// helper: what the helper refuses when it loads a text
// (common/wgconf/route_rules.h), with the machine's LAN as `interfaces`
// sees it. Error: the refusal's own text, which the helper's exit code
// cannot carry (the helper checks again).
Status check_awg_text(std::string_view text, platform::NetworkInterfaces& interfaces);

// Writes the configuration owner-only (it holds the private key) through a
// new file beside it (platform::write_file_atomically: the folder held open, no
// link followed), then moves it over the old file, which is never deleted
// first: a crash leaves the old file or the new one. Error: "AmneziaWG
// config directory is invalid" for a path without a folder, else the
// writer's text.
Status write_awg_config_file(const std::filesystem::path& config_path, std::string_view text);

// The AmneziaWG servers and the rest, each in the order given.
std::pair<std::vector<state::TovraServer>, std::vector<state::TovraServer>> partition_awg_servers(
    std::vector<state::TovraServer> servers);

}  // namespace tovra::runtime
