// The shell's OS-free decisions: the own origin, the addresses that may
// leave through the external opener, the asset scope, and the bridge's
// page-side script (run in Node over stand-ins of both web views' channels).

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/window/web_shell.h"
#include "tests/support/temp_dir.h"

namespace tovra::platform::window {
namespace {

namespace fs = std::filesystem;

TEST(WebShellRules, OwnOriginIsTheAppProtocolHostOnly) {
  const std::pair<std::string_view, bool> cases[] = {
      {"tovra://localhost/index.html", true},
      {"tovra://localhost", true},
      {"tovra://localhost/flags/ru.svg?x#y", true},
      {"TOVRA://localhost/", true},  // the parsed scheme is lower case
      {"tovra://LOCALHOST/", false},  // an opaque host keeps its case
      {"tovra://localhost:8080/", false},
      {"tovra://user@localhost/", false},
      {"tovra://evil.example/", false},
      {"http://localhost/", false},
      {"https://localhost/index.html", false},
      {"about:blank", false},
      {"file:///index.html", false},
      {"", false},
  };
  for (const auto& [address, own] : cases) EXPECT_EQ(is_own_origin(address), own) << address;
}

TEST(WebShellRules, OnlyWebMailAndPhoneAddressesOpenOutside) {
  const std::pair<std::string_view, bool> cases[] = {
      {"https://example.org/page", true}, {"http://example.org", true}, {"mailto:help@example.org", true},
      {"tel:+100", true},                 {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
      {"tovra://localhost/", false},      {"ftp://example.org/", false}, {"https://", false},
      {"data:text/html,x", false},
  };
  for (const auto& [address, allowed] : cases) EXPECT_EQ(may_open_externally(address), allowed) << address;
}

TEST(WebShellRules, TheWindowKeepsToTheWorkAreaButNotBelowItsMinimum) {
  WindowSpec spec;
  spec.width = 1440;
  spec.height = 900;
  spec.min_width = 900;
  spec.min_height = 620;
  struct Case {
    int area_width, area_height, width, height;
  } cases[] = {
      {1920, 1050, 1440, 900},  // room enough
      {1366, 740, 1366, 740},   // a laptop screen less its panel
      {800, 600, 900, 620},     // smaller than the minimum: the minimum wins
      {0, 0, 1440, 900},        // no monitor known
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.area_width << "x" << c.area_height);
    const WindowSize size = fit_window_to_work_area(spec, c.area_width, c.area_height);
    EXPECT_EQ(size.width, c.width);
    EXPECT_EQ(size.height, c.height);
  }
}

TEST(WebShellRules, TheFirstFrameColourIsHashAndSixHexDigits) {
  EXPECT_EQ(rgb_of("#17131e"), 0x17131eu);
  EXPECT_EQ(rgb_of("#F4F1F7"), 0xf4f1f7u);
  for (const char* bad : {"", "#", "17131e", "#17131", "#17131e0", "#17131g", "red", "#-17131"}) {
    EXPECT_EQ(rgb_of(bad), std::nullopt) << bad;
  }
}

TEST(WebShellRules, AssetScopeServesFilesBelowItsFoldersOnly) {
  test::TempDir dir;
  const fs::path scope = dir / "data/TovraDesktopData/provider-backgrounds";
  fs::create_directories(scope / "a/b");
  fs::create_directories(dir / "data/TovraDesktopData/provider-backgrounds-x");
  auto touch = [](const fs::path& p) { std::ofstream(p) << "x"; };
  touch(scope / "top.png");
  touch(scope / "a/b/deep.webp");
  touch(dir / "data/TovraDesktopData/settings.json");
  touch(dir / "data/TovraDesktopData/provider-backgrounds-x/near.png");
  fs::create_symlink(dir / "data/TovraDesktopData/settings.json", scope / "link.png");
  const std::vector<fs::path> folders{scope, dir / "temp/TovraDesktopSafeUiQa/provider-backgrounds"};

  const std::pair<fs::path, bool> cases[] = {
      {scope / "top.png", true},
      {scope / "a/b/deep.webp", true},
      {scope / "a/../top.png", true},
      {scope, false},                                 // the folder itself is no file
      {scope / "a", false},
      {scope / "missing.png", false},
      {scope / ".." / "settings.json", false},        // ".." leaves the folder
      {scope / "link.png", false},                    // so does a link
      {dir / "data/TovraDesktopData/settings.json", false},
      {dir / "data/TovraDesktopData/provider-backgrounds-x/near.png", false},
      {"top.png", false},                             // relative
  };
  for (const auto& [file, inside] : cases) EXPECT_EQ(in_asset_scope(folders, file), inside) << file;
}

// Runs the script as a page would get it, once per channel: WebView2's
// chrome.webview, WebKit's message handler, a frame, and a view with none.
constexpr const char* kBridgeProbe = R"js(
const script = require('fs').readFileSync(process.argv[2], 'utf8');
const run = (win) => { new Function('window', script)(win); return win; };
const posted = [];
const listeners = {};
const webview = { postMessage: (m) => posted.push(m), addEventListener: (type, f) => { listeners[type] = f; } };
const view2 = { chrome: { webview } };
view2.top = view2;
const received = [];
view2.__tovraReceive = (line) => received.push(line);
run(view2);
view2.__tovraTransport.send(42);
listeners.message({ data: '{"id":1,"ok":true}' });
listeners.message({ data: { not: 'a line' } });
const sent = [];
const gtk = { webkit: { messageHandlers: { tovraBridge: { postMessage: (m) => sent.push(m) } } } };
gtk.top = gtk;
run(gtk).__tovraTransport.send('x');
const frame = { chrome: { webview } };
frame.top = {};
run(frame);
const bare = {};
bare.top = bare;
run(bare);
console.log(JSON.stringify({
  posted, received, asset: view2.__tovraAssetBase, frozen: Object.isFrozen(view2.__tovraTransport),
  gtk: sent, gtk_asset: gtk.__tovraAssetBase, frame: frame.__tovraTransport !== undefined,
  bare: bare.__tovraTransport !== undefined,
}));
)js";

TEST(WebShellRules, BridgeScriptServesBothWebViewsChannelsInTheTopFrameOnly) {
  if (std::string(TOVRA_NODE).empty()) GTEST_SKIP() << "node is not installed";
  test::TempDir dir;
  std::ofstream(dir / "bridge.js") << bridge_script();
  std::ofstream(dir / "probe.js") << kBridgeProbe;
  const std::string command = std::string("\"") + TOVRA_NODE + "\" \"" + (dir / "probe.js").string() + "\" \"" +
                              (dir / "bridge.js").string() + "\" 2>&1";
  std::FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string printed;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, out)) printed += buffer;
  ASSERT_EQ(::pclose(out), 0) << printed;
  const std::string asset = std::string(kAssetOrigin) + "/";
  EXPECT_EQ(printed, R"({"posted":["42"],"received":["{\"id\":1,\"ok\":true}"],"asset":")" + asset +
                         R"(","frozen":true,"gtk":["x"],"gtk_asset":")" + asset +
                         R"(","frame":false,"bare":false})" + "\n");
}

}  // namespace
}  // namespace tovra::platform::window
