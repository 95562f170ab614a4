#include "desktop/runtime/probes/core_http_ping.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "common/text/path_text.h"
#include "common/text/text.h"
#include "desktop/runtime/cores/core_assets.h"
#include "desktop/runtime/cores/core_failure.h"
#include "desktop/runtime/cores/core_process.h"
#include "desktop/runtime/cores/core_run_plan.h"
#include "desktop/runtime/messages.h"
#include "desktop/state/records/setting_choices.h"
#include "desktop/state/records/settings.h"
#include "desktop/state/store/connection_settings.h"
#include "platform/loopback_tcp.h"
#include "platform/platform.h"

namespace tovra::runtime {

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using coreconfig::Core;

constexpr int kSingBoxTries = 3;
constexpr auto kSingBoxListenerWait = 2800ms;
constexpr auto kDrainWait = 800ms;

// A probe's own folder in the config folder, removed with all it holds.
class ProbeFolder {
 public:
  explicit ProbeFolder(std::filesystem::path path) : path_(std::move(path)) {}
  ProbeFolder(const ProbeFolder&) = delete;
  ProbeFolder& operator=(const ProbeFolder&) = delete;
  ~ProbeFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// "tovra-http-ping-{uuid}" for sing-box, "tovra-{program}-ping-{uuid}" for a sidecar.
Result<std::filesystem::path> probe_folder_path(const std::filesystem::path& config_dir, Core core) {
  TOVRA_ASSIGN(const std::string id, platform::new_uuid_v4());
  const std::string kind = core == Core::SingBox ? "http" : std::string(coreconfig::core_facts(core).program);
  return config_dir / ("tovra-" + kind + "-ping-" + id);
}

// The core's output logs in the probe's folder.
std::string read_logs(const std::filesystem::path& folder, const coreconfig::CoreFacts& facts, bool& readable) {
  std::string text;
  readable = false;
  for (const std::string_view name : {facts.out_log, facts.err_log}) {
    if (auto got = platform::read_file(folder / name)) {
      readable = true;
      text += *got;
      text += '\n';
    }
  }
  return text;
}

struct Try {
  Result<std::uint64_t> outcome;
  bool listener_failed = false;
};

Try ping_once(const state::TovraServer& server, state::ParsedServer parsed,
              const state::TovraSettings& settings, milliseconds limit,
              const ProbeCores& cores, const VerifiedProgram& program, Core core) {
  const coreconfig::CoreFacts& facts = coreconfig::core_facts(core);
  auto path = probe_folder_path(cores.config_dir, core);
  if (!path) return {fail(std::move(path).error())};
  const ProbeFolder folder(std::move(*path));

  std::uint16_t port = 0;
  if (core == Core::SingBox) {
    auto picked = platform::pick_free_loopback_port();
    if (!picked) return {fail(std::move(picked).error())};
    port = *picked;
  }
  // The checks of the server for the probe's own settings, before its
  // builders take them as given.
  const state::TovraSettings probe_settings = temporary_core_settings(port);
  auto checked = state::check_server_for_run(server, std::move(parsed), probe_settings);
  if (!checked) return {fail(std::move(checked).error())};
  auto plan = plan_core_run(server, std::move(*checked), probe_settings, folder.path(), cores.roots,
                            fail(std::string(msg::kProbeControlApiOff)), {});
  if (!plan) return {fail(std::move(plan).error())};
  if (core != Core::SingBox) port = plan->inputs.sidecar_port;
  auto staged = stage_files(*plan, folder.path(), Staging::ProbeCopy);
  if (!staged) return {fail(std::move(staged).error())};
  const StagedConfig& file = *staged->file(core);

  // The checks a connection runs on this core; Hysteria 2 is judged by its start.
  const auto& checks = plan->engine->start_checks;
  if (std::find(checks.begin(), checks.end(), core) != checks.end()) {
    auto verdict = check_staged_file(core, *program, file, *plan);
    if (!verdict) return {fail(std::move(verdict).error())};
    if (!verdict->accepted) {
      if (core == Core::Xray) return {fail(std::string(msg::kXrayRefusedPingConfig))};
      return {fail(msg::sing_box_check_failed(diagnose_core_failure(verdict->output.stderr_bytes)))};
    }
  }

  auto config_text = text::path_text(file.staged);
  if (!config_text) return {fail(std::move(config_text).error())};
  CoreLaunch launch;
  launch.name = std::string(facts.display_name);
  launch.args.assign(facts.run_args.begin(), facts.run_args.end());
  launch.args.push_back(*config_text);
  if (facts.run_in_program_folder) {
    if (auto parent = program->path().parent_path(); !parent.empty()) launch.working_dir = parent;
  }
  launch.logs_dir = folder.path();
  launch.out_log = std::string(facts.out_log);
  launch.err_log = std::string(facts.err_log);
  launch.environment = core_process_variables(core, plan->assets_dir);
  // No registry: a connect's or a disconnect's clean-up never ends a probe's core.
  auto started = start_core_process(launch, program, nullptr);
  if (!started) return {fail(std::move(started).error())};
  CoreProcess process = std::move(*started);

  Try result{fail(std::string())};
  std::optional<SocksCredentials> credentials;
  Status ready = ok();
  if (core == Core::SingBox) {
    ready = wait_for_mixed_listener(process.child(), port, kSingBoxListenerWait, std::nullopt);
    if (!ready) {
      result.listener_failed = true;
      ready = fail(msg::ping_listener_failed(port, ready.error().message));
    }
  } else {
    credentials = SocksCredentials{plan->inputs.socks_auth.username, plan->inputs.socks_auth.password};
    ready = wait_for_ping_proxy(port, facts.ready_wait, &process.child());
  }
  if (ready) {
    result.outcome = http_ping_via_local_proxy(port, credentials, std::clamp<milliseconds>(limit, 1000ms, 15000ms),
                                               settings, cores.endpoints);
  } else {
    result.outcome = fail(std::move(ready).error());
  }
  const std::shared_ptr<PumpControl> pumps = process.output_pumps();
  stop_core_process(std::move(process));
  if (pumps) (void)pumps->wait_drained(kDrainWait);
  if (!result.outcome && core == Core::Xray) {
    bool readable = false;
    const std::string log = read_logs(folder.path(), facts, readable);
    const std::string category = readable ? xray_runtime_category(log) : "log-unavailable";
    result.outcome = fail(msg::with_xray_runtime_category(result.outcome.error().message, category));
  }
  return result;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [text](std::string_view p) { return contains(text, p); });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The first three-digit status code in 100..599 within 48 bytes after each "status".
std::optional<std::string> status_after_word(std::string_view lower) {
  for (std::size_t at = lower.find("status"); at != std::string_view::npos; at = lower.find("status", at + 1)) {
    std::string_view window = lower.substr(at + 6, 48);
    // Cut back to a character boundary: never end inside a UTF-8 sequence.
    while (!window.empty() && (static_cast<unsigned char>(window.back()) & 0xC0) == 0x80) window.remove_suffix(1);
    if (!window.empty() && (static_cast<unsigned char>(window.back()) & 0xC0) == 0xC0) window.remove_suffix(1);
    for (std::size_t i = 0; i + 3 <= window.size(); ++i) {
      if (!is_digit(window[i]) || !is_digit(window[i + 1]) || !is_digit(window[i + 2])) continue;
      const int value = (window[i] - '0') * 100 + (window[i + 1] - '0') * 10 + (window[i + 2] - '0');
      if (value >= 100 && value <= 599) return "http-" + std::string(window.substr(i, 3));
    }
  }
  return std::nullopt;
}

}  // namespace

state::TovraSettings temporary_core_settings(std::uint16_t port) {
  state::TovraSettings s = state::default_settings();
  s.connection_mode = std::string(state::kConnectionModeChoices.text(state::ConnectionMode::proxy));
  s.proxy_port = port;
  s.routing_profile = "probe";
  s.apps_mode = std::string(state::text_of(state::AppsMode::bypass_selected));
  s.app_rules.clear();
  s.premium_route_rules.clear();
  s.xudp_action.clear();
  s.socks_username.clear();
  s.socks_password.clear();
  for (bool* off : {&s.provider_route, &s.dns_hijack, &s.fake_dns, &s.block_quic, &s.clash_api_enabled, &s.block_ads,
                    &s.health_check_enabled, &s.allow_lan, &s.allow_hotspot_clients, &s.lan_proxy, &s.sniffing,
                    &s.mux_enabled, &s.tls_fragment_enabled, &s.socks_auth_required, &s.block_udp_in_socks}) {
    *off = false;
  }
  return s;
}

Result<std::uint64_t> http_ping_via_local_proxy(std::uint16_t port, const std::optional<SocksCredentials>& credentials,
                                                milliseconds limit, const state::TovraSettings& settings,
                                                const CheckEndpoints& endpoints) {
  const bool core_method = state::ping_method(settings) == state::PingMethod::core;
  const std::vector<std::string> targets =
      core_method ? https_check_targets(settings, endpoints) : ping_target_urls(settings, endpoints);
  return http_ping_request(port, credentials, limit, targets, endpoints);
}

namespace {

// The core a ping of the server runs; the refusal when none can.
Result<Core> ping_core(state::ConnectionEngine chosen, const ProbeCores& cores) {
  if (cores.locators == nullptr) return fail(std::string(msg::kNoProbeCoreLocations));
  const coreconfig::EngineFacts& engine = coreconfig::engine_facts(chosen);
  if (!engine.runs_sing_box) return fail(std::string(msg::kHttpPingNeedsAwgTunnel));
  return probed_core(engine);
}

}  // namespace

Status core_http_ping_possible(state::ConnectionEngine engine, const ProbeCores& cores) {
  TOVRA_ASSIGN(const Core core, ping_core(engine, cores));
  // Whether it is there at all: the pin is checked when the ping runs it.
  CoreLocator& locator = cores.locators->of(core);
  if (locator.installed(cores.roots)) return ok();
  const std::string& file = locator.program().file_name;
  return fail(msg::core_file_not_found(file, text::shown_path(cores.roots.core_dir / file)));
}

Result<std::uint64_t> core_http_ping(const state::TovraServer& server, state::ParsedServer parsed,
                                     const state::TovraSettings& settings, milliseconds limit,
                                     const ProbeCores& cores) {
  TOVRA_ASSIGN(const Core core, ping_core(parsed.engine, cores));
  // While another core runs from this program (the connection's, or a
  // ping beside this one), its verified copy is taken as it is: no hash.
  TOVRA_ASSIGN(const VerifiedProgram program, locate_verified(cores.locators->of(core), cores.roots));
  const int tries = core == Core::SingBox ? kSingBoxTries : 1;
  Try last{fail(std::string())};
  for (int i = 0; i < tries; ++i) {
    last = ping_once(server, i == 0 ? std::move(parsed) : state::parse_server(server), settings, limit, cores, program,
                     core);
    if (!last.listener_failed) break;
  }
  return std::move(last.outcome);
}

std::string xray_runtime_category(std::string_view log) {
  const std::string lower = text::ascii_lower(log);
  if (text::trim(lower).empty()) return "no-core-warning";
  if (contains_any(lower, {"certificate", "tls handshake", "failed to verify"})) return "tls";
  if (auto status = status_after_word(lower)) return *status;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kPhrases = {{
      {"400 bad request", "400"},
      {"401 unauthorized", "401"},
      {"403 forbidden", "403"},
      {"404 not found", "404"},
      {"429 too many requests", "429"},
      {"500 internal server error", "500"},
      {"502 bad gateway", "502"},
      {"503 service unavailable", "503"},
  }};
  for (const auto& [phrase, code] : kPhrases) {
    if (contains(lower, phrase)) return "http-" + std::string(code);
  }
  if (contains_any(lower, {"unexpected status", "status code"})) return "http-status";
  if (contains_any(lower, {"lookup", "no such host", "failed to resolve"})) return "dns";
  if (contains_any(lower, {"deadline exceeded", "timeout"})) return "timeout";
  if (contains_any(lower, {"connection reset", "connection closed", "unexpected eof", "broken pipe", "eof"})) {
    return "connection-closed";
  }
  if (contains_any(lower, {"failed to dial", "dial tcp"})) return "upstream-connect";
  return "core-warning";
}

}  // namespace tovra::runtime
