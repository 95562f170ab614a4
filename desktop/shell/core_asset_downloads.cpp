#include "desktop/shell/core_asset_downloads.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "common/text/path_text.h"
#include "desktop/coreconfig/xray_assets.h"
#include "desktop/shell/messages.h"
#include "desktop/state/store/durable.h"
#include "desktop/subscriptions/provider_background_fetch.h"
#include "platform/messages.h"
#include "platform/pending_file.h"
#include "platform/platform.h"

namespace tovra::shell {

namespace {

using namespace std::chrono_literals;

// A list of several megabytes on a slow line: well beyond an image's time.
constexpr auto kDownloadDeadline = 180s;
constexpr auto kRequestLimit = 150s;
// How often the flags that end a download are looked at.
constexpr auto kRelayPoll = 20ms;

}  // namespace

CoreAssetAddresses built_in_core_asset_addresses() {
  return {
      {std::string(coreconfig::kXrayGeoSiteFile),
       "https://github.com/Loyalsoldier/v2ray-rules-dat/releases/latest/download/geosite.dat"},
      {std::string(coreconfig::kXrayGeoIpFile),
       "https://github.com/Loyalsoldier/v2ray-rules-dat/releases/latest/download/geoip.dat"},
  };
}

CoreAssetDownloads::CoreAssetDownloads(subscriptions::DownloadEnvironment env, CoreAssetAddresses addresses)
    : env_(std::move(env)), addresses_(std::move(addresses)) {}

bool CoreAssetDownloads::provides(std::string_view name) const { return addresses_.find(name) != addresses_.end(); }

Status CoreAssetDownloads::fetch(std::string_view name, const std::filesystem::path& folder,
                                 const runtime::AssetFetchBounds& bounds) {
  const auto address = addresses_.find(name);
  if (address == addresses_.end()) return fail(std::string(msg::kCoreAssetUnknown));
  std::lock_guard lk(m_);
  const std::filesystem::path target = folder / text::utf8_path(name);
  std::error_code ec;
  if (std::filesystem::is_regular_file(target, ec)) return ok();

  // No longer than the start that asks allows.
  const auto left = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                               bounds.deadline - std::chrono::steady_clock::now()));
  subscriptions::PublicDownloadRules rules;
  rules.byte_limit = kCoreAssetByteLimit;
  rules.deadline = std::min<std::chrono::milliseconds>(kDownloadDeadline, left);
  rules.request_limit = std::min<std::chrono::milliseconds>(kRequestLimit, left);
  rules.accept = "application/octet-stream";
  // The download has one flag: raised by a quit (the environment's own) or
  // by the start's, whichever comes first.
  subscriptions::DownloadEnvironment env = env_;
  std::atomic<bool> ended{false};
  std::optional<std::jthread> relay;
  if (bounds.cancel != nullptr) {
    env.stop = &ended;
    relay.emplace([&](std::stop_token token) {
      const auto raised = [&] { return (env_.stop != nullptr && env_.stop->load()) || bounds.cancel->load(); };
      std::mutex relay_m;
      std::condition_variable_any cv;
      std::unique_lock relay_lock(relay_m);
      while (!token.stop_requested()) {
        if (cv.wait_for(relay_lock, token, kRelayPoll, raised)) {
          ended = true;
          return;
        }
      }
    });
  }
  Result<std::string> bytes = subscriptions::download_public_file(address->second, env, rules);
  relay.reset();
  if (!bytes) {
    // The downloader speaks of a background; this is the list.
    return fail(msg::core_asset_failure(bytes.error().message, name));
  }
  // Every list of the community format begins with its first entry's field.
  if (bytes->empty() || static_cast<unsigned char>(bytes->front()) != 0x0a) {
    return fail(std::string(msg::kCoreAssetNotAList));
  }
  if (Status made = platform::create_private_folder(folder); !made) {
    return fail(platform::msg::folder_not_created(text::shown_path(folder), made.error().message));
  }
  TOVRA_TRY(state::check_plain_folder(folder));
  return platform::write_file_atomically(target, *bytes, platform::FileAccess::OwnerOnly);
}

}  // namespace tovra::shell
