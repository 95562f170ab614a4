#pragma once
// What the user can hand the maker when something goes wrong, without
// addresses, credentials or the device identifier: the support bundle (a
// file in the logs folder) and the support report (sent to the panel
// service). The report goes out only as a draft the user has seen: prepare
// builds the exact request body and keeps it; send posts that same body
// once the user agreed, and nothing else.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "common/result.h"
#include "desktop/state/ports/app_handle.h"
#include "desktop/state/store/app_state.h"
#include "desktop/state/store/snapshot.h"
#include "desktop/subscriptions/download_environment.h"

namespace tovra::shell {

inline constexpr std::string_view kSupportBundleFileName = "tovra-support-bundle.txt";
inline constexpr std::string_view kSupportReportPath = "/api/client/support-report";
inline constexpr std::chrono::milliseconds kSupportReportTimeLimit{12000};

// The state in brief (keys in byte order): flags, modes, the selected
// server's name and protocol, counts, the last error redacted and masked
// as the log excerpt is.
json::Value support_summary(const state::AppSnapshot& snapshot);

// The bundle file's text for a snapshot, a log excerpt and a time stamp.
std::string support_bundle_text(const state::AppSnapshot& snapshot, std::string_view excerpt, std::string_view time);

// Writes tovra-support-bundle.txt into the logs folder as the other exports
// are written (beside it, then moved over it; owner-only; never through a
// link) and returns its full path.
Result<std::string> export_support_bundle(state::AppHandle& app, state::TovraAppState& state);

// The host of the subscription address ("https://" put in front when it
// names no scheme), lower-cased, trailing full stops removed; empty when the
// address has no host.
std::string subscription_domain(std::string_view subscription_url);

// The user's message as it is sent: control characters dropped, the first
// 240 characters, trimmed, redacted; the default text when nothing is left.
std::string clean_report_message(std::string_view message);

// The platform's word ("windows", "linux"), "-" and 16 hex digits of
// SipHash-1-3 (keys 0) over the device identifier and one 0xFF byte: stable
// per device, the identifier unseen.
std::string support_client_id(std::string_view hwid, std::string_view platform);

// The reply of the panel service turned into the command's answer: the
// report's "id" (or "ok") for a 2xx answer, else the refusal text.
Result<std::string> support_report_outcome(std::uint16_t status, std::string_view body);

struct SupportReportDraft {
  std::string id;
  std::string address;  // where it goes
  std::string body;     // the exact JSON text that is posted
};

// Drafts the user may still agree to, by id; any thread. A draft lives 15
// minutes and at most 8 are kept.
class SupportReportDrafts {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kLifetime{15};
  static constexpr std::size_t kKept = 8;

  void add(SupportReportDraft draft, Clock::time_point now = Clock::now());
  // Removes and returns the draft; absent when unknown or expired.
  std::optional<SupportReportDraft> take(std::string_view id, Clock::time_point now = Clock::now());

 private:
  struct Entry {
    SupportReportDraft draft;
    Clock::time_point made;
  };
  void drop_expired(Clock::time_point now);

  std::mutex mutex_;
  std::vector<Entry> entries_;  // oldest first
};

// Builds the report for `message` from the current state and logs and keeps
// it as a draft. Fails without a subscription address.
Result<SupportReportDraft> prepare_support_report(state::AppHandle& app, state::TovraAppState& state,
                                                  std::string_view message, SupportReportDrafts& drafts,
                                                  const subscriptions::DownloadEnvironment& env);

// Posts the draft's body, unchanged, to the panel service over HTTPS (no
// redirect followed) and returns the report id.
Result<std::string> send_support_report(std::string_view draft_id, SupportReportDrafts& drafts,
                                        const subscriptions::DownloadEnvironment& env);

}  // namespace tovra::shell
