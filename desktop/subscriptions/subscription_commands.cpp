#include "desktop/subscriptions/subscription_commands.h"

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "common/text/text.h"
#include "common/url/url.h"
#include "desktop/log/app_log.h"
#include "desktop/log/redaction.h"
#include "desktop/servers/config_import.h"
#include "desktop/state/store/connection_settings.h"
#include "desktop/state/store/durable.h"
#include "desktop/state/store/operation_guard.h"
#include "desktop/state/store/staged_commit.h"
#include "desktop/subscriptions/messages.h"
#include "desktop/subscriptions/subscription_apply.h"
#include "desktop/subscriptions/subscription_fetch.h"
#include "desktop/subscriptions/subscription_meta.h"
#include "platform/platform.h"

namespace tovra::subscriptions {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

std::string optional_number(const std::optional<std::uint64_t>& n) {
  return n ? "Some(" + std::to_string(*n) + ")" : std::string("None");
}

void log_line(const state::TovraAppState& state, std::string text) {
  log::append_app_log(state.paths.logs_dir, std::move(text));
}

bool send_hwid_setting(state::TovraAppState& state) {
  return state.data.with([](const state::AppStateData& d) { return d.settings.send_hwid; });
}

// The fetch and the store that all three loading flows share. A fetch error
// is logged under `failure_prefix` and answered with the fixed text.
struct Loaded {
  state::AppSnapshot snapshot;
  std::size_t servers = 0;
  state::SubscriptionMeta meta;
};

// The download and the reading of a provider's answer run before the
// operation lock is taken: they take as long as the provider makes them, and
// disconnect, connect and quit must not wait behind them. A quit ends the
// download (the shutdown flag is its stop).
Result<FetchedSubscription> fetch_logged(state::TovraAppState& state, std::string_view url,
                                         const DownloadEnvironment& env, std::string_view failure_prefix,
                                         bool& fetch_failed) {
  DownloadEnvironment stoppable = env;
  stoppable.stop = &state.shutdown_started;
  auto fetched = fetch_subscription_remote(url, state.paths, send_hwid_setting(state), stoppable);
  if (!fetched) {
    if (state.shutdown_started.load()) return fail(std::string(state::kShutdownInProgress));
    log_line(state, std::string(failure_prefix) + log::redact_log_text(fetched.error().message));
    fetch_failed = true;
    // The provider answered, but with more than a list can hold: that is
    // the user's answer, not a failed download.
    if (servers::is_size_refusal(fetched.error().message)) return fail(std::move(fetched).error());
    return fail(std::string(kSubscriptionUpdateFailed));
  }
  return fetched;
}

std::string saved_subscription_url(state::TovraAppState& state) {
  return state.data.with([](const state::AppStateData& d) { return d.settings.subscription_url; });
}

// Fetches `url` without the operation lock, then takes the lock and stores
// the answer, unless it is no longer wanted (see SubscriptionTicket): then
// nothing is stored and `superseded` is set. A refresh's answer is also
// dropped when the saved address changed meanwhile.
Result<Loaded> load_and_apply(state::AppHandle& app, state::TovraAppState& state, std::string_view url,
                              const DownloadEnvironment& env, SubscriptionOrigin origin,
                              std::string_view failure_prefix, bool& fetch_failed, bool* superseded = nullptr) {
  const bool from_command = origin == SubscriptionOrigin::NewAddress || origin == SubscriptionOrigin::RefreshNow;
  const SubscriptionTicket ticket = state.data.with([&](state::AppStateData& d) {
    const SubscriptionTicket begun = begin_subscription_load(d, from_command);
    if (origin == SubscriptionOrigin::NewAddress) d.loading_subscription_url = std::string(url);
    return begun;
  });
  // However the load ends, its address is no longer loading, unless a later
  // command took it over.
  struct LoadingEnds {
    state::TovraAppState& state;
    std::uint64_t requests;
    ~LoadingEnds() {
      state.data.with([&](state::AppStateData& d) {
        if (d.subscription_requests == requests) d.loading_subscription_url.reset();
      });
    }
  } loading_ends{state, ticket.requests};
  // Asked before the download too: nothing it brings could be stored.
  TOVRA_TRY(subscription_store_allowed(
      state.data.with([](const state::AppStateData& d) { return d.overwrite_blocked; })));
  TOVRA_ASSIGN(FetchedSubscription fetched, fetch_logged(state, url, env, failure_prefix, fetch_failed));
  for (std::string& line : normalize_subscription_meta(fetched.meta, url)) log_line(state, std::move(line));
  TOVRA_ASSIGN(sync::FifoGuard operation, state::begin_operation(state));
  struct Verdict {
    bool wanted = false;
    bool newer_kept = false;  // an answer for this address stored since
  };
  const Verdict verdict = state.data.with([&](const state::AppStateData& d) {
    return Verdict{subscription_ticket_current(d, ticket) &&
                       (origin == SubscriptionOrigin::NewAddress || d.settings.subscription_url == url),
                   d.subscription_stores != ticket.stores && d.settings.subscription_url == url};
  });
  if (!verdict.wanted) {
    if (superseded != nullptr) *superseded = true;
    return fail(std::string(verdict.newer_kept ? msg::kNewerAnswerKept : kSubscriptionSuperseded));
  }
  Loaded loaded;
  loaded.servers = fetched.servers.size();
  loaded.meta = fetched.meta;
  TOVRA_ASSIGN(loaded.snapshot, apply_subscription_servers(app, state, std::move(fetched.servers),
                                                           std::move(fetched.meta), url, origin,
                                                           state::now_unix_ms()));
  state.data.with([](state::AppStateData& d) { note_subscription_stored(d); });
  return loaded;
}

}  // namespace

std::string subscription_log_source(std::string_view url) {
  const std::string id = text::hex_lower(platform::sha256(text::trim(url)).substr(0, 6));
  const auto parsed = url::parse(url);
  if (!parsed || !parsed->host || parsed->host->empty()) return msg::log_source(msg::kInvalidUrlSource, id);
  // Url::port is absent when the address names the scheme's default.
  const std::string port = parsed->port ? ":" + std::to_string(*parsed->port) : std::string();
  return msg::log_source(parsed->scheme + "://" + text::ascii_lower(*parsed->host) + port, id);
}

Result<state::AppSnapshot> fetch_subscription(state::AppHandle& app, state::TovraAppState& state,
                                              std::string_view url, const DownloadEnvironment& env) {
  TOVRA_TRY(state::command_guard(state.shutdown_started));
  const std::string trimmed(text::trim(url));
  if (trimmed.empty()) return fail(std::string(kEnterSubscriptionUrl));

  const auto started = Clock::now();
  log_line(state, msg::fetch_start(subscription_log_source(trimmed)));
  bool fetch_failed = false;
  TOVRA_ASSIGN(Loaded loaded, load_and_apply(app, state, trimmed, env, SubscriptionOrigin::NewAddress,
                                             msg::kFetchFailedPrefix, fetch_failed));
  log_line(state, msg::fetch_ok(std::to_string(elapsed_ms(started)), std::to_string(loaded.servers), loaded.meta.title,
                                optional_number(loaded.meta.expire), optional_number(loaded.meta.total),
                                std::to_string(loaded.meta.announce.size())));
  state::push_snapshot(app, loaded.snapshot);
  return std::move(loaded.snapshot);
}

Result<state::AppSnapshot> refresh_subscription_now(state::AppHandle& app, state::TovraAppState& state,
                                                    const DownloadEnvironment& env) {
  TOVRA_TRY(state::command_guard(state.shutdown_started));
  const auto started = Clock::now();
  // A new address still loading is the newer request: refreshed in place of
  // the saved address, and stored as a new address is.
  const std::optional<std::string> loading = state.data.with(
      [](const state::AppStateData& d) { return d.loading_subscription_url; });
  const std::string saved = loading ? *loading : saved_subscription_url(state);
  if (text::trim(saved).empty()) return fail(std::string(kNoSubscriptionSaved));

  log_line(state, msg::refresh_start(subscription_log_source(saved)));
  bool fetch_failed = false;
  TOVRA_ASSIGN(Loaded loaded,
               load_and_apply(app, state, saved, env, loading ? SubscriptionOrigin::NewAddress : SubscriptionOrigin::RefreshNow,
                              msg::kRefreshFailedPrefix, fetch_failed));
  state.data.with([](state::AppStateData& d) { d.subscription_refresh_failures = 0; });
  log_line(state,
           msg::refresh_ok(std::to_string(elapsed_ms(started)), std::to_string(loaded.servers), loaded.meta.title));
  state::push_snapshot(app, loaded.snapshot);
  return std::move(loaded.snapshot);
}

Result<state::AppSnapshot> clear_subscription(state::AppHandle& app, state::TovraAppState& state) {
  // At once, before the lock: an answer still downloading is not stored
  // after the clear, whichever finishes first.
  state.data.with([](state::AppStateData& d) { begin_subscription_load(d, true); });
  TOVRA_ASSIGN(sync::FifoGuard operation, state::begin_operation(state));
  log_line(state, std::string(msg::kClearStart));
  bool restart = false;
  const state::StateCheckpoint staged = state.data.with([&](const state::AppStateData& d) {
    state::StateCheckpoint s = state::checkpoint_state(d);
    s.settings.subscription_url.clear();
    s.settings.premium_route_rules.clear();
    s.settings.provider_route = false;
    s.settings.last_subscription_update_ms = 0;
    if (state::is_provider_profile(s.settings))
      s.settings.routing_profile = std::string(state::text_of(state::RoutingProfile::global));
    // The servers the user added by hand are not the provider's: they stay,
    // and so do their selection and a connection through one of them.
    std::vector<state::TovraServer> kept;
    for (const state::TovraServer& server : d.servers) {
      if (!is_manual_server(server)) continue;
      kept.push_back(server);
      kept.back().order = kept.size() - 1;
    }
    const auto still_listed = [&kept](const std::optional<std::string>& id) {
      return id && state::find_server(kept, id) != nullptr;
    };
    if (!still_listed(s.selected_server_id)) s.selected_server_id.reset();
    if (!still_listed(s.active_server_id)) s.active_server_id.reset();
    s.servers = std::move(kept);
    s.subscription = state::SubscriptionMeta{};
    s.wants_connection = s.wants_connection && s.active_server_id.has_value();
    if (s.active_server_id && d.runtime_up()) {
      const std::string reference = s.running_connection_settings ? *s.running_connection_settings
                                                                  : state::connection_settings_json(d.settings);
      restart = state::connection_settings_json(s.settings) != reference;
    }
    return s;
  });
  TOVRA_ASSIGN(state::AppSnapshot snapshot,
               state::commit_staged_state(app, state, staged, staged.active_server_id, restart, std::nullopt));
  log_line(state, msg::clear_ok(std::to_string(staged.servers.size())));
  state::push_snapshot(app, snapshot);
  return snapshot;
}

void startup_subscription_refresh(state::AppHandle& app, state::TovraAppState& state,
                                  const DownloadEnvironment& env) {
  if (state.shutdown_started.load()) return;

  struct Due {
    std::string url;
    bool wanted = false;
    state::OverwriteBlocks blocked;
  };
  const Due due = state.data.with([](const state::AppStateData& d) {
    const bool incomplete = d.servers.empty() || text::trim(d.subscription.title).empty();
    return Due{d.settings.subscription_url,
               d.settings.refresh_subscription_on_start || d.settings.auto_update_subscription || incomplete,
               d.overwrite_blocked};
  });
  if (text::trim(due.url).empty() || !due.wanted) return;
  // Nothing could be stored over a file unreadable at start-up, and its
  // start-up warning must stay in view: no refresh until it is dealt with.
  if (due.blocked.settings || due.blocked.servers) {
    log_line(state, std::string(msg::kStartupRefreshSkippedPrefix) +
                        std::string(due.blocked.settings ? state::kSettingsFileBlocked : state::kServersFileBlocked));
    return;
  }

  log_line(state, msg::startup_refresh_start(subscription_log_source(due.url)));
  bool fetch_failed = false;
  bool superseded = false;
  auto loaded = load_and_apply(app, state, due.url, env, SubscriptionOrigin::Startup,
                               msg::kStartupRefreshFailedPrefix, fetch_failed, &superseded);
  if (!loaded) {
    // A quit, or the user's own change of the address meanwhile, ends it
    // quietly.
    if (superseded || state.shutdown_started.load()) return;
    // A fetch error was logged with its cause already; a store error is
    // logged here and kept as it is.
    if (!fetch_failed)
      log_line(state, std::string(msg::kStartupApplyFailedPrefix) + log::redact_log_text(loaded.error().message));
    state.data.with([&](state::AppStateData& d) { d.last_error = loaded.error().message; });
    return;
  }
  log_line(state, msg::startup_refresh_ok(std::to_string(loaded->servers), loaded->meta.title));
  state::push_snapshot(app, loaded->snapshot);
}

}  // namespace tovra::subscriptions
