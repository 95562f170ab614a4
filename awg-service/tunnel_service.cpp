#include "awg-service/tunnel_service.h"

#include <thread>

#include "awg-service/messages.h"
#include "awg-service/service_identity.h"
#include "common/awg/helper_protocol.h"
#include "common/text/path_text.h"
#include "common/wgconf/route_rules.h"
#include "platform/admin_folder.h"
#include "platform/awg_tunnel.h"
#include "platform/file_trust.h"
#include "platform/platform.h"

namespace tovra::awg {
namespace fs = std::filesystem;
using platform::ServiceState;
using platform::ServiceStatus;

namespace {

Error service_error(std::string_view what, const platform::ServiceError& e) {
  return Error(std::string(what) + ": " + e.text + " (" + std::to_string(e.code) + ")");
}

Result<std::unique_ptr<platform::ServiceManager>> connect(const TunnelServiceContext& context) {
  auto manager = context.connect();
  if (!manager) return fail(service_error("cannot connect to the service manager", manager.error()));
  return std::move(*manager);
}

}  // namespace

std::chrono::steady_clock::time_point SystemClock::now() { return std::chrono::steady_clock::now(); }

void SystemClock::sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

Result<std::string> read_tunnel_text(const fs::path& path) {
  TOVRA_ASSIGN(const std::string path_utf8, text::path_text(path));
  TOVRA_ASSIGN(std::string bytes, platform::read_file(path));
  if (!path_utf8.ends_with(".conf.dpapi")) return bytes;
  Result<std::string> plain = platform::unprotect_for_user(bytes);
  if (!plain) return fail("the protected configuration cannot be read: " + plain.error().message);
  return std::move(*plain);
}

// The configuration in `bytes`, the text of tunnel `id`, once it passed the
// checks.
Result<wgconf::TunnelConfig> checked_tunnel_config(const TunnelServiceContext& context, const ServiceIdentity& id,
                                                   std::string_view bytes) {
  TOVRA_ASSIGN(wgconf::TunnelConfig config, wgconf::parse_tunnel_config(bytes));
  TOVRA_TRY(wgconf::check_tunnel_text(config, id.tunnel_name, platform::tunnel_routing_tables(), context.on_link_networks,
                                      platform::resolve_endpoint_addresses));
  return config;
}

Result<wgconf::TunnelConfig> load_tunnel_config(const TunnelServiceContext& context, const fs::path& path) {
  // The name first: a reserved one (CON.conf) would open a device.
  TOVRA_ASSIGN(const std::string path_utf8, text::path_text(path));
  TOVRA_ASSIGN(const ServiceIdentity id, service_identity(path_utf8));
  TOVRA_ASSIGN(const std::string bytes, read_tunnel_text(path));
  return checked_tunnel_config(context, id, bytes);
}

Result<ServiceStatus> wait_for_state(platform::Service& service, ServiceState wanted,
                                     std::chrono::steady_clock::duration timeout, Clock& clock) {
  const auto deadline = clock.now() + timeout;
  while (true) {
    const auto status = service.query();
    if (!status) return fail(service_error("cannot query the service", status.error()));
    if (status->state == wanted) return *status;
    if (wanted == ServiceState::running && status->state == ServiceState::stopped) {
      return fail("service stopped during startup with exit code " + std::to_string(status->win32_exit_code));
    }
    if (clock.now() > deadline) return fail(std::string(kTransitionTimedOut));
    clock.sleep_for(kPollInterval);
  }
}

Status remove_existing_service(platform::ServiceManager& manager, const std::string& name, Clock& clock) {
  auto service = manager.open(name);
  if (!service) {
    if (service.error().code == platform::kErrorServiceDoesNotExist) return ok();
    return fail(service_error("cannot open the service", service.error()));
  }
  platform::Service& s = **service;
  const auto status = s.query();
  if (!status && status.error().code != platform::kErrorServiceMarkedForDelete) {
    return fail(service_error("cannot query the service", status.error()));
  }
  if (status && status->state != ServiceState::stopped) {
    (void)s.stop();
    TOVRA_TRY(wait_for_state(s, ServiceState::stopped, kStateTimeout, clock));
  }
  const auto removed = s.remove();
  if (!removed && removed.error().code != platform::kErrorServiceMarkedForDelete) {
    return fail(service_error("cannot delete the service", removed.error()));
  }
  return ok();
}

Status install_tunnel(const TunnelServiceContext& context, const std::string& config_path) {
  const fs::path source = text::utf8_path(config_path);
  // The name first: a reserved one (CON.conf) would open a device.
  TOVRA_ASSIGN(const ServiceIdentity id, service_identity(config_path));
  // Read once: the text checked here is the text copied below.
  TOVRA_ASSIGN(const std::string config_text, read_tunnel_text(source));
  TOVRA_TRY(checked_tunnel_config(context, id, config_text));
  // What the service will run, read and checked before anything changes:
  // nothing is taken from a place others could have swapped it in.
  if (!platform::path_trusted(context.helper_location)) {
    return fail("the helper " + text::path_text(context.helper_location).value_or("") +
                " is in a place that other users can change");
  }
  TOVRA_ASSIGN(const ProgramImages images, read_programs(context.programs));
  TOVRA_ASSIGN(auto manager, connect(context));
  // The old service goes first: its files are the ones about to be replaced.
  TOVRA_TRY(remove_existing_service(*manager, id.service_name, *context.clock));
  TOVRA_TRY(platform::clean_up_tunnel(context.folder.tunnel_record(id.tunnel_name)));

  const HelperFolder& folder = context.folder;
  // A base folder another user made before the first install becomes the
  // administrators' (with what it holds) rather than ending every install.
  if (folder.root == platform::default_helper_root()) TOVRA_TRY(platform::take_over_helper_base());
  TOVRA_TRY(prepare_helper_folder(folder));
  TOVRA_ASSIGN(const std::string helper_digest, install_programs(folder, images));
  // A protected configuration is copied as its text: the copy is the
  // administrators' alone and goes once the tunnel runs.
  TOVRA_ASSIGN(const fs::path config_copy, copy_config(folder, id.tunnel_name, config_text));
  std::error_code ec;
  // The copy holds the private key; it is needed only until the tunnel runs.
  const auto drop_config = [&] { fs::remove(config_copy, ec); };

  platform::ServiceSpec spec;
  spec.name = id.service_name;
  spec.display_name = std::string(kDisplayPrefix) + id.tunnel_name;
  TOVRA_ASSIGN(const std::string helper_text, text::path_text(folder.helper()));
  TOVRA_ASSIGN(const std::string copy_text, text::path_text(config_copy));
  spec.command_line = {helper_text, "/tunnelservice", copy_text};
  spec.dependencies = {"Nsi", "TcpIp"};
  spec.program_sha256 = helper_digest;
  auto created = manager->create(spec);
  if (!created) {
    drop_config();
    return fail(service_error("cannot create the service", created.error()));
  }
  platform::Service& service = **created;
  if (const auto started = service.start(); !started) {
    (void)service.remove();
    drop_config();
    return fail(service_error("cannot start the service", started.error()));
  }
  const Result<ServiceStatus> running = wait_for_state(service, ServiceState::running, kStateTimeout, *context.clock);
  drop_config();
  if (!running) {
    (void)service.stop();
    (void)service.remove();
    return fail(running.error());
  }
  return ok();
}

Status stop_tunnel(const TunnelServiceContext& context, const std::string& config_path) {
  TOVRA_ASSIGN(const ServiceIdentity id, service_identity(config_path));
  TOVRA_ASSIGN(auto manager, connect(context));
  TOVRA_TRY(remove_existing_service(*manager, id.service_name, *context.clock));
  // A service that was killed left what its teardown would have removed.
  TOVRA_TRY(platform::clean_up_tunnel(context.folder.tunnel_record(id.tunnel_name)));
  std::error_code ec;
  fs::remove(context.folder.config(id.tunnel_name), ec);
  return ok();
}

Status tunnel_status(const TunnelServiceContext& context, const std::string& config_path, std::string& out) {
  TOVRA_ASSIGN(const ServiceIdentity id, service_identity(config_path));
  TOVRA_ASSIGN(auto manager, connect(context));
  auto service = manager->open(id.service_name);
  if (!service) return fail(service_error("cannot open the service", service.error()));
  const auto status = (*service)->query();
  if (!status) return fail(service_error("cannot query the service", status.error()));
  if (status->state != ServiceState::running) {
    return fail("service is not running: " + std::to_string(static_cast<std::uint32_t>(status->state)));
  }
  out += kRunningLine;
  out += '\n';
  // Whether anything passes: a service runs whether or not the server ever
  // answered. An engine that cannot be asked leaves the figure out.
  if (context.latest_handshake) {
    const Result<std::optional<std::uint64_t>> latest = context.latest_handshake(id.tunnel_name);
    if (latest && latest->has_value()) out += std::string(kHandshakeKey) + "=" + std::to_string(**latest) + "\n";
  }
  return ok();
}

Status run_tunnel_service(const TunnelServiceContext& context, const std::string& config_path,
                          const std::string& engine_version) {
  TOVRA_ASSIGN(const ServiceIdentity id, service_identity(config_path));
  const fs::path path = text::utf8_path(config_path);
  // The service's folder is the one its copy runs from (install puts it in
  // ROOT/bin), so the checks below hold whatever environment the service
  // manager gives the process.
  HelperFolder folder = context.folder;
  if (context.helper_location.parent_path().filename() == "bin") {
    folder.root = context.helper_location.parent_path().parent_path();
  }
  return platform::run_as_service(id.service_name, [&](platform::ServiceSession& session) -> std::uint32_t {
    const auto body = [&]() -> Status {
      // Only what an administrator put there is loaded or run.
      if (!is_in_config_dir(folder, path)) return fail("the configuration is outside the helper's folder");
      TOVRA_ASSIGN(const CheckedPrograms programs, verify_programs(folder, context.helper_location));
      TOVRA_ASSIGN(wgconf::TunnelConfig config, load_tunnel_config(context, path));
      platform::TunnelRun run{id.tunnel_name,
                              std::move(config),
                              folder.engine(),
                              &programs.engine,
                              engine_version,
                              folder.tunnel_record(id.tunnel_name),
                              [&](std::string_view line) { log_line(folder, id.tunnel_name, line); }};
      return platform::run_tunnel(run, session);
    };
    const Status result = body();
    if (!result) {
      log_line(folder, id.tunnel_name, "tunnel service failed: " + result.error().message);
      return 1;
    }
    return 0;
  });
}

}  // namespace tovra::awg
