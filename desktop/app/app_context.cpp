#include "desktop/app/app_context.h"

#include <optional>

namespace tovra::app {

namespace fs = std::filesystem;

namespace {

// A plain mark: a rounded square in the interface's accent colour with a
// lighter ring, drawn rather than stored.
std::vector<std::uint8_t> draw_window_icon() {
  constexpr int kSize = 32;
  std::vector<std::uint8_t> rgba(kSize * kSize * 4, 0);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const double dx = x - 15.5;
      const double dy = y - 15.5;
      const double r2 = dx * dx + dy * dy;
      std::uint8_t* p = &rgba[(y * kSize + x) * 4];
      const bool corner = (x < 3 || x > 28) && (y < 3 || y > 28);
      if (corner) continue;
      const bool ring = r2 > 7.0 * 7.0 && r2 < 10.0 * 10.0;
      p[0] = ring ? 0xe8 : 0x1f;
      p[1] = ring ? 0xf0 : 0x6f;
      p[2] = ring ? 0xff : 0xeb;
      p[3] = 0xff;
    }
  }
  return rgba;
}

std::string_view media_type_of(std::string_view key, const std::string& body) {
  const std::size_t slash = key.rfind('/');
  const std::size_t dot = key.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    // No extension (the flag set's licence): text when it reads as text.
    return body.find('\0') == std::string::npos ? "text/plain" : "application/octet-stream";
  }
  return platform::window::media_type_for_extension(key.substr(dot));
}

}  // namespace

AppContext build_app_context(const frontend::EmbeddedTable& files) {
  AppContext context;
  context.window.label = "main";
  context.window.title = std::string(kWindowTitle);
  context.window.width = 1440;
  context.window.height = 900;
  context.window.min_width = 900;
  context.window.min_height = 620;
  context.window.visible = true;
  context.asset_scope = {
      {AssetScopeFolder::Base::RoamingData, fs::path("TovraDesktopData") / "provider-backgrounds"},
      {AssetScopeFolder::Base::Temp, fs::path("TovraDesktopSafeUiQa") / "provider-backgrounds"},
      {AssetScopeFolder::Base::RoamingData, fs::path("TovraDesktopData") / "logos"},
      {AssetScopeFolder::Base::Temp, fs::path("TovraDesktopSafeUiQa") / "logos"},
  };
  context.files = &files;
  context.window_icon_rgba = draw_window_icon();
  return context;
}

std::vector<fs::path> resolve_asset_scope(const std::vector<AssetScopeFolder>& scope, const fs::path& roaming_data,
                                          const fs::path& temp) {
  std::vector<fs::path> out;
  for (const AssetScopeFolder& folder : scope) {
    out.push_back((folder.base == AssetScopeFolder::Base::RoamingData ? roaming_data : temp) / folder.relative);
  }
  return out;
}

platform::window::ProtocolResponse serve_app_path(const frontend::EmbeddedTable& files, std::string_view policy,
                                                  std::string_view path) {
  std::string name(path);
  if (!name.empty() && name.front() == '/') name.erase(0, 1);
  if (name.empty()) name = "index.html";
  std::optional<std::string> body;
  std::string key;
  for (const std::string& candidate : {"/" + name, "/" + name + ".html", "/" + name + "/index.html",
                                       std::string("/index.html")}) {
    if (!files.find(candidate)) continue;
    key = candidate;
    body = files.lookup(candidate);
    break;
  }
  if (!body) return {500, "text/plain", "the interface file could not be read", {}};
  platform::window::ProtocolResponse response{200, std::string(media_type_of(key, *body)), std::move(*body), {}};
  if (response.media_type == "text/html") {
    std::string script_src = "script-src 'self'";
    for (std::string_view hash : files.script_hashes()) script_src += " " + std::string(hash);
    for (std::string_view hash : files.inline_hashes(key)) script_src += " " + std::string(hash);
    response.headers.emplace_back("Content-Security-Policy", std::string(policy) + "; " + script_src);
  }
  return response;
}

}  // namespace tovra::app
