#include "desktop/runtime/config_check.h"

#include <array>
#include <chrono>
#include <system_error>
#include <utility>

#include "common/json/reader.h"
#include "common/text/path_text.h"
#include "common/text/text.h"
#include "desktop/coreconfig/connection_files.h"
#include "desktop/coreconfig/loopback_socks_auth.h"
#include "desktop/log/app_log.h"
#include "desktop/log/redaction.h"
#include "desktop/runtime/cores/core_failure.h"
#include "desktop/runtime/cores/core_process.h"
#include "desktop/runtime/cores/core_readiness.h"
#include "desktop/runtime/messages.h"
#include "desktop/state/connection_settings.h"
#include "desktop/state/durable.h"
#include "desktop/state/engine_choice.h"
#include "platform/hidden_command.h"
#include "platform/loopback_tcp.h"
#include "platform/platform.h"

namespace tovra::runtime {

namespace {

using namespace std::chrono_literals;
using state::ConnectionEngine;

constexpr auto kCheckLimit = 9s;
constexpr auto kHysteriaWait = 4s;

// A check file under a name no other check uses, written owner-only and
// removed when the check is over, whatever its outcome.
class CheckFile {
 public:
  static Result<CheckFile> write(const std::filesystem::path& config_dir, std::string_view core, std::string_view text) {
    TOVRA_ASSIGN(const std::string id, state::new_uuid_v4());
    std::error_code ec;
    std::filesystem::create_directories(config_dir, ec);
    CheckFile file(config_dir / ("tovra-check-" + std::string(core) + "-" + id + ".json"));
    TOVRA_TRY(platform::write_file_flushed(file.path_, text, platform::FileAccess::OwnerOnly));
    return file;
  }
  CheckFile(CheckFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  CheckFile(const CheckFile&) = delete;
  CheckFile& operator=(const CheckFile&) = delete;
  CheckFile& operator=(CheckFile&&) = delete;
  ~CheckFile() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit CheckFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};


// Locates and verifies one core; the verified file stays open for its run.
Result<platform::ExecutableFile> verified_core(CoreLocator& locator, const CoreSearchRoots& roots) {
  return verify_core_release(locator.program(), locator.locate(roots));
}

// Xray's own test of its configuration. Its verdict is a report when it
// refuses; nothing when it accepts.
Result<std::optional<ConfigCheckReport>> check_xray(const state::TovraServer& server, const ConfigCheckContext& context,
                                                   const std::string& config_text) {
  TOVRA_ASSIGN(platform::ExecutableFile xray, verified_core(context.xray, context.roots));
  TOVRA_ASSIGN(CheckFile file, CheckFile::write(context.config_dir, "xray", config_text));
  platform::ProcessCommand command;
  command.program = xray.path();
  TOVRA_ASSIGN(const std::string file_text, text::path_text(file.path()));
  command.args = {"run", "-test", "-config", file_text};
  if (const auto folder = xray.path().parent_path(); !folder.empty()) command.working_dir = folder;
  TOVRA_ASSIGN(platform::CommandOutput out, platform::run_hidden_command(command, xray, kCheckLimit));
  if (out.status.success()) return std::optional<ConfigCheckReport>{};
  // Xray writes its verdict to standard output; only its first error line
  // is kept, since the rest may quote the configuration.
  const std::string line = log::redact_log_text(first_error_line(out.stdout_bytes + "\n" + out.stderr_bytes));
  log::append_app_log(context.logs_dir, msg::xray_validation_failed(line));
  ConfigCheckReport report;
  report.message = xray_refusal_message(server, line);
  report.config_path = file_text;
  return std::optional<ConfigCheckReport>(std::move(report));
}

// Hysteria 2 has no check mode: the client is started lazily on the port and
// must open it.
Result<std::optional<ConfigCheckReport>> check_hysteria(const ConfigCheckContext& context, std::string_view config_text,
                                                       std::uint16_t port) {
  TOVRA_ASSIGN(platform::ExecutableFile hysteria, verified_core(context.hysteria, context.roots));
  TOVRA_ASSIGN(json::Value config, json::parse(config_text));
  if (config.is_object()) config.as_object().set("lazy", json::Value(true));
  TOVRA_ASSIGN(CheckFile file, CheckFile::write(context.config_dir, "hysteria", json::to_indented(config)));
  platform::ProcessCommand command;
  command.program = hysteria.path();
  TOVRA_ASSIGN(const std::string file_text, text::path_text(file.path()));
  command.args = {"client", "--disable-update-check", "--log-level", "warn", "--config", file_text};
  TOVRA_ASSIGN(platform::ChildProcess child, platform::start_process(command, hysteria));
  const Status ready = wait_for_ping_proxy(port, kHysteriaWait, &child);
  child.kill_tree();
  if (ready) return std::optional<ConfigCheckReport>{};
  ConfigCheckReport report;
  report.message = std::string(msg::kHysteriaConfigInvalid);
  report.config_path = file_text;
  return std::optional<ConfigCheckReport>(std::move(report));
}

}  // namespace

std::string xray_refusal_message(const state::TovraServer& server, std::string_view first_line) {
  const std::string* network = server.raw.get_string("network");
  const bool xhttp =
      state::uses_xhttp_transport(server.raw) || (network != nullptr && state::is_xhttp_network(*network));
  return xhttp ? std::string(msg::kXhttpConfigInvalid) : msg::xray_config_invalid(first_line);
}

json::Value to_json(const ConfigCheckReport& report) {
  json::Object o;
  o.set("ok", json::Value(report.ok));
  o.set("message", json::Value(report.message));
  o.set("config_path", report.config_path ? json::Value(*report.config_path) : json::Value());
  return json::Value(std::move(o));
}

Result<ConfigCheckReport> check_server_config(const state::TovraServer& server, const state::TovraSettings& settings,
                                              const ConfigCheckContext& context) {
  TOVRA_TRY(state::validate_engine_settings(server, settings));
  const ConnectionEngine engine = state::choose_connection_engine(server);
  if (engine == ConnectionEngine::AmneziaWg) return fail(std::string(msg::kAwgCheckUnavailable));

  TOVRA_ASSIGN(platform::ExecutableFile sing_box, locate_verified(context.sing_box, context.roots));

  coreconfig::ConnectionInputs inputs{context.config_dir, 0, {}, context.clash_api_secret, {}, {}};
  inputs.program_suffix = TOVRA_EXECUTABLE_SUFFIX;
  inputs.rule_set_folder = bundled_rule_sets(context.roots);
  const bool chained = engine == ConnectionEngine::SingBoxXray || engine == ConnectionEngine::SingBoxHysteria;
  if (chained) {
    TOVRA_ASSIGN(inputs.sidecar_port, platform::pick_free_loopback_port());
    TOVRA_ASSIGN(inputs.socks_auth, fresh_hop_auth());
  }
  TOVRA_ASSIGN(coreconfig::ConnectionFiles files, coreconfig::build_connection_files(server, settings, inputs));
  const std::string& sing_box_text = files.files.back().content;

  std::string sidecar_name;
  if (engine == ConnectionEngine::SingBoxXray) {
    sidecar_name = "Xray";
    TOVRA_ASSIGN(auto refused, check_xray(server, context, files.files.front().content));
    if (refused) return std::move(*refused);
  } else if (engine == ConnectionEngine::SingBoxHysteria) {
    sidecar_name = "Hysteria";
    TOVRA_ASSIGN(auto refused, check_hysteria(context, files.files.front().content, inputs.sidecar_port));
    if (refused) return std::move(*refused);
  }

  TOVRA_ASSIGN(CheckFile file, CheckFile::write(context.config_dir, "sing-box", sing_box_text));
  platform::ProcessCommand command;
  command.program = sing_box.path();
  TOVRA_ASSIGN(const std::string file_text, text::path_text(file.path()));
  command.args = {"check", "-c", file_text};
  TOVRA_ASSIGN(platform::CommandOutput out, platform::run_hidden_command(command, sing_box, kCheckLimit));
  ConfigCheckReport report;
  report.ok = out.status.success();
  report.config_path = file_text;
  if (report.ok) {
    report.message = std::string(text::trim(lossy_utf8(out.stdout_bytes)));
    if (report.message.empty()) {
      report.message = sidecar_name.empty() ? std::string(msg::kSingBoxCheckOk) : msg::sidecar_check_ok(sidecar_name);
    }
  } else {
    report.message = diagnose_core_failure(out.stderr_bytes);
    if (text::trim(report.message).empty()) report.message = std::string(msg::kSingBoxCheckFailed);
  }
  return report;
}

Result<ConfigCheckReport> check_selected_config(state::TovraAppState& state, const ConfigCheckContext& context) {
  struct Picked {
    std::optional<state::TovraServer> server;
    state::TovraSettings settings;
    bool any = false;
  };
  Picked picked = state.data.with([](const state::AppStateData& data) {
    Picked p;
    p.settings = data.settings;
    std::optional<std::string> id = data.selected_server_id;
    if (!id && !data.servers.empty()) id = data.servers.front().id;
    p.any = id.has_value();
    if (id) {
      for (const state::TovraServer& s : data.servers) {
        if (s.id == *id) {
          p.server = s;
          break;
        }
      }
    }
    return p;
  });
  if (!picked.any) return fail(std::string(msg::kServerNotSelected));
  if (!picked.server) return fail(std::string(msg::kServerNotFound));
  return check_server_config(*picked.server, picked.settings, context);
}

}  // namespace tovra::runtime
