#include "desktop/runtime/cores/core_run_plan.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "common/json/reader.h"
#include "common/json/value.h"
#include "common/text/path_text.h"
#include "desktop/coreconfig/chained_config.h"
#include "desktop/coreconfig/dns_block.h"
#include "desktop/runtime/cores/core_assets.h"
#include "desktop/runtime/cores/core_files_folder.h"
#include "desktop/runtime/cores/core_process.h"
#include "desktop/runtime/cores/core_readiness.h"
#include "desktop/runtime/messages.h"
#include "platform/hidden_command.h"
#include "platform/loopback_tcp.h"
#include "platform/pending_file.h"
#include "platform/platform.h"

namespace tovra::runtime {

namespace {

using coreconfig::Core;
using coreconfig::CoreFacts;

std::vector<std::string> arguments(std::span<const std::string_view> fixed, std::string file) {
  std::vector<std::string> args(fixed.begin(), fixed.end());
  args.push_back(std::move(file));
  return args;
}

std::optional<std::filesystem::path> program_folder(const platform::ExecutableFile& program) {
  if (auto parent = program.path().parent_path(); !parent.empty()) return parent;
  return std::nullopt;
}

// The copy a start-and-wait check runs, with its key set when the core has one.
Result<std::string> check_copy_text(const CoreFacts& facts, const std::string& text) {
  if (facts.check_copy_true_key.empty()) return text;
  TOVRA_ASSIGN(json::Value config, json::parse(text));
  if (config.is_object()) config.as_object().set(std::string(facts.check_copy_true_key), json::Value(true));
  return json::to_indented(config);
}

Result<StagedConfig> write_check_copy(const std::filesystem::path& config_dir, const CoreFacts& facts,
                                      std::string_view text) {
  TOVRA_ASSIGN(const std::string id, platform::new_uuid_v4());
  std::error_code ec;
  std::filesystem::create_directories(config_dir, ec);
  const std::filesystem::path path = config_dir / ("tovra-check-" + std::string(facts.program) + "-" + id + ".json");
  StagedConfig copy{path, path};
  // A new file: nothing planted at the name is written through.
  if (auto written = platform::write_new_file(path, text, platform::FileAccess::OwnerOnly); !written) {
    if (written.error().step != platform::NewFileFailure::Step::Create) discard_staged_config(copy);
    return fail(std::move(written.error().text));
  }
  return copy;
}

Result<CoreVerdict> run_check(const CoreFacts& facts, const platform::ExecutableFile& program, const StagedConfig& file,
                              const CoreRunPlan& plan) {
  CoreVerdict verdict;
  verdict.core = facts.core;
  TOVRA_ASSIGN(verdict.checked_file, text::path_text(file.staged));
  platform::ProcessCommand command;
  command.program = program.path();
  command.args = arguments(facts.check_args, verdict.checked_file);
  if (facts.check_in_program_folder) command.working_dir = program_folder(program);
  command.environment = core_process_variables(facts.core, plan.assets_dir);
  if (facts.check == coreconfig::CheckMethod::Command) {
    TOVRA_ASSIGN(verdict.output, platform::run_hidden_command(command, program, facts.check_limit));
    verdict.accepted = verdict.output.status.success();
    return verdict;
  }
  // No check mode: the core must open its port in time; it is stopped
  // whatever the wait gave.
  TOVRA_ASSIGN(platform::ChildProcess child, platform::start_process(command, program));
  const Status ready = wait_for_ping_proxy(plan.inputs.sidecar_port, facts.check_limit, &child);
  child.kill_tree();
  verdict.accepted = ready.has_value();
  return verdict;
}

Result<StagedConfig> write_probe_copy(const std::filesystem::path& folder, const CoreFacts& facts,
                                      const std::string& text) {
  std::string content = text;
  if (facts.core == Core::Xray) {
    TOVRA_ASSIGN(json::Value config, json::parse(text));
    if (config.is_object()) {
      json::Object& root = config.as_object();
      json::Value* log = root.find("log");
      if (log == nullptr || !log->is_object()) {
        root.set("log", json::Value(json::Object{}));
        log = root.find("log");
      }
      log->as_object().set("loglevel", json::Value("debug"));
    }
    content = json::to_indented(config);
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  const std::filesystem::path path = folder / facts.config_file;
  StagedConfig copy{path, path};
  if (Status written = platform::write_file_atomically(path, content, platform::FileAccess::OwnerOnly); !written) {
    return fail(std::move(written).error());
  }
  return copy;
}

// A free loopback port other than `taken`.
Result<std::uint16_t> second_free_port(std::uint16_t taken) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    TOVRA_ASSIGN(const std::uint16_t port, platform::pick_free_loopback_port());
    if (port != taken) return port;
  }
  return fail(std::string(msg::kNoSecondLoopbackPort));
}

// Lookups at the same time: a provider's Xray document can name many servers.
constexpr std::size_t kLookupsAtOnce = 8;
// Names whose failure the log spells out one by one; the rest are counted.
constexpr std::size_t kUnresolvedNamed = 8;

// The answers of one look-up round. Shared with its workers, which a round
// past its limit leaves behind: a resolver's call cannot be cut short, so a
// worker still asking drops its late answer here and ends.
struct LookupRound {
  LookupRound(std::vector<std::string> wanted, HostLookup ask) : names(std::move(wanted)), look_up(std::move(ask)) {
    answers.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) answers.emplace_back(fail(std::string()));
    answered.assign(names.size(), false);
  }

  const std::vector<std::string> names;
  const HostLookup look_up;
  std::mutex m;
  std::condition_variable changed;
  std::vector<Result<std::vector<net::IpAddress>>> answers;
  std::vector<bool> answered;
  std::size_t next = 0;
  std::size_t finished = 0;
  bool abandoned = false;
};

void answer_names(const std::shared_ptr<LookupRound>& round) {
  for (;;) {
    std::size_t i = 0;
    {
      std::lock_guard lk(round->m);
      if (round->abandoned || round->next == round->names.size()) return;
      i = round->next++;
    }
    Result<std::vector<net::IpAddress>> answer = fail(std::string());
    try {
      answer = round->look_up(round->names[i]);
    } catch (const std::exception& e) {
      answer = fail(std::string(e.what()));
    }
    std::lock_guard lk(round->m);
    round->answers[i] = std::move(answer);
    round->answered[i] = true;
    ++round->finished;
    round->changed.notify_all();
  }
}

}  // namespace

std::vector<net::IpAddress> look_up_sidecar_servers(const coreconfig::SidecarHostSet& hosts, const HostLookup& look_up,
                                                    std::chrono::milliseconds limit,
                                                    std::vector<std::string>& unresolved) {
  if (hosts.empty()) return {};
  const auto round = std::make_shared<LookupRound>(std::vector<std::string>(hosts.begin(), hosts.end()), look_up);
  const std::size_t workers = std::min(round->names.size(), kLookupsAtOnce);
  for (std::size_t w = 0; w < workers; ++w) std::thread(answer_names, round).detach();
  std::unique_lock lk(round->m);
  round->changed.wait_for(lk, limit, [&] { return round->finished == round->names.size(); });
  round->abandoned = true;
  std::vector<net::IpAddress> addresses;
  std::size_t failed = 0;
  for (std::size_t i = 0; i < round->names.size(); ++i) {
    const Result<std::vector<net::IpAddress>>& answer = round->answers[i];
    if (!round->answered[i] || !answer) {
      if (++failed > kUnresolvedNamed) continue;
      unresolved.push_back(msg::sidecar_host_unresolved_log(
          round->names[i], round->answered[i] ? answer.error().message : msg::sidecar_host_no_answer(limit.count())));
      continue;
    }
    for (const net::IpAddress& a : *answer) {
      if (coreconfig::in_fake_ip_ranges(a)) continue;
      if (std::find(addresses.begin(), addresses.end(), a) == addresses.end()) addresses.push_back(a);
    }
  }
  if (failed > kUnresolvedNamed) unresolved.push_back(msg::sidecar_hosts_more_unresolved_log(failed - kUnresolvedNamed));
  return addresses;
}

Core probed_core(const coreconfig::EngineFacts& engine) { return engine.sidecar.value_or(Core::SingBox); }

const platform::ExecutableFile& VerifiedCores::of(Core core) const {
  return core == Core::SingBox || !sidecar ? *sing_box : **sidecar;
}

Result<VerifiedCores> verify_cores(const coreconfig::EngineFacts& engine, CoreLocators& locators,
                                   const CoreSearchRoots& roots, bool name_missing_sidecar) {
  TOVRA_ASSIGN(VerifiedProgram sing_box, locate_verified(locators.sing_box(), roots));
  VerifiedCores cores{std::move(sing_box), std::nullopt};
  if (engine.sidecar) {
    CoreLocator& locator = locators.of(*engine.sidecar);
    if (name_missing_sidecar) {
      TOVRA_ASSIGN(cores.sidecar,
                   locate_verified(locator, roots, msg::core_not_installed(locator.program().display_name)));
    } else {
      TOVRA_ASSIGN(cores.sidecar, locator.verify(locator.locate(roots), roots.core_dir));
    }
  }
  return cores;
}

const std::string& CoreRunPlan::text_of(Core core) const {
  const std::string_view name = coreconfig::core_facts(core).config_file;
  for (const coreconfig::ConnectionFile& file : files.files) {
    if (file.name == name) return file.content;
  }
  return files.files.back().content;
}

Result<CoreRunPlan> plan_core_run(const state::TovraServer& server, state::CheckedServer checked,
                                  const state::TovraSettings& settings, const std::filesystem::path& config_dir,
                                  const CoreSearchRoots& roots, const Result<std::string>& clash_api_secret,
                                  std::vector<net::IpAddress> own_addresses, const SidecarPlan& sidecar) {
  // Before anything is written: every road that runs a core comes here. The
  // folders as checked are the ones every later step writes to and names.
  TOVRA_ASSIGN(std::filesystem::path files_dir, check_core_files_folder(config_dir));
  TOVRA_ASSIGN(std::filesystem::path assets_dir, check_core_files_folder(core_assets_folder(roots)));
  CoreRunPlan plan;
  plan.engine = &coreconfig::engine_facts(checked.engine());
  plan.inputs = coreconfig::ConnectionInputs{std::move(files_dir), 0, {}, clash_api_secret, TOVRA_EXECUTABLE_SUFFIX,
                                             bundled_rule_sets(roots), std::nullopt, std::move(own_addresses)};
  if (plan.engine->sidecar) {
    TOVRA_ASSIGN(plan.inputs.sidecar_port, platform::pick_free_loopback_port());
    TOVRA_ASSIGN(plan.inputs.socks_auth, fresh_hop_auth());
    if (coreconfig::core_facts(*plan.engine->sidecar).hop == coreconfig::HopProtocol::vless) {
      TOVRA_ASSIGN(plan.inputs.xray_hop_port, second_free_port(plan.inputs.sidecar_port));
    }
    if (sidecar.program != nullptr) plan.inputs.sidecar_process_path = sidecar.program->copy_process_path();
    // A name that does not resolve now leaves the start as it was: the
    // sidecar resolves its names itself (a provider's Xray document may name
    // DNS servers of its own) and may well get an answer, and the process
    // rule still keeps its connections out of the tunnel nearly always. A
    // sidecar that cannot resolve its server either fails the start with its
    // own words.
    if (sidecar.look_up && state::is_tun_mode(settings)) {
      plan.inputs.sidecar_server_addresses = look_up_sidecar_servers(
          coreconfig::sidecar_server_hosts(server, checked.parsed().raw), sidecar.look_up, sidecar.look_up_limit,
          plan.unresolved_sidecar_hosts);
    }
  }
  // A port of its own for each run's control API: a fixed one could be
  // taken by anyone on the machine first, and every start would fail.
  if (settings.clash_api_enabled && plan.engine->runs_sing_box) {
    TOVRA_ASSIGN(const std::uint16_t api_port, platform::pick_free_loopback_port());
    plan.inputs.clash_api_port = api_port;
  }
  TOVRA_ASSIGN(plan.files, coreconfig::build_connection_files(server, std::move(checked), settings, plan.inputs));
  plan.assets_dir = std::move(assets_dir);
  return plan;
}

Result<CoreVerdict> check_staged_file(Core core, const platform::ExecutableFile& program, const StagedConfig& file,
                                      const CoreRunPlan& plan) {
  return run_check(coreconfig::core_facts(core), program, file, plan);
}

StagedRun::~StagedRun() { discard_uncommitted(); }

StagedRun& StagedRun::operator=(StagedRun&& other) noexcept {
  if (this != &other) {
    discard_uncommitted();
    files_ = std::exchange(other.files_, {});
  }
  return *this;
}

void StagedRun::discard_uncommitted() {
  for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
    if (!it->committed) discard_staged_config(it->config);
  }
  files_.clear();
}

const StagedConfig* StagedRun::file(Core core) const {
  for (const Entry& entry : files_) {
    if (entry.core == core) return &entry.config;
  }
  return nullptr;
}

Status StagedRun::commit_all() {
  // sing-box's file is written last and moved first.
  for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
    TOVRA_TRY(commit_staged_config(it->config));
    it->committed = true;
  }
  return ok();
}

Result<StagedRun> stage_files(const CoreRunPlan& plan, Staging staging) {
  const std::filesystem::path& config_dir = plan.inputs.config_dir;
  StagedRun run;
  std::optional<Core> sidecar = plan.engine->sidecar;
  for (const coreconfig::ConnectionFile& file : plan.files.files) {
    const bool main_file = file.name == coreconfig::kSingBoxConfigFile;
    if (!main_file && !sidecar) return fail(std::string(msg::kFilesDoNotMatchEngine));
    const CoreFacts& facts = coreconfig::core_facts(main_file ? Core::SingBox : *sidecar);
    if (staging == Staging::ProbeCopy) {
      if (facts.core != probed_core(*plan.engine)) continue;
      TOVRA_ASSIGN(StagedConfig written, write_probe_copy(config_dir, facts, file.content));
      run.files_.push_back({facts.core, std::move(written)});
    } else if (staging == Staging::BesideFinalFiles) {
      TOVRA_ASSIGN(StagedConfig written, write_staged_text(config_dir / file.name, file.content));
      run.files_.push_back({facts.core, std::move(written)});
    } else {
      TOVRA_ASSIGN(const std::string text, check_copy_text(facts, file.content));
      TOVRA_ASSIGN(StagedConfig written, write_check_copy(config_dir, facts, text));
      run.files_.push_back({facts.core, std::move(written)});
    }
  }
  if (staging == Staging::ProbeCopy) {
    if (run.file(probed_core(*plan.engine)) == nullptr) return fail(std::string(msg::kFilesDoNotMatchEngine));
    return run;
  }
  if (run.file(Core::SingBox) == nullptr || (sidecar && run.file(*sidecar) == nullptr)) {
    return fail(std::string(msg::kFilesDoNotMatchEngine));
  }
  return run;
}

Result<std::vector<CoreVerdict>> check_staged(std::span<const Core> checks, const StagedRun& staged,
                                              const VerifiedCores& cores, const CoreRunPlan& plan) {
  std::vector<CoreVerdict> verdicts;
  for (const Core core : checks) {
    const StagedConfig* file = staged.file(core);
    if (file == nullptr) return fail(std::string(msg::kFilesDoNotMatchEngine));
    TOVRA_ASSIGN(CoreVerdict verdict, run_check(coreconfig::core_facts(core), cores.of(core), *file, plan));
    const bool refused = !verdict.accepted;
    verdicts.push_back(std::move(verdict));
    if (refused) break;
  }
  return verdicts;
}

}  // namespace tovra::runtime
