#include "desktop/runtime/cores/awg_helper_runs.h"

#include <system_error>

#include "common/text/path_text.h"
#include "common/wgconf/route_rules.h"
#include "desktop/runtime/messages.h"
#include "desktop/state/engine_choice.h"
#include "platform/awg_tunnel.h"
#include "platform/hidden_command.h"
#include "platform/platform.h"

namespace tovra::runtime {
namespace fs = std::filesystem;

Status run_awg_service_command(const fs::path& helper, std::string_view command_word, const fs::path& config_path,
                               std::chrono::nanoseconds limit) {
  platform::ProcessCommand command;
  command.program = helper;
  TOVRA_ASSIGN(std::string path_text, text::path_text(config_path));
  command.args = {std::string(command_word), std::move(path_text)};
  TOVRA_ASSIGN(const platform::CommandOutput out, platform::run_hidden_command(std::move(command), limit));
  if (out.status.success()) return ok();
  return fail(msg::awg_helper_failed(command_word));
}

bool awg_service_status(const fs::path& helper, const fs::path& config_path) {
  std::error_code ec;
  if (!fs::is_regular_file(helper, ec) || !config_path.has_filename() || fs::is_directory(config_path, ec)) return false;
  return run_awg_service_command(helper, "status", config_path, kAwgStatusLimit).has_value();
}

Status stop_awg_service(const fs::path& helper, const fs::path& config_path) {
  const Status stopped = run_awg_service_command(helper, "stop", config_path, kAwgStopLimit);
  if (stopped || stopped.error().message != msg::awg_helper_failed("stop")) return stopped;
  return fail(std::string(msg::kAwgStopFailed));
}

Status check_awg_text(std::string_view text, platform::NetworkInterfaces& interfaces) {
  TOVRA_ASSIGN(const wgconf::TunnelConfig config, wgconf::parse_tunnel_config(text));
  return wgconf::check_tunnel_text(config, coreconfig::kAwgHelper.interface_alias, platform::tunnel_routing_tables(),
                                   [&interfaces] { return interfaces.on_link_networks(); });
}

Status write_awg_config_file(const fs::path& config_path, std::string_view text) {
  const fs::path dir = config_path.parent_path();
  if (dir.empty() || !config_path.has_filename()) return fail(std::string(msg::kAwgConfigDirInvalid));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(platform::os_error_text(ec.value()));
  const fs::path pending = fs::path(config_path).replace_extension("pending");
  TOVRA_TRY(platform::write_file_flushed(pending, text, platform::FileAccess::OwnerOnly));
  return platform::replace_file_durable(pending, config_path);
}

std::pair<std::vector<state::TovraServer>, std::vector<state::TovraServer>> partition_awg_servers(
    std::vector<state::TovraServer> servers) {
  std::pair<std::vector<state::TovraServer>, std::vector<state::TovraServer>> out;
  for (state::TovraServer& server : servers) {
    (state::is_awg_engine_server(server) ? out.first : out.second).push_back(std::move(server));
  }
  return out;
}

}  // namespace tovra::runtime
