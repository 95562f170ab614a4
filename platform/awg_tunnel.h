#pragma once
// The tunnel body of the helper's service: the packet engine brought up for
// one tunnel configuration, kept up until the service is asked to stop, and
// taken down again.
// Linux: the userspace WireGuard engine (a program, "wireguard-go", beside
// the helper) configured through its control socket, the interface's
// addresses and routes (and, for a full tunnel, the policy rules that keep
// the engine's own packets out of the tunnel) set through netlink, and its
// DNS servers given to systemd-resolved for the interface. It runs
// plain WireGuard only: a configuration with AmneziaWG obfuscation is
// refused. Windows: the AmneziaWG engine library ("awg-engine.dll" beside
// the helper), loaded at run time from the helper's folder only.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/wgconf/tunnel_config.h"
#include "platform/service_manager.h"

namespace tovra::platform {

// The engine's file name in the helper's folder.
std::string_view tunnel_engine_file_name();

// Whether this system's engine can carry the configuration (Linux: no
// AmneziaWG parameter other than 0). Error: why not.
Status tunnel_engine_supports(const wgconf::TunnelConfig& config);

struct TunnelRun {
  std::string name;  // the interface's name
  wgconf::TunnelConfig config;
  std::string config_text;  // the text it was read from, for the Windows engine
  std::filesystem::path engine;  // the verified engine file
  // The engine version the helper was built for; the Windows library must
  // report exactly this one.
  std::string engine_version;
  // Told what the body did that the service's log should show (Linux: the
  // DNS servers applied or why not); none: nothing is told.
  std::function<void(std::string_view)> note;
};

// Brings the tunnel up, reports running, waits for the stop request (or for
// the engine's end) and takes everything down. Error: what failed; the
// tunnel is down again when it returns.
Status run_tunnel(const TunnelRun& run, ServiceSession& session);

}  // namespace tovra::platform
