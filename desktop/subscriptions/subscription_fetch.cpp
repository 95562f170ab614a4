#include "desktop/subscriptions/subscription_fetch.h"

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "common/net/http_status.h"
#include "common/text/text.h"
#include "common/url/encoding.h"
#include "desktop/log/app_log.h"
#include "desktop/servers/config_import.h"
#include "desktop/state/records/settings.h"
#include "desktop/state/store/durable.h"
#include "desktop/subscriptions/messages.h"
#include "desktop/subscriptions/subscription_choice.h"
#include "desktop/subscriptions/subscription_download.h"
#include "desktop/subscriptions/subscription_meta.h"

namespace tovra::subscriptions {
namespace {

std::string with_version(std::string_view before, std::string_view after = {}) {
  return std::string(before) + std::string(kProgramVersion) + std::string(after);
}

// The one log line of an answer's left-out entries: their count and the
// first few (their names cut short, as a provider writes them).
std::string skipped_summary(const servers::SkippedEntries& skipped) {
  constexpr std::size_t kNameBytes = 64;
  std::string examples;
  for (const servers::SkippedEntry& e : skipped.first) {
    if (!examples.empty()) examples += "; ";
    examples += text::utf8_prefix(e.entry, kNameBytes);
    examples += ": ";
    examples += e.reason;
  }
  return msg::import_skipped(std::to_string(skipped.count), examples);
}

}  // namespace

std::string subscription_client_user_agent(std::string_view custom) {
  const std::string_view trimmed = text::trim(custom);
  if (trimmed.empty()) return with_version("Tovra/");
  const std::string lowered = text::ascii_lower(trimmed);
  for (std::string_view word : {"clash", "v2rayng", "hiddify", "sfa", "sing-box", "nekobox", "happ"})
    if (lowered.find(word) != std::string::npos) return with_version("Tovra/");
  return std::string(trimmed);
}

std::vector<std::string> subscription_user_agents(std::string_view custom) {
  const std::string candidates[] = {
      subscription_client_user_agent(custom),
      with_version("SFA/Tovra-"),
      with_version("singbox/Tovra-"),
      with_version("TovraDesktop/", " sing-box/1.14.0-beta.5"),
      with_version("happ/Tovra-"),
      with_version("happ/2.0.0 Tovra/"),
      with_version("Mihomo/Tovra-"),
      with_version("Clash.Meta/Tovra-"),
  };
  std::vector<std::string> out;
  for (const auto& c : candidates) {
    bool seen = false;
    for (const auto& o : out) seen = seen || text::iequals_ascii(o, c);
    if (!seen) out.push_back(c);
  }
  return out;
}

namespace {

// The fetch's lines in the application log, with the time since it began.
class FetchLog {
 public:
  explicit FetchLog(const std::filesystem::path& logs_dir) : logs_dir_(logs_dir) {}
  void line(std::string text) const { log::append_app_log(logs_dir_, std::move(text)); }
  std::string elapsed_ms() const {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
  }

 private:
  const std::filesystem::path& logs_dir_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// What the requests say about the device: the custom user agent and
// whether the device identifier goes along, as settings.json says (the
// settings in memory when it cannot be read), and the identifier itself.
struct DeviceIdentity {
  std::string custom_user_agent;
  bool send_hwid = false;
  std::string device_id;
};

Result<DeviceIdentity> read_device_identity(const state::AppPaths& paths, bool send_hwid_in_memory) {
  DeviceIdentity out;
  out.send_hwid = send_hwid_in_memory;
  if (auto bytes = state::read_state_file(paths.settings_file)) {
    if (auto settings = state::parse_settings_json(*bytes)) {
      out.custom_user_agent = settings->custom_user_agent;
      out.send_hwid = settings->send_hwid;
    }
  }
  if (out.send_hwid) {
    TOVRA_ASSIGN(out.device_id, state::load_or_create_hwid(paths.hwid_file));
  }
  return out;
}

// All identities ask at the same time; none is cancelled when another
// finishes first, and the answers are looked at only when all are in.
std::vector<Result<SubscriptionHttpResponse>> download_as_each(const state::AppPaths& paths, std::string_view url,
                                                               const std::vector<std::string>& agents,
                                                               const DeviceIdentity& identity,
                                                               const DownloadEnvironment& env) {
  std::vector<Result<SubscriptionHttpResponse>> results(agents.size(), fail(std::string()));
  const std::string url_text(url);
  {
    // The threads are joined when `downloads` goes, before the results
    // leave.
    std::vector<std::jthread> downloads;
    downloads.reserve(agents.size());
    for (std::size_t i = 0; i < agents.size(); ++i) {
      downloads.emplace_back([&, i] {
        try {
          results[i] = download_subscription(paths, url_text, agents[i], agents.front(), identity.device_id,
                                             identity.send_hwid, env);
        } catch (...) {
          results[i] = fail(std::string(msg::kInterrupted));
        }
      });
    }
  }
  return results;
}

// The answers looked at in the identities' order.
struct Answers {
  std::size_t count = 0;
  std::optional<std::string> refusal;  // why an answer's import refused it whole
  std::string last_error;
  std::optional<SubscriptionCandidate> best;
  std::string best_import_note;  // what the best answer's import left out
};

// One answer with a 2xx status, its body taken (as UTF-8 text), not imported
// yet.
SubscriptionCandidate take_answer(std::size_t agent, SubscriptionHttpResponse& response) {
  SubscriptionCandidate c;
  c.agent = agent;
  c.status = response.status;
  c.headers = std::move(response.headers);
  c.body = text::is_valid_utf8(response.body) ? std::move(response.body) : url::detail::scrub_utf8(response.body);
  response.body.clear();
  return c;
}

// The answer imported; what the import left out, or why it failed, is the
// note for the log (one line per answer, whatever it holds).
std::string import_answer(SubscriptionCandidate& c, std::optional<std::string>& refusal) {
  std::string note;
  auto parsed = servers::import_config_report(c.body);
  if (parsed) {
    c.servers = std::move(parsed->servers);
    if (parsed->skipped.count > 0) note = skipped_summary(parsed->skipped);
  } else {
    note = std::string(msg::kAgentParseFailedPrefix) + parsed.error().message;
    if (!refusal && servers::is_size_refusal(parsed.error().message)) refusal = parsed.error().message;
  }
  c.rich_count = rich_server_count(c.servers);
  c.json_looking = looks_like_json(c.body);
  return note;
}

Result<Answers> read_answers(std::vector<Result<SubscriptionHttpResponse>>& results, const DownloadEnvironment& env,
                             const FetchLog& log) {
  Answers out;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // A quit does not wait for the answers to be read.
    if (env.stop != nullptr && env.stop->load()) return fail(std::string(msg::kInterrupted));
    const std::string agent = std::to_string(i + 1);
    // Each answer is let go once it is read: only the best one is held.
    Result<SubscriptionHttpResponse> result = std::exchange(results[i], fail(std::string()));
    if (!result) {
      out.last_error = result.error().message;
      log.line(msg::agent_line(agent, msg::kAgentFailed));
      continue;
    }
    const std::string status = net::http_status_text(result->status);
    if (result->status < 200 || result->status > 299) {
      out.last_error = msg::https_request_failed(status);
      log.line(msg::agent_line(agent, std::string(msg::kAgentStatusPrefix) + status));
      continue;
    }
    ++out.count;
    SubscriptionCandidate c = take_answer(i + 1, *result);
    result = fail(std::string());
    // The best answer's text again imports to the same servers and cannot
    // win (a full tie keeps the earlier answer): it is not read twice, so a
    // list is held once however many identities get it.
    if (out.best && c.body == out.best->body) {
      if (!out.best_import_note.empty()) log.line(msg::agent_line(agent, out.best_import_note));
      log.line(msg::agent_line(agent, msg::agent_answer(status, std::to_string(c.body.size()),
                                                        std::to_string(out.best->servers.size()),
                                                        std::to_string(out.best->rich_count), log.elapsed_ms())));
      continue;
    }
    std::string note = import_answer(c, out.refusal);
    if (!note.empty()) log.line(msg::agent_line(agent, note));
    const std::size_t bytes = c.body.size(), parsed_count = c.servers.size(), rich = c.rich_count;
    offer_subscription_candidate(out.best, std::move(c));
    if (out.best->agent == i + 1) out.best_import_note = std::move(note);
    log.line(msg::agent_line(agent, msg::agent_answer(status, std::to_string(bytes), std::to_string(parsed_count),
                                                      std::to_string(rich), log.elapsed_ms())));
  }
  return out;
}

}  // namespace

Result<FetchedSubscription> fetch_subscription_remote(std::string_view url, const state::AppPaths& paths,
                                                      bool send_hwid_in_memory, const DownloadEnvironment& env) {
  const FetchLog log(paths.logs_dir);
  TOVRA_ASSIGN(const DeviceIdentity identity, read_device_identity(paths, send_hwid_in_memory));
  const std::vector<std::string> agents = subscription_user_agents(identity.custom_user_agent);
  std::vector<Result<SubscriptionHttpResponse>> results = download_as_each(paths, url, agents, identity, env);
  TOVRA_ASSIGN(Answers answers, read_answers(results, env, log));
  if (answers.count == 0) return fail(answers.last_error);

  FetchedSubscription out;
  out.servers = chosen_subscription_servers(answers.best);
  // A document too large to hold is not an empty answer: the fetch fails
  // and says why, rather than show the document as the announcement.
  if (out.servers.empty() && answers.refusal) return fail(std::move(*answers.refusal));
  log.line(msg::merge_line(std::to_string(answers.count), std::to_string(out.servers.size()), log.elapsed_ms(),
                           identity.send_hwid));
  out.meta = read_subscription_meta(answers.best->headers, answers.best->body, out.servers.size());
  return out;
}

}  // namespace tovra::subscriptions
