/*
 * Builds the support texts and takes a report from draft to panel. One summary and one log excerpt
 * feed both the exported bundle and the report's body. Preparing a report fixes its body and
 * address in a draft kept under a new id; sending takes that draft out by its id, posts it and
 * puts it back if no answer came. The kept drafts are the state these two steps share, so a report
 * must be prepared before it can be sent.
 */
#include "desktop/shell/support_report.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/digest/siphash.h"
#include "common/json/reader.h"
#include "common/net/http_status.h"
#include "common/text/path_text.h"
#include "common/text/text.h"
#include "common/url/url.h"
#include "desktop/log/app_log.h"
#include "desktop/log/log_tails.h"
#include "desktop/log/redaction.h"
#include "desktop/log/support_masking.h"
#include "desktop/shell/messages.h"
#include "desktop/state/store/durable.h"
#include "desktop/subscriptions/panel_request.h"
#include "desktop/subscriptions/subscription_download.h"
#include "platform/platform.h"

namespace tovra::shell {
namespace {

constexpr std::size_t kMessageCharacters = 240;

// An absent value becomes an explicit null, so its key stays in the summary.
json::Value optional_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

// "SUMMARY", the summary indented, an empty line, "LOGS" and the excerpt.
std::string summary_and_logs(const state::AppSnapshot& snapshot, std::string_view excerpt) {
  std::string out = "SUMMARY\n";
  out += json::to_indented(support_summary(snapshot));
  out += "\n\nLOGS\n";
  out += excerpt;
  return out;
}

}  // namespace

json::Value support_summary(const state::AppSnapshot& snapshot) {
  std::string selected_name;
  std::string selected_protocol;
  // With no selection, or an id the list no longer holds, both texts stay empty strings rather
  // than null.
  if (const state::TovraServer* selected = state::find_server(snapshot.servers.stored(), snapshot.selected_server_id)) {
    selected_name = selected->name;
    selected_protocol = selected->protocol;
  }
  std::optional<std::string> last_error;
  // Masked as the log excerpt is: the report carries no addresses.
  if (snapshot.last_error) last_error = std::string(text::trim(log::masked_log_tail(*snapshot.last_error)));

  json::Object o;
  o.set("admin", snapshot.admin);
  o.set("connected", snapshot.connected);
  o.set("connecting", snapshot.connecting);
  o.set("connectionMode", snapshot.settings.connection_mode);
  o.set("coreReady", snapshot.sing_box_ready);
  o.set("lastError", optional_text(last_error));
  o.set("routingProfile", snapshot.settings.routing_profile);
  o.set("selectedProtocol", std::move(selected_protocol));
  o.set("selectedServer", std::move(selected_name));
  o.set("serverCount", std::uint64_t{snapshot.servers.size()});
  o.set("subscriptionExpire",
        snapshot.subscription.expire ? json::Value(*snapshot.subscription.expire) : json::Value(nullptr));
  o.set("subscriptionTitle", snapshot.subscription.title);
  o.set("theme", snapshot.settings.theme);
  o.set("version", snapshot.version);
  return o;
}

// The excerpt and the time come from the caller, so this only puts text together and reads no file
// or clock.
std::string support_bundle_text(const state::AppSnapshot& snapshot, std::string_view excerpt, std::string_view time) {
  std::string out(msg::kSupportBundleTitle);
  out += "\nversion=";
  out += state::kProgramVersion;
  out += "\ntime=";
  out += time;
  out += "\n\n";
  out += summary_and_logs(snapshot, excerpt);
  out += '\n';
  return out;
}

Result<std::string> export_support_bundle(state::AppHandle& app, state::TovraAppState& state) {
  const state::AppSnapshot snapshot = state::build_snapshot(app, state);
  const std::string excerpt = log::support_log_excerpt(state.paths.logs_dir);
  const std::string bytes = support_bundle_text(snapshot, excerpt, log::format_log_timestamp());
  // The name is fixed, so each export aims at the same file in the logs folder. A failed write
  // returns its error before the path is turned into text.
  const std::filesystem::path path = state.paths.logs_dir / kSupportBundleFileName;
  TOVRA_TRY(state::write_export_file(path, bytes));
  return text::path_text(path);
}

std::string subscription_domain(std::string_view subscription_url) {
  const std::string_view trimmed = text::trim(subscription_url);
  if (trimmed.empty()) return {};
  std::string address(trimmed);
  if (address.find("://") == std::string::npos) address = "https://" + address;
  const auto parsed = url::parse(address);
  if (!parsed || !parsed->host || parsed->host->empty()) return {};
  std::string host = text::ascii_lower(*parsed->host);
  while (host.ends_with('.')) host.pop_back();
  return host;
}

// The limit counts code points, not bytes, so no multi-byte character is cut in half. Control
// characters are skipped without being counted. Trimming comes after the cut, so leading blanks
// use up the limit: 10 spaces and 300 letters leave 230 letters. Redaction runs last, and if
// nothing is left the default message stands in.
std::string clean_report_message(std::string_view message) {
  std::string kept;
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < message.size() && count < kMessageCharacters;) {
    // Moves pos past the character it reads, which is why the loop has no step of its own.
    const char32_t cp = text::next_code_point(message, pos);
    if (text::is_control(cp)) continue;
    text::append_utf8(kept, cp);
    ++count;
  }
  const std::string cleaned = log::redact_log_text(text::trim(kept));
  return cleaned.empty() ? std::string(msg::kSupportReportDefaultMessage) : cleaned;
}

std::string support_client_id(std::string_view hwid, std::string_view platform) {
  std::string bytes(hwid);
  // This byte never occurs in valid UTF-8, so it marks the end of the identifier. Leaving it out
  // would change the hash, and with it the client id.
  bytes += '\xFF';
  // Room for 16 hex digits and the closing zero. Short hashes are padded, so 0x1f is written as
  // 000000000000001f.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest::siphash13(bytes)));
  return std::string(platform) + "-" + std::string(hex);
}

// The status decides which field counts: "id" on success, "error" otherwise. A success stays one
// even when the body is not JSON or its id is not a string: 200 with {"id":7} gives "ok". A
// refusal without a text is described by its HTTP status.
Result<std::string> support_report_outcome(std::uint16_t status, std::string_view body) {
  const auto parsed = json::parse(body);
  const json::Value* field = nullptr;
  if (parsed && parsed->is_object()) field = parsed->as_object().find(net::is_success_status(status) ? "id" : "error");
  const bool has_text = field != nullptr && field->is_string();
  if (net::is_success_status(status)) return has_text ? field->as_string() : std::string("ok");
  if (has_text) return fail(msg::support_refused(field->as_string()));
  return fail(msg::support_refused("HTTP " + net::http_status_text(status)));
}

// Takes no lock itself, so the caller must hold mutex_. A draft whose age is exactly kLifetime is
// already dropped.
void SupportReportDrafts::drop_expired(Clock::time_point now) {
  std::erase_if(entries_, [&](const Entry& e) { return now - e.made >= kLifetime; });
}

void SupportReportDrafts::add(SupportReportDraft draft, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  drop_expired(now);
  // New drafts join the back, so the front one was added first. Expired ones went before this
  // check, so a live draft gives way only when the live ones alone fill the store.
  if (entries_.size() >= kKept) entries_.erase(entries_.begin());
  entries_.push_back({std::move(draft), now});
}

// Finding and removing happen under one lock, so of two callers with the same id only one gets the
// draft. The other gets nothing, just as for an unknown or expired id.
std::optional<SupportReportDraft> SupportReportDrafts::take(std::string_view id, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  drop_expired(now);
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.draft.id == id; });
  if (it == entries_.end()) return std::nullopt;
  SupportReportDraft draft = std::move(it->draft);
  entries_.erase(it);
  return draft;
}

Result<SupportReportDraft> prepare_support_report(state::AppHandle& app, state::TovraAppState& state,
                                                  std::string_view message, SupportReportDrafts& drafts,
                                                  const subscriptions::DownloadEnvironment& env) {
  const state::AppSnapshot snapshot = state::build_snapshot(app, state);
  const std::string domain = subscription_domain(snapshot.settings.subscription_url);
  // Checked before the identifier is loaded or created and the logs are read, so a refusal here
  // does none of that work.
  if (domain.empty()) return fail(std::string(msg::kSupportNeedsSubscription));
  // Nothing is sent here: the request only supplies the address the draft records, and a failure
  // to build it ends the preparation.
  TOVRA_ASSIGN(const subscriptions::PanelRequest request,
               subscriptions::panel_request(kSupportReportPath, kSupportReportTimeLimit, env));
  // An identifier that cannot be loaded or created does not stop the report; the client id is then
  // made from an empty text.
  const std::string hwid = state::load_or_create_hwid(state.paths.hwid_file).value_or(std::string());
  const std::string excerpt = log::support_log_excerpt(state.paths.logs_dir);

  json::Object body;
  body.set("appVersion", std::string(state::kProgramVersion));
  body.set("category", "desktop-support");
  // Sent only after the user has seen this very body and agreed.
  body.set("clientConsent", true);
  // The system it runs on, not the one the panel knows best.
  const platform::SystemDescription system = platform::describe_system(subscriptions::device_os_name(env));
  body.set("clientId", support_client_id(hwid, system.platform));
  body.set("deviceModel", system.device_model);
  body.set("domain", domain);
  body.set("logs", summary_and_logs(snapshot, excerpt));
  body.set("message", clean_report_message(message));
  body.set("osVersion", system.os_version);
  body.set("platform", system.platform);
  body.set("severity", "info");

  TOVRA_ASSIGN(std::string id, platform::new_uuid_v4());
  // The body is turned into text once and kept, so post_draft sends the same bytes the caller was
  // given.
  SupportReportDraft draft{std::move(id), request.url.href(), json::to_compact(json::Value(std::move(body)))};
  drafts.add(draft);
  return draft;
}

namespace {

// The report's outcome, and whether the panel answered it: an answered
// draft is spent, whatever the answer.
struct Posted {
  Result<std::string> outcome;
  bool answered = false;
};

Posted post_draft(const SupportReportDraft& draft, const subscriptions::DownloadEnvironment& env) {
  // Built anew from the current environment, so its address can differ from the draft's. The early
  // returns leave answered false, which makes send_support_report keep the draft.
  auto request = subscriptions::panel_request(kSupportReportPath, kSupportReportTimeLimit, env);
  if (!request) return {fail(request.error().message)};
  // The draft goes only where the user was shown it would.
  if (request->url.href() != draft.address) return {fail(std::string(msg::kSupportDraftUnknown))};
  request->json_body = draft.body;
  // support_report_outcome looks for the panel's "error" text in the body of a refused request.
  request->read_error_body = true;
  auto response = subscriptions::send_panel_request(*request, env);
  if (!response) return {fail(msg::support_send_failed(response.error().message))};
  return {support_report_outcome(response->status, response->body), true};
}

}  // namespace

Result<std::string> send_support_report(std::string_view draft_id, SupportReportDrafts& drafts,
                                        const subscriptions::DownloadEnvironment& env) {
  // Taken out while it is being sent, so a second press cannot send it twice;
  // put back only when the panel never got it.
  std::optional<SupportReportDraft> draft = drafts.take(draft_id);
  if (!draft) return fail(std::string(msg::kSupportDraftUnknown));
  // The store's lock is not held during the post, so other drafts can be added or taken meanwhile.
  Posted posted = post_draft(*draft, env);
  // The draft goes back under its old id, so the caller can try again with the same one.
  if (!posted.answered) drafts.add(std::move(*draft));
  return std::move(posted.outcome);
}

}  // namespace tovra::shell
