#pragma once
// The records of a running connection as the data record keeps them: its
// child processes, its control API, the AmneziaWG service, and the parts a
// teardown takes out of the data record.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/wgconf/routes_record.h"
#include "desktop/state/records/proxy_lease_record.h"

namespace tovra::state {

// A running child process as the data record keeps it. The connection
// runtime owns its life; the record only tells that it runs and who it is.
struct ChildProcessRecord {
  std::int64_t pid = 0;
  std::string program;
  std::uint64_t started_at_ms = 0;
  bool operator==(const ChildProcessRecord&) const = default;
};

// The running sing-box's local control API: the port its configuration gave
// it and the secret it accepts.
struct ControlApiEndpoint {
  std::uint16_t port = 0;
  std::string secret;
  bool operator==(const ControlApiEndpoint&) const = default;
};

struct AwgRuntimeRecord {
  std::filesystem::path helper_path;
  std::filesystem::path config_path;
  std::uint64_t started_at_ms = 0;
  // Unix ms of the last status run (the commit time at first), and the
  // failed runs since the last good one.
  std::uint64_t status_checked_ms = 0;
  std::uint8_t failed_status_checks = 0;  // saturates at 255
  // The digest the helper was accepted by: every later run of it (status,
  // stop) checks its file against this again.
  std::string helper_sha256 = {};
  // The tunnel's addresses and routes as its text gave them: the text,
  // which holds the private key, is gone once the tunnel runs.
  wgconf::WireGuardRoutes routes{};
  bool operator==(const AwgRuntimeRecord&) const = default;
};

// The runtime parts that a teardown takes out of the data record.
struct RuntimeParts {
  std::optional<ChildProcessRecord> core_process;
  std::optional<ChildProcessRecord> sidecar_process;
  std::optional<AwgRuntimeRecord> awg_runtime;
  std::optional<WindowsProxyState> proxy_lease;
  bool cleanup_stale_cores = false;

  bool empty() const { return !core_process && !sidecar_process && !awg_runtime && !proxy_lease; }
};

}  // namespace tovra::state
