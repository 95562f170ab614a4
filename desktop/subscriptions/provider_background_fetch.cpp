#include "desktop/subscriptions/provider_background_fetch.h"

#include <chrono>
#include <cmath>
#include <system_error>
#include <utility>
#include <vector>

#include "common/net/http_status.h"
#include "common/text/path_text.h"
#include "common/text/text.h"
#include "common/version.h"
#include "desktop/log/app_log.h"
#include "desktop/subscriptions/address_pinning.h"
#include "desktop/subscriptions/https_attempt.h"
#include "desktop/subscriptions/messages.h"
#include "platform/platform.h"

namespace tovra::subscriptions {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kUrlByteLimit = 2048;
constexpr int kMaxRedirects = 5;
constexpr milliseconds kDownloadDeadline{30000};
constexpr std::string_view kUserAgent = "TovraDesktop/" TOVRA_VERSION_TEXT;

Error bg(std::string_view text) { return Error(std::string(text)); }

// The address checks are the subscription download's, their texts re-headed.
Error from_subscription_text(const Error& e) { return Error(msg::with_subject(e.message, msg::kBackgroundSubject)); }

bool is_lower_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool in_range(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

milliseconds remaining(Clock::time_point deadline) {
  return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

Result<url::Url> parse_background_url(std::string_view text) {
  if (text.empty() || text.size() > kUrlByteLimit) return fail(bg(msg::kBackgroundUrlInvalid));
  auto parsed = url::parse(text);
  if (!parsed) return fail(bg(msg::kBackgroundUrlInvalid));
  return std::move(*parsed);
}

// Whether `name` is a cached image's ("<64 hex>.png", ".jpg" or ".webp").
bool is_cached_image_name(std::string_view name) {
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos || !is_lower_hex_digest(name.substr(0, dot))) return false;
  const std::string_view ext = name.substr(dot + 1);
  return ext == "png" || ext == "jpg" || ext == "webp";
}

}  // namespace

Status validate_provider_background_url(const url::Url& u) {
  if (u.href().size() > kUrlByteLimit) return fail(bg(msg::kBackgroundUrlTooLong));
  if (u.scheme != "https") return fail(bg(msg::kBackgroundUrlNotHttps));
  if (!u.username.empty() || !u.password.empty()) return fail(bg(msg::kBackgroundUrlCredentials));
  if (!u.host || u.host->empty()) return fail(bg(msg::kBackgroundUrlNoHost));
  std::string host = text::ascii_lower(*u.host);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost" || host.ends_with(".localhost")) return fail(bg(msg::kBackgroundUrlLocalHost));
  if (!u.port_or_default()) return fail(bg(msg::kBackgroundUrlNoPort));
  return ok();
}

Status check_provider_background_spec(const servers::ProviderBackgroundSpec& spec) {
  TOVRA_ASSIGN(const url::Url u, parse_background_url(spec.url));
  TOVRA_TRY(validate_provider_background_url(u));
  if (!is_lower_hex_digest(spec.sha256)) return fail(bg(msg::kBackgroundShaNotHex));
  if (spec.width < 1 || spec.width > 2560 || spec.height < 1 || spec.height > 2560)
    return fail(bg(msg::kBackgroundDimensions));
  if (!in_range(spec.focalX, 0, 1) || !in_range(spec.focalY, 0, 1))
    return fail(bg(msg::kBackgroundFocalPoint));
  if (!in_range(spec.scrim, 0.35, 0.82)) return fail(bg(msg::kBackgroundScrim));
  return ok();
}

std::optional<fs::path> read_background_cache(const fs::path& folder, const servers::ProviderBackgroundSpec& spec) {
  using servers::BackgroundFormat;
  for (BackgroundFormat kind : {BackgroundFormat::Png, BackgroundFormat::Jpeg, BackgroundFormat::Webp}) {
    const fs::path file = servers::background_cache_path(folder, spec.sha256, kind);
    std::error_code ec;
    if (!fs::exists(file, ec)) continue;
    const auto size = fs::file_size(file, ec);
    bool good = false;
    if (!ec && size <= kBackgroundByteLimit) {
      const Result<std::string> bytes = platform::read_file(file);
      if (bytes) {
        const auto format = servers::verify_provider_background(*bytes, spec);
        good = format && *format == kind;
      }
    }
    if (good) return file;
    fs::remove(file, ec);  // damaged or mislabelled: fetched again
  }
  return std::nullopt;
}

Result<fs::path> write_background_cache(std::string_view bytes, const servers::ProviderBackgroundSpec& spec,
                                        const fs::path& folder) {
  TOVRA_ASSIGN(const servers::BackgroundFormat kind, servers::verify_provider_background(bytes, spec));
  if (!is_lower_hex_digest(spec.sha256)) return fail(bg(msg::kBackgroundCacheKeyInvalid));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(bg(msg::kBackgroundCacheDirFailed));
  const fs::path target = servers::background_cache_path(folder, spec.sha256, kind);
  if (fs::is_regular_file(target, ec)) return target;
  // Written beside the target as a new file (never through something
  // planted at its name) and published by rename, so a reader never sees
  // half a file. A failed step answers its own text, never the path.
  const Result<std::string> uuid = platform::new_uuid_v4();
  if (!uuid) return fail(bg(msg::kBackgroundTempFileFailed));
  const fs::path temp = folder / text::utf8_path("." + spec.sha256 + ".tmp-" + *uuid);
  const auto discard_temp = [&] { fs::remove(temp, ec); };
  if (auto written = platform::write_new_file(temp, bytes); !written) {
    using Step = platform::NewFileFailure::Step;
    // Only the file this call created is removed.
    if (written.error().step == Step::Create) return fail(bg(msg::kBackgroundTempFileFailed));
    discard_temp();
    return fail(bg(written.error().step == Step::Write ? msg::kBackgroundCacheWriteFailed
                                                       : msg::kBackgroundCacheFlushFailed));
  }
  if (!platform::replace_file_durable(temp, target)) {
    discard_temp();
    // Another writer that got there first published the same image.
    if (fs::is_regular_file(target, ec)) return target;
    return fail(bg(msg::kBackgroundCachePublishFailed));
  }
  return target;
}

Result<std::string> download_provider_background(std::string_view text, const DownloadEnvironment& env,
                                                 std::size_t byte_limit) {
  PublicDownloadRules rules;
  rules.byte_limit = byte_limit;
  return download_public_file(text, env, rules);
}

Result<std::string> download_public_file(std::string_view text, const DownloadEnvironment& env,
                                         const PublicDownloadRules& rules) {
  const auto deadline = Clock::now() + rules.deadline.value_or(std::min(kDownloadDeadline, env.limits.deadline));
  const auto timed_out = [] { return bg(msg::kBackgroundTimedOut); };
  TOVRA_ASSIGN(url::Url current, parse_background_url(text));

  for (int hop = 0;; ++hop) {
    TOVRA_TRY(validate_provider_background_url(current));
    if (Clock::now() >= deadline) return fail(timed_out());
    auto addresses = resolve_public_addresses(current, env, std::min(env.limits.dns_lookup, remaining(deadline)));
    if (Clock::now() >= deadline) return fail(timed_out());
    if (!addresses) return fail(from_subscription_text(addresses.error()));
    auto client = build_pinned_https_client(current, std::move(*addresses), env);
    if (!client) return fail(from_subscription_text(client.error()));

    AttemptRequest request;
    request.url = current.href();
    request.headers = {{"User-Agent", std::string(kUserAgent)}, {"Accept", rules.accept}};
    request.connect_limit = env.limits.connect;
    request.request_limit = rules.request_limit.value_or(env.limits.request);
    request.deadline = deadline;
    request.body_limit = rules.byte_limit;
    request.stop = env.stop;
    request.wants_body = [](std::uint16_t status) { return status == 200; };
    AttemptOutcome outcome = perform_https_attempt(*client, request);
    using Kind = AttemptOutcome::Kind;
    switch (outcome.kind) {
      case Kind::TimedOut: return fail(timed_out());
      case Kind::ClientFailed: return fail(bg(msg::kBackgroundClientFailed));
      case Kind::TooLarge: return fail(bg(msg::kBackgroundTooLarge));
      case Kind::Interrupted: return fail(bg(msg::kBackgroundInterrupted));
      case Kind::TransportFailure: return fail(bg(msg::kBackgroundRequestFailed));
      case Kind::Response: break;
    }
    if (outcome.status >= 300 && outcome.status <= 399) {
      if (hop == kMaxRedirects) return fail(bg(msg::kBackgroundTooManyRedirects));
      auto location = outcome.headers.first("location");
      if (!location || !is_valid_location(*location)) return fail(bg(msg::kBackgroundRedirectNoLocation));
      auto next = url::parse(*location, current);
      if (!next) return fail(bg(msg::kBackgroundRedirectInvalid));
      current = std::move(*next);
      continue;
    }
    if (outcome.status != 200) return fail(bg(msg::background_http_status(net::http_status_text(outcome.status))));
    if (outcome.body.empty()) return fail(bg(msg::kBackgroundEmpty));
    return std::move(outcome.body);
  }
}

namespace {

// Removes every cached image of `folder` but `current` (images of earlier
// descriptions); other files stay.
void keep_only_background(const fs::path& folder, const fs::path& current) {
  std::error_code ec;
  std::vector<fs::path> others;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const Result<std::string> name = text::path_text(it->path().filename());
    if (!name || !is_cached_image_name(*name) || it->path().filename() == current.filename()) continue;
    // A link is removed as a link, never followed.
    std::error_code kind;
    if (!it->is_symlink(kind) && !it->is_regular_file(kind)) continue;
    others.push_back(it->path());
  }
  for (const fs::path& file : others) fs::remove(file, ec);  // what cannot go is tried again next time
}

}  // namespace

std::optional<std::string> resolve_provider_background(const state::AppPaths& paths,
                                                       const servers::ProviderBackgroundSpec& spec,
                                                       const DownloadEnvironment& env) {
  const std::string key = spec.sha256.substr(0, std::min<std::size_t>(12, spec.sha256.size()));
  const fs::path folder = paths.base_dir / kBackgroundCacheFolder;
  const auto resolved = [&]() -> Result<std::optional<fs::path>> {
    TOVRA_TRY(check_provider_background_spec(spec));
    if (!spec.enabled) return std::optional<fs::path>();
    if (auto cached = read_background_cache(folder, spec)) return cached;
    TOVRA_ASSIGN(const std::string bytes, download_provider_background(spec.url, env));
    TOVRA_ASSIGN(fs::path stored, write_background_cache(bytes, spec, folder));
    return std::optional<fs::path>(std::move(stored));
  }();
  if (!resolved) {
    log::append_app_log(paths.logs_dir, msg::background_fallback(key, resolved.error().message));
    return std::nullopt;
  }
  if (!*resolved) return std::nullopt;
  // An image the provider no longer names is never shown again: only the
  // current one keeps its place on disk (each may be several megabytes).
  keep_only_background(folder, **resolved);
  std::error_code ec;
  fs::path absolute = fs::absolute(**resolved, ec);
  if (ec) absolute = **resolved;
  auto utf8 = text::path_text(absolute);
  if (!utf8) {
    log::append_app_log(paths.logs_dir, msg::background_fallback(key, utf8.error().message));
    return std::nullopt;
  }
  return std::move(*utf8);
}

}  // namespace tovra::subscriptions
