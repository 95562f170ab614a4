#pragma once
// Runs of the AmneziaWG tunnel helper (tovra-awg-service): one command word
// and a configuration path, without a window; only the exit code counts
// (the helper's own texts never reach the user). And the configuration
// files the desktop writes for it.

#include <chrono>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "desktop/coreconfig/engine_table.h"
#include "desktop/state/server.h"
#include "platform/network_interfaces.h"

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

// Exit code 0: success; any other: "AmneziaWG {word} failed"; a run that
// could not start or passed its limit: that failure's text.
Status run_awg_service_command(const std::filesystem::path& helper, std::string_view command_word,
                               const std::filesystem::path& config_path, std::chrono::nanoseconds limit);

// Whether the tunnel service of that configuration runs: false at once when
// the helper is not an existing regular file or the path names no file;
// else the "status" run ended with exit code 0 within 1.5 s. The
// configuration itself need not exist: the helper goes by its name only,
// and the file (it holds the private key) is removed once the tunnel runs.
bool awg_service_status(const std::filesystem::path& helper, const std::filesystem::path& config_path);

// The helper's "stop" (25 s): the service stopped and deleted. Error:
// "AmneziaWG service could not be stopped", or the runner's text.
Status stop_awg_service(const std::filesystem::path& helper, const std::filesystem::path& config_path);

// The program's own check of a tunnel text, before it is written for the
// helper: what the helper refuses when it loads a text
// (common/wgconf/route_rules.h), with the machine's LAN as `interfaces`
// sees it. Error: the refusal's own text, which the helper's exit code
// cannot carry (the helper checks again).
Status check_awg_text(std::string_view text, platform::NetworkInterfaces& interfaces);

// Writes the configuration beside its place ("TovraAWG.pending"), owner-only
// (it holds the private key) and flushed, then moves it over the old file,
// which is never deleted first: a crash leaves the old file or the new one.
Status write_awg_config_file(const std::filesystem::path& config_path, std::string_view text);

// The AmneziaWG servers and the rest, each in the order given.
std::pair<std::vector<state::TovraServer>, std::vector<state::TovraServer>> partition_awg_servers(
    std::vector<state::TovraServer> servers);

}  // namespace tovra::runtime
