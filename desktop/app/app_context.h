#pragma once
// The fixed description of the program that the web-view shell needs before
// it opens the window: identity, the one window, the page's security policy,
// the folders the page may read images from, the embedded interface files and
// the window icon. Every value is fixed at build time.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/version.h"
#include "desktop/app/security_policy.h"  // kSecurityPolicy; the app protocol adds "script-src" per page
#include "desktop/frontend/embedded/embedded_files.h"
#include "platform/window/web_shell.h"

namespace tovra::app {

inline constexpr std::string_view kProductName = "Tovra Desktop";
inline constexpr std::string_view kVersion = kProgramVersion;
inline constexpr std::string_view kIdentifier = "com.tovra.desktop";
inline constexpr std::string_view kWindowTitle = "Tovra Desktop " TOVRA_VERSION_TEXT;

// One folder of the asset scope: below the roaming application-data folder
// or below the temporary folder, any depth.
struct AssetScopeFolder {
  enum class Base { RoamingData, Temp } base;
  std::filesystem::path relative;
};

struct AppContext {
  platform::window::WindowSpec window;
  std::string_view security_policy = kSecurityPolicy;
  std::vector<AssetScopeFolder> asset_scope;
  const frontend::EmbeddedTable* files = nullptr;
  std::vector<std::uint8_t> window_icon_rgba;  // 32 x 32
};

AppContext build_app_context(const frontend::EmbeddedTable& files);

// The scope's folders on this machine.
std::vector<std::filesystem::path> resolve_asset_scope(const std::vector<AssetScopeFolder>& scope,
                                                       const std::filesystem::path& roaming_data,
                                                       const std::filesystem::path& temp);

// Answers the app protocol from the table: "" becomes "index.html"; a
// missing key falls back to KEY.html, KEY/index.html, then index.html. An
// HTML answer carries the policy with "script-src 'self'" and the table's
// hash sources for that page.
platform::window::ProtocolResponse serve_app_path(const frontend::EmbeddedTable& files, std::string_view policy,
                                                  std::string_view path);

}  // namespace tovra::app
