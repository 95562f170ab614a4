#include "desktop/runtime/upkeep.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "common/text/text.h"
#include "desktop/log/app_log.h"
#include "desktop/log/redaction.h"
#include "desktop/runtime/connect_flow.h"
#include "desktop/runtime/messages.h"
#include "desktop/runtime/probes/clash_stats.h"
#include "desktop/runtime/probes/fastest_measurement.h"
#include "desktop/runtime/upkeep_messages.h"
#include "desktop/state/store/operation_guard.h"
#include "platform/process_mode.h"

namespace tovra::runtime {

namespace {

constexpr std::uint64_t kHourMs = 3'600'000;
constexpr std::array<std::uint64_t, 5> kBackoffMs = {60'000, 60'000, 300'000, 900'000, 3'600'000};
// The fixed text of a failed automatic refresh: its cause goes to the log.
constexpr std::string_view kSubscriptionUpdateFailed =
    "Не удалось обновить подписку. Проверьте интернет и адрес подписки.";

std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

void add_saturating(std::uint32_t& counter) {
  if (counter != UINT32_MAX) ++counter;
}

// Takes down what is left of a core or AmneziaWG service that stopped.
void dead_runtime_check(state::AppHandle& app, state::TovraAppState& state) {
  state::RuntimeParts stopped = app.runtime.core_status(state);
  if (!stopped.empty()) app.runtime.teardown_runtime(state, std::move(stopped));
}

// The automatic refresh: the download (no lock held) and what it left to
// store once the operation lock is held.
struct Refresh {
  std::string url;
  Result<state::PendingSubscriptionStore> fetched = fail(std::string());
};

std::optional<Refresh> refresh_if_due(state::TovraAppState& state, state::DueSubscriptionRefresh& subscription) {
  std::optional<std::string> url = state.data.with([&](state::AppStateData& d) -> std::optional<std::string> {
    const std::uint64_t now = state.now_ms();
    if (!subscription_refresh_due(d, now)) return std::nullopt;
    d.last_subscription_refresh_attempt_ms = now;
    return d.settings.subscription_url;
  });
  if (!url) return std::nullopt;
  Refresh refresh;
  refresh.url = std::move(*url);
  refresh.fetched = subscription.download(refresh.url);
  return refresh;
}

void store_refresh(state::TovraAppState& state, state::DueSubscriptionRefresh& subscription, Refresh& refresh) {
  if (!refresh.fetched) {
    // A quit ended the download: nothing failed that the user should see.
    if (state.shutdown_started.load()) return;
    log::append_app_log(state.paths.logs_dir,
                        msg::subscription_refresh_failed_log(log::redact_log_text(refresh.fetched.error().message)));
    state.data.with([](state::AppStateData& d) {
      add_saturating(d.subscription_refresh_failures);
      d.last_error = std::string(kSubscriptionUpdateFailed);
    });
    return;
  }
  // The user cleared or replaced the address during the download: the
  // answer belongs to nobody any more.
  const bool current = state.data.with(
      [&](const state::AppStateData& d) { return d.settings.subscription_url == refresh.url; });
  if (!current) return;
  const Status stored = subscription.store(std::move(*refresh.fetched));
  state.data.with([&](state::AppStateData& d) {
    if (stored) {
      d.subscription_refresh_failures = 0;
      return;
    }
    add_saturating(d.subscription_refresh_failures);
    d.last_error = stored.error().message;
  });
}

void reconnect(state::AppHandle& app, state::TovraAppState& state) {
  dead_runtime_check(app, state);
  struct Begun {
    bool due = false;
    std::uint64_t generation = 0;
  };
  const Begun begun = state.data.with([&](state::AppStateData& d) {
    const std::uint64_t now = state.now_ms();
    if (!reconnect_due(d, now)) return Begun{};
    add_saturating(d.reconnect_attempts);
    d.last_reconnect_attempt_ms = now;
    d.connecting = true;
    d.last_error = std::string(msg::kAutoReconnecting);
    return Begun{true, d.connection_generation};
  });
  if (!begun.due) return;
  state::push_snapshot(app, state);

  const ConnectResult attempted = attempt_connect(app, state, std::nullopt);
  if (attempted) return;
  const std::string& error = attempted.error().error.message;
  state.data.with([&](state::AppStateData& d) {
    d.connecting = false;
    if (d.runtime_up() && d.connection_generation != begun.generation) {
      // The connection was made and committed; only saving the selection
      // failed. The user is connected and sees why the save failed.
      d.last_error = error;
      return;
    }
    d.last_error = msg::auto_reconnect_failed(error);
    // Only a candidate's failed check (or every candidate's) may pass
    // later; anything else would fail the same way at every poll.
    if (attempted.error().kind != state::StartFailureKind::Candidate) d.wants_connection = false;
  });
}

}  // namespace

bool reconnect_due(const state::AppStateData& d, std::uint64_t now_ms) {
  if (!d.wants_connection || !d.settings.auto_reconnect) return false;
  if (d.core_process || d.awg_runtime || d.connecting || !d.selected_server_id) return false;
  return d.last_reconnect_attempt_ms == 0 || since(now_ms, d.last_reconnect_attempt_ms) >= d.settings.reconnect_delay_ms;
}

std::uint64_t subscription_interval_ms(const std::optional<std::uint64_t>& hours) {
  if (!hours) return 24 * kHourMs;
  if (*hours == 0) return kHourMs;
  return std::min<std::uint64_t>(*hours, 168) * kHourMs;
}

std::uint64_t subscription_backoff_ms(std::uint32_t failures) {
  return kBackoffMs[std::min<std::size_t>(failures, kBackoffMs.size() - 1)];
}

bool subscription_refresh_due(const state::AppStateData& d, std::uint64_t now_ms) {
  if (!d.settings.auto_update_subscription || text::trim(d.settings.subscription_url).empty()) return false;
  // Nothing fetched could be stored over a file kept from start-up.
  if (d.overwrite_blocked.settings || d.overwrite_blocked.servers) return false;
  if (since(now_ms, d.settings.last_subscription_update_ms) <= subscription_interval_ms(d.subscription.update_interval)) {
    return false;
  }
  const bool in_backoff = d.last_subscription_refresh_attempt_ms != 0 &&
                          since(now_ms, d.last_subscription_refresh_attempt_ms) <
                              subscription_backoff_ms(d.subscription_refresh_failures);
  return !in_backoff;
}

Result<state::AppSnapshot> ensure_connection(state::AppHandle& app, state::TovraAppState& state,
                                             state::DueSubscriptionRefresh& subscription) {
  if (platform::is_safe_ui_qa()) return state::build_snapshot(app, state);
  if (state.shutdown_started.load()) return fail(std::string(state::kShutdownInProgress));
  // Before the operation lock: a measurement may start while another
  // command holds it.
  maybe_start_fastest_measurement(app, state);

  // The download runs before the operation lock is taken.
  std::optional<Refresh> refresh = refresh_if_due(state, subscription);

  TOVRA_ASSIGN(sync::FifoGuard operation, state::begin_operation(state));
  dead_runtime_check(app, state);
  // Due before the store and still due after it: a store that restarted
  // or committed a connection meanwhile prevents the reconnect.
  const bool reconnect_wanted =
      state.data.with([&](const state::AppStateData& d) { return reconnect_due(d, state.now_ms()); });
  if (refresh) store_refresh(state, subscription, *refresh);
  if (reconnect_wanted) reconnect(app, state);

  (void)fetch_clash_stats(state);
  return state::push_snapshot(app, state);
}

state::AppSnapshot refresh_runtime_stats(state::AppHandle& app, state::TovraAppState& state) {
  if (platform::is_safe_ui_qa()) return state::build_snapshot(app, state);
  (void)fetch_clash_stats(state);
  return state::push_snapshot(app, state);
}

void startup_auto_connect_task(state::AppHandle& app, state::TovraAppState& state) {
  // A start-up error (an unreadable state file, say) must stay in view.
  if (state.data.with([](const state::AppStateData& d) { return d.last_error.has_value(); })) return;
  (void)connect_guarded(app, state, std::nullopt);
}

}  // namespace tovra::runtime
