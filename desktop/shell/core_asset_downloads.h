#pragma once
// Where the lists a provider's Xray rules read come from: the community
// lists that Xray's own releases ship, downloaded from their public release
// addresses with the program's hardened downloader (public addresses only,
// checked at every redirect), bounded in size and written into the core
// assets folder whole.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.h"
#include "desktop/runtime/cores/core_assets.h"
#include "desktop/subscriptions/download_environment.h"

namespace tovra::shell {

// The largest list taken: the published ones are a few to some tens of MB.
inline constexpr std::size_t kCoreAssetByteLimit = std::size_t{64} << 20;

// File name -> HTTPS address.
using CoreAssetAddresses = std::map<std::string, std::string, std::less<>>;
// geosite.dat and geoip.dat at the community lists' latest release.
CoreAssetAddresses built_in_core_asset_addresses();

class CoreAssetDownloads final : public runtime::CoreAssetSource {
 public:
  // `env`: the downloads' network (its stop ends one in flight); tests give
  // local addresses in place of the built-in ones.
  explicit CoreAssetDownloads(subscriptions::DownloadEnvironment env,
                              CoreAssetAddresses addresses = built_in_core_asset_addresses());

  bool provides(std::string_view name) const override;
  // One download at a time; a file another call has put in place meanwhile
  // is taken as it is. A body that is no list of the community format (an
  // error page served as 200) is refused. Ended by a quit, by `bounds`' flag
  // and at its deadline, each with the downloader's text.
  Status fetch(std::string_view name, const std::filesystem::path& folder,
               const runtime::AssetFetchBounds& bounds) override;

 private:
  subscriptions::DownloadEnvironment env_;
  CoreAssetAddresses addresses_;
  std::mutex m_;
};

}  // namespace tovra::shell
