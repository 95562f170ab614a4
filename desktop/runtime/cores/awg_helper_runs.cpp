/*
 * Runs the AmneziaWG helper program and turns its exit status and output into results. The
 * install, stop and status runs share one path that verifies the helper's file and then starts it
 * with a verb and the configuration's path. Failures come back as errors, except for a status
 * question, where a failure gives an empty report. The rest prepares the helper's input: it checks
 * a tunnel text, writes it to its file, and separates the servers that take this engine from the
 * others.
 */
#include "desktop/runtime/cores/awg_helper_runs.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "common/text/path_text.h"
#include "common/wgconf/route_rules.h"
#include "desktop/runtime/messages.h"
#include "desktop/state/records/engine_choice.h"
#include "platform/awg_tunnel.h"
#include "platform/hidden_command.h"
#include "platform/pending_file.h"
#include "platform/platform.h"

namespace tovra::runtime {
namespace fs = std::filesystem;

// The files' stems are the tunnel names the helper derives from them, and
// the running tunnel's is the interface the runtime looks for.
static_assert(awg::tunnel_name_of(kAwgConfigFile) == coreconfig::kAwgHelper.interface_alias);
// These two stems must only yield some tunnel name, not a particular one as above.
static_assert(awg::tunnel_name_of(kAwgCheckConfigFile).has_value());
static_assert(awg::tunnel_name_of(kAwgValidationConfigFile).has_value());

// The hash and path come from the record, not from this build's pin, so the tunnel is still
// managed by the helper recorded with it. `verified` is kept as a pointer and must outlive the
// result.
AwgHelper awg_helper_of(const state::AwgRuntimeRecord& record, VerifiedPrograms& verified) {
  CoreProgram program = pinned_awg_service_program();
  program.pinned_sha256 = record.helper_sha256;
  return {std::move(program), record.helper_path, &verified};
}

namespace {

// Fails when the helper cannot be verified or run. Its exit code is not judged here, so each
// caller has to look at it.
Result<platform::CommandOutput> run_awg_service(const AwgHelper& helper, awg::HelperVerb verb,
                                                const fs::path& config_path, std::chrono::nanoseconds limit) {
  // Checked again for every run: the file may have been put in its place
  // since the last one. A copy still held by the runtime is handed back
  // without hashing while the file is the one it was made from.
  TOVRA_ASSIGN(const VerifiedProgram verified, helper.verified != nullptr
                                                   ? helper.verified->verify(helper.program, helper.path)
                                                   : verify_core_release(helper.program, helper.path));
  platform::ProcessCommand command;
  command.program = helper.path;
  TOVRA_ASSIGN(std::string path_text, text::path_text(config_path));
  command.args = {std::string(awg::verb_word(verb)), std::move(path_text)};
  // The helper installs and takes down the tunnel interface.
  command.network_admin = true;
  return platform::run_hidden_command(std::move(command), *verified, limit);
}

// The number after "KEY=" on a line of the helper's answer.
std::optional<std::uint64_t> reported_number(std::string_view out, std::string_view key) {
  // A last line without a newline is read too: find then gives npos, which min cuts to the end of
  // the text.
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = std::min(out.find('\n', at), out.size());
    const std::string_view line = out.substr(at, end - at);
    at = end + 1;
    // The '=' must follow the key directly, so for the key "abc" the line "abc=42" counts and
    // "abcd=42" does not. The size test comes first, to keep the index inside the line.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    const std::string_view digits = line.substr(key.size() + 1);
    std::uint64_t value = 0;
    const auto [last, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole rest of the line must be the number. "42 s", an empty value or one too large for
    // 64 bits is passed over, and the search goes on with the next line.
    if (ec == std::errc() && last == digits.data() + digits.size()) return value;
  }
  return std::nullopt;
}

}  // namespace

// A helper that ran and reported failure is still a value here; awg_helper_succeeded turns it into
// an error.
Result<platform::ExitStatus> run_awg_service_command(const AwgHelper& helper, awg::HelperVerb verb,
                                                     const fs::path& config_path, std::chrono::nanoseconds limit) {
  TOVRA_ASSIGN(const platform::CommandOutput out, run_awg_service(helper, verb, config_path, limit));
  return out.status;
}

// A run that never took place keeps its own error, while a helper that was killed or exited with
// another code gets the text naming the verb.
Status awg_helper_succeeded(awg::HelperVerb verb, const Result<platform::ExitStatus>& run) {
  if (!run) return fail(run.error());
  if (!run->signaled && run->code == awg::kExitOk) return ok();
  return fail(msg::awg_helper_failed(awg::verb_word(verb)));
}

// An empty report can mean a stopped service or a question that failed, so it does not prove that
// the tunnel is gone.
AwgServiceReport awg_service_report(const AwgHelper& helper, const fs::path& config_path) {
  std::error_code ec;
  // The tunnel's name comes from the file's stem, so a path that names no file is not worth a run.
  if (!config_path.has_filename() || fs::is_directory(config_path, ec)) return {};
  const Result<platform::CommandOutput> out =
      run_awg_service(helper, awg::HelperVerb::status, config_path, kAwgStatusLimit);
  if (!out || out->status.signaled || out->status.code != awg::kExitOk) return {};
  // The service can be running with no handshake number, when the answer has no readable line for
  // it.
  return AwgServiceReport{true, reported_number(out->stdout_bytes, awg::kHandshakeKey)};
}

bool awg_service_status(const AwgHelper& helper, const fs::path& config_path) {
  return awg_service_report(helper, config_path).running;
}

Status stop_awg_service(const AwgHelper& helper, const fs::path& config_path) {
  const Result<platform::ExitStatus> stopped =
      run_awg_service_command(helper, awg::HelperVerb::stop, config_path, kAwgStopLimit);
  if (!stopped) return fail(stopped.error());
  if (stopped->signaled || stopped->code != awg::kExitOk) return fail(std::string(msg::kAwgStopFailed));
  return ok();
}

// Text that does not parse ends here. The local networks and the endpoint lookup are passed as
// functions, so they are asked only if the check calls for them.
Status check_awg_text(std::string_view text, platform::NetworkInterfaces& interfaces) {
  TOVRA_ASSIGN(const wgconf::TunnelConfig config, wgconf::parse_tunnel_config(text));
  return wgconf::check_tunnel_text(config, coreconfig::kAwgHelper.interface_alias, platform::tunnel_routing_tables(),
                                   [&interfaces] { return interfaces.on_link_networks(); },
                                   platform::resolve_endpoint_addresses);
}

// A bare file name such as "a.conf" has no parent folder and is refused. The text holds the
// tunnel's private key, hence the owner-only access, and the atomic write keeps a reader from
// seeing half a file.
Status write_awg_config_file(const fs::path& config_path, std::string_view text) {
  const fs::path dir = config_path.parent_path();
  if (dir.empty() || !config_path.has_filename()) return fail(std::string(msg::kAwgConfigDirInvalid));
  return platform::write_file_atomically(config_path, text, platform::FileAccess::OwnerOnly);
}

// The first list gets the AmneziaWG servers, the second the rest, each in its old order: A, B, C
// with A and C on that engine gives {A, C} and {B}.
std::pair<std::vector<state::TovraServer>, std::vector<state::TovraServer>> partition_awg_servers(
    std::vector<state::TovraServer> servers) {
  std::pair<std::vector<state::TovraServer>, std::vector<state::TovraServer>> out;
  for (state::TovraServer& server : servers) {
    (state::is_awg_engine_server(server) ? out.first : out.second).push_back(std::move(server));
  }
  return out;
}

}  // namespace tovra::runtime
