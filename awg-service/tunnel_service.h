#pragma once
// Installing, stopping, querying and removing a tunnel's service, over the
// system's service manager; and the service run itself.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "awg-service/helper_folder.h"
#include "common/result.h"
#include "common/wgconf/route_rules.h"
#include "common/wgconf/tunnel_config.h"
#include "platform/service_manager.h"

namespace tovra::awg {

// The time of the waits; a fake in tests.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};
class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override;
  void sleep_for(std::chrono::milliseconds duration) override;
};

inline constexpr std::chrono::seconds kStateTimeout{20};
inline constexpr std::chrono::milliseconds kPollInterval{150};

// What the operations work with.
struct TunnelServiceContext {
  std::function<platform::ServiceResult<std::unique_ptr<platform::ServiceManager>>()> connect;
  Clock* clock = nullptr;
  HelperFolder folder;
  // The file the running helper was started from: "install" refuses a file
  // that others could change on the way to it (platform::path_trusted), and
  // the engine lies beside it. The service run finds its own folder by it.
  std::filesystem::path helper_location;
  // What "install" copies: the running helper's own bytes (whatever became
  // of its file) and the engine beside it.
  ProgramSources programs;
  // The machine's on-link networks (its LAN), for the route checks.
  wgconf::OnLinkReader on_link_networks;
  // The latest handshake of a running tunnel's engine
  // (platform::tunnel_latest_handshake); none: not reported.
  std::function<Result<std::optional<std::uint64_t>>(std::string_view tunnel)> latest_handshake;
};

// A configuration file's text; a file named NAME.conf.dpapi holds it
// protected for the user running the helper (Windows: DPAPI; Linux: the
// platform's per-user protection), and is unprotected here.
Result<std::string> read_tunnel_text(const std::filesystem::path& path);

// Reads and validates a configuration file as a tunnel loads it: its name,
// its text, and what it asks of the engine and the machine's routing
// (common/wgconf/route_rules.h).
Result<wgconf::TunnelConfig> load_tunnel_config(const TunnelServiceContext& context, const std::filesystem::path& path);

Result<platform::ServiceStatus> wait_for_state(platform::Service& service, platform::ServiceState wanted,
                                               std::chrono::steady_clock::duration timeout, Clock& clock);
Status remove_existing_service(platform::ServiceManager& manager, const std::string& name, Clock& clock);

Status install_tunnel(const TunnelServiceContext& context, const std::string& config_path);
Status stop_tunnel(const TunnelServiceContext& context, const std::string& config_path);
// Writes "running" and a line feed to `out` when the service runs, then
// "last_handshake_time_sec=N" and a line feed when its engine reports its
// latest handshake (Unix seconds, 0: none yet).
Status tunnel_status(const TunnelServiceContext& context, const std::string& config_path, std::string& out);

// "/tunnelservice": the service body for a configuration in the helper's
// own configuration folder, run under the service manager.
Status run_tunnel_service(const TunnelServiceContext& context, const std::string& config_path,
                          const std::string& engine_version);

}  // namespace tovra::awg
