#pragma once
// The connection runtime of the program: starts one server's connection on
// the verified cores (sing-box, with an Xray or Hysteria 2 sidecar where the
// server needs one), proves it carries traffic before the system proxy is
// pointed at it, commits it into the data record, watches its cores, and
// takes it down again (the proxy back from its lease, the cores stopped).

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/net/ip_address.h"
#include "common/result.h"
#include "desktop/runtime/cores/core_programs.h"
#include "desktop/runtime/cores/core_registry.h"
#include "desktop/runtime/probes/local_proxy_check.h"
#include "desktop/runtime/cores/running_cores.h"
#include "desktop/state/app_handle.h"
#include "desktop/state/app_state.h"
#include "desktop/state/connection_runtime.h"
#include "platform/network_interfaces.h"
#include "platform/system_proxy.h"

namespace tovra::runtime {

// What the runtime uses besides the system proxy and the interfaces. The
// program takes the defaults; tests give local check targets, a trusted test
// root and cores of their own.
struct ConnectionEnvironment {
  // The located and verified cores; null: this build's pinned ones.
  CoreLocator* sing_box = nullptr;
  CoreLocator* xray = nullptr;
  CoreLocator* hysteria = nullptr;
  // Searched before the data folder's `core` (the shell's resource folder)
  // and after it (the running program's path and the folders above it).
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> executable;
  // Where the HTTP checks through the local proxy go.
  CheckEndpoints check_endpoints;
  // The tunnel's post-start health check (TUN mode with health checks on).
  // Empty: such a start is refused with kHealthCheckUnavailable.
  std::function<Status(std::string_view alias, const state::TovraSettings&, std::optional<net::IpAddress> bind)>
      post_start_health_check;
  // The HTTP check of a candidate carried by sing-box alone, through a
  // temporary core of its own (latency in ms). Empty: a switch to such a
  // server goes ahead without it, noted in the log; the local proxy check
  // after the switch still guards the system proxy.
  std::function<Result<std::uint64_t>(const state::TovraServer&, const state::TovraSettings&,
                                      std::chrono::milliseconds limit)>
      probe_server;
  // Whether the process may create a TUN interface; null: the system's answer.
  std::function<bool()> elevated;
  // Told the name of each step of a start as it ends, so a benchmark can
  // time the steps; the program leaves it empty.
  std::function<void(std::string_view step)> on_step;
};

class CoreConnectionRuntime final : public state::ConnectionRuntime {
 public:
  // `proxy` and `interfaces` must outlive the runtime. `clash_api_secret`:
  // the process's control API secret, or why it could not be made.
  CoreConnectionRuntime(platform::SystemProxy& proxy, platform::NetworkInterfaces& interfaces,
                        Result<std::string> clash_api_secret, ConnectionEnvironment environment = {});
  ~CoreConnectionRuntime() override;
  CoreConnectionRuntime(const CoreConnectionRuntime&) = delete;
  CoreConnectionRuntime& operator=(const CoreConnectionRuntime&) = delete;

  state::RuntimeParts core_status(state::TovraAppState& state) override;
  void teardown_runtime(state::TovraAppState& state, state::RuntimeParts parts) override;
  void hand_off_teardown(state::AppHandle& app, state::TovraAppState& state, state::RuntimeParts parts) override;
  std::filesystem::path locate_sing_box(state::AppHandle& app, state::TovraAppState& state) override;
  Status start_connection_runtime(state::AppHandle& app, state::TovraAppState& state, const state::TovraServer& server,
                                  const state::TovraSettings& settings) override;
  void refresh_fastest_cache_key(state::AppHandle& app, state::TovraAppState& state) override;

  // The cores this runtime started and has not seen end.
  CoreRegistry& registry() { return registry_; }
  // Runs the teardowns handed off and not yet run, on the calling thread;
  // returns once none is left or running.
  void settle_handed_off(state::TovraAppState& state);

 private:
  struct StartRun;
  CoreSearchRoots roots(const state::TovraAppState& state) const;
  CoreLocator& sing_box_core() const;
  CoreLocator& xray_core() const;
  CoreLocator& hysteria_core() const;
  // The teardown with the ids of a start in progress kept from the clean-up.
  void teardown_keeping(state::TovraAppState& state, state::RuntimeParts parts, std::span<const std::int64_t> keep);
  Status start_sing_box_road(state::TovraAppState& state, StartRun& run);

  platform::SystemProxy& proxy_;
  platform::NetworkInterfaces& interfaces_;
  const Result<std::string> clash_api_secret_;
  const ConnectionEnvironment env_;
  CoreRegistry registry_;
  RunningCores running_;

  // The mixed port of the committed connection (proxy mode), so a start can
  // tell before the teardown whether its port is taken by someone else.
  std::mutex port_m_;
  std::optional<std::uint16_t> committed_port_;

  // Handed-off teardowns: queued under queue_m_, run under settle_m_ (held
  // for the whole run, so a start that settles waits for one in progress).
  std::mutex queue_m_;
  std::deque<state::RuntimeParts> handed_off_;
  std::mutex settle_m_;
};

}  // namespace tovra::runtime
