#include "desktop/subscriptions/logo_fetch.h"

#include <system_error>
#include <utility>

#include "common/text/path_text.h"
#include "common/text/text.h"
#include "desktop/log/app_log.h"
#include "desktop/servers/image_decoding.h"
#include "desktop/state/store/durable.h"
#include "desktop/subscriptions/messages.h"
#include "desktop/subscriptions/provider_background_fetch.h"
#include "platform/pending_file.h"
#include "platform/platform.h"

namespace tovra::subscriptions {
namespace {

namespace fs = std::filesystem;
using servers::BackgroundFormat;

constexpr servers::DecodeLimits kLogoDecodeLimits{kLogoSideLimit, kLogoSideLimit, 16ull * kLogoSideLimit * kLogoSideLimit};
constexpr BackgroundFormat kFormats[] = {BackgroundFormat::Png, BackgroundFormat::Jpeg, BackgroundFormat::Webp};

Error logo_error(std::string_view text) { return Error(std::string(text)); }

struct CachedLogo {
  fs::path file;
  bool stale = false;
};

// A valid cached logo for the key; damaged or mislabelled files met on the
// way are deleted.
std::optional<CachedLogo> read_logo_cache(const fs::path& folder, std::string_view key) {
  for (BackgroundFormat kind : kFormats) {
    const fs::path file = servers::background_cache_path(folder, key, kind);
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) continue;
    const auto size = fs::file_size(file, ec);
    bool good = false;
    if (!ec && size <= kLogoByteLimit) {
      const Result<std::string> bytes = platform::read_file(file);
      if (bytes) {
        const auto format = verify_logo_image(*bytes);
        good = format && *format == kind;
      }
    }
    if (!good) {
      fs::remove(file, ec);
      continue;
    }
    const auto written = fs::last_write_time(file, ec);
    const bool stale = ec || fs::file_time_type::clock::now() - written > kLogoRefreshAge;
    return CachedLogo{file, stale};
  }
  return std::nullopt;
}

// Written beside the target and published by rename, so a reader never sees
// half a file; a logo of another format under the same key is removed.
Result<fs::path> write_logo_cache(const fs::path& folder, std::string_view key, std::string_view bytes,
                                  BackgroundFormat kind) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(logo_error(msg::kLogoCacheFailed));
  const fs::path target = servers::background_cache_path(folder, key, kind);
  if (!platform::write_file_atomically(target, bytes, platform::FileAccess::Shared)) {
    return fail(logo_error(msg::kLogoCacheFailed));
  }
  for (BackgroundFormat other : kFormats)
    if (other != kind) fs::remove(servers::background_cache_path(folder, key, other), ec);
  return target;
}

void forget_old_logos(const fs::path& folder) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
    std::error_code entry_ec;
    if (!entry.is_regular_file(entry_ec)) continue;
    const auto written = entry.last_write_time(entry_ec);
    if (!entry_ec && now - written > kLogoForgetAge) fs::remove(entry.path(), entry_ec);
  }
}

Result<fs::path> fetch_logo(const fs::path& folder, std::string_view key, std::string_view url,
                            const DownloadEnvironment& env) {
  auto bytes = download_provider_background(url, env, kLogoByteLimit);
  if (!bytes) return fail(logo_error(msg::as_logo_text(bytes.error().message)));
  TOVRA_ASSIGN(const BackgroundFormat kind, verify_logo_image(*bytes));
  TOVRA_ASSIGN(fs::path stored, write_logo_cache(folder, key, *bytes, kind));
  forget_old_logos(folder);
  return stored;
}

}  // namespace

Result<BackgroundFormat> verify_logo_image(std::string_view bytes) {
  using servers::ImageKind;
  if (bytes.empty() || bytes.size() > kLogoByteLimit) return fail(logo_error(msg::kLogoBadLength));
  const ImageKind kind = servers::detect_image_kind(bytes);
  BackgroundFormat format;
  switch (kind) {
    case ImageKind::Png: format = BackgroundFormat::Png; break;
    case ImageKind::Jpeg: format = BackgroundFormat::Jpeg; break;
    case ImageKind::Webp: format = BackgroundFormat::Webp; break;
    case ImageKind::Unsupported: return fail(logo_error(msg::kLogoFormatUnsupported));
    case ImageKind::Unknown:
    default: return fail(logo_error(msg::kLogoFormatUnknown));
  }
  const auto header = servers::read_image_header_size(kind, bytes);
  if (!header || header->width == 0 || header->height == 0) return fail(logo_error(msg::kLogoHeaderUnreadable));
  if (header->width > kLogoSideLimit || header->height > kLogoSideLimit) return fail(logo_error(msg::kLogoTooLarge));
  const auto decoded = servers::decode_image(kind, bytes, kLogoDecodeLimits);
  if (!decoded || *decoded != *header) return fail(logo_error(msg::kLogoDecodeFailed));
  return format;
}

std::optional<std::string> resolve_logo_image(const state::AppPaths& paths, std::string_view url,
                                              const DownloadEnvironment& env) {
  const std::string key = text::hex_lower(platform::sha256(url));
  const fs::path folder = paths.base_dir / kLogoCacheFolder;
  const auto logged = [&](const Error& e) {
    log::append_app_log(paths.logs_dir, msg::logo_fallback(key.substr(0, 12), e.message));
  };
  // A cache folder that is a link would have logos read, written and
  // cleaned out wherever it points, as an export folder would.
  if (Status plain = state::check_plain_folder(folder); !plain) {
    logged(plain.error());
    return std::nullopt;
  }
  const std::optional<CachedLogo> cached = read_logo_cache(folder, key);
  fs::path file;
  if (cached && !cached->stale) {
    file = cached->file;
  } else {
    Result<fs::path> fetched = fetch_logo(folder, key, url, env);
    if (fetched) {
      file = std::move(*fetched);
    } else {
      logged(fetched.error());
      if (!cached) return std::nullopt;
      file = cached->file;  // an old logo beats none
    }
  }
  std::error_code ec;
  fs::path absolute = fs::absolute(file, ec);
  if (ec) absolute = file;
  auto utf8 = text::path_text(absolute);
  if (!utf8) {
    logged(utf8.error());
    return std::nullopt;
  }
  return std::move(*utf8);
}

}  // namespace tovra::subscriptions
