// The embedded interface as the window's app protocol serves it: the table
// holds exactly the front end's build output and the flag set, and the
// protocol answers with the fallback to the page and the page's policy.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "common/text/text.h"
#include "desktop/app/app_context.h"
#include "desktop/app/app_context_thread.h"
#include "desktop/frontend/embedded/embedded_files.h"
#include "platform/platform.h"

namespace tovra::app {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string header(const platform::window::ProtocolResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return {};
}

const frontend::EmbeddedTable& table() { return frontend::interface_files(); }

// Every file of the build output and of the flag set is in the table, byte
// for byte, and nothing else is.
TEST(EmbeddedTable, HoldsTheBuildOutputAndTheFlagsExactly) {
  std::set<std::string> expected;
  auto check = [&](const std::string& key, const fs::path& file) {
    SCOPED_TRACE(key);
    expected.insert(key);
    const std::optional<std::string> stored = table().lookup(key);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(*stored == read_all(file));
  };
  for (const auto& e : fs::recursive_directory_iterator(TOVRA_FRONTEND_DIST_DIR)) {
    if (e.is_regular_file()) check("/" + fs::relative(e.path(), TOVRA_FRONTEND_DIST_DIR).generic_string(), e.path());
  }
  for (const auto& e : fs::directory_iterator(fs::path(TOVRA_FLAG_ICONS_DIR) / "flags" / "4x3")) {
    check("/flags/" + e.path().filename().string(), e.path());
  }
  check("/flags/LICENSE", fs::path(TOVRA_FLAG_ICONS_DIR) / "LICENSE");
  std::set<std::string> stored;
  std::size_t packed = 0;
  std::size_t plain = 0;
  for (const frontend::EmbeddedFile& f : table().files()) {
    stored.insert(std::string(f.key));
    packed += f.data.size();
    plain += f.plain_size;
  }
  EXPECT_EQ(stored, expected);
  EXPECT_TRUE(stored.contains("/flags/xx.svg") && stored.contains("/flags/gb-eng.svg"));
  EXPECT_LT(packed * 2, plain) << "brotli stores the files well below their plain size";
}

TEST(EmbeddedTable, ADamagedEntryDoesNotDecompress) {
  const frontend::EmbeddedFile* page = table().find("/index.html");
  ASSERT_NE(page, nullptr);
  // Brotli carries no checksum, so a changed byte inside a literal can
  // decode to other text of the same size; a cut stream never ends well.
  const std::string_view cut = page->data.substr(0, page->data.size() / 2);
  EXPECT_FALSE(frontend::brotli_decompress(cut, page->plain_size));
  EXPECT_FALSE(frontend::brotli_decompress(page->data, page->plain_size - 1)) << "the stored size is exact";
  EXPECT_TRUE(frontend::brotli_decompress(page->data, page->plain_size));
}

TEST(AppProtocol, AnswersWithTheFileOrFallsBackToThePage) {
  const std::string page = *table().lookup("/index.html");
  // The title the window has before the interface sets its own.
  EXPECT_NE(page.find("<title>Tovra Desktop</title>"), std::string::npos);
  const std::string ru = *table().lookup("/flags/ru.svg");
  struct Case {
    std::string_view path;
    std::string_view media_type;
    const std::string* body;
  } cases[] = {
      {"", "text/html", &page},
      {"/", "text/html", &page},
      {"/index.html", "text/html", &page},
      {"/index", "text/html", &page},           // "index" + ".html"
      {"/settings", "text/html", &page},        // no such file
      {"/flags/RU.svg", "text/html", &page},    // keys are case-sensitive
      {"/flags/zz.svg", "text/html", &page},    // no such flag
      {"/flags/ru.svg", "image/svg+xml", &ru},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    const platform::window::ProtocolResponse r = serve_app_path(table(), kSecurityPolicy, c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.media_type, c.media_type);
    EXPECT_TRUE(r.body == *c.body);
    EXPECT_EQ(header(r, "Content-Security-Policy").empty(), c.media_type != "text/html");
  }
  EXPECT_NE(ru.find("viewBox=\"0 0 640 480\""), std::string::npos);
  EXPECT_EQ(serve_app_path(table(), kSecurityPolicy, "/flags/LICENSE").media_type, "text/plain");
}

// The page's policy lists 'self' and the SHA-256 source of each script the
// page loads, computed here from the served script itself.
// The bundle by its hash, and the page's one inline script (its early
// snapshot request) by the hash of its text.
TEST(AppProtocol, ThePagePolicyListsTheScriptsItRuns) {
  const platform::window::ProtocolResponse page = serve_app_path(table(), kSecurityPolicy, "/");
  std::string script_key;
  for (const frontend::EmbeddedFile& f : table().files()) {
    if (f.key.starts_with("/assets/") && f.key.ends_with(".js")) script_key = std::string(f.key);
  }
  ASSERT_FALSE(script_key.empty());
  EXPECT_NE(page.body.find("." + script_key + "\""), std::string::npos) << "the page loads " << script_key;
  const platform::window::ProtocolResponse script = serve_app_path(table(), kSecurityPolicy, script_key);
  EXPECT_EQ(script.media_type, "text/javascript");
  const std::string source = "'sha256-" + text::base64_encode(platform::sha256(script.body)) + "'";
  EXPECT_EQ(source.size(), 53u);
  const std::size_t inline_open = page.body.find("<script>");
  ASSERT_NE(inline_open, std::string::npos) << "the page has no inline script";
  const std::size_t inline_from = inline_open + std::string_view("<script>").size();
  const std::string inline_body = page.body.substr(inline_from, page.body.find("</script>", inline_from) - inline_from);
  const std::string inline_source = "'sha256-" + text::base64_encode(platform::sha256(inline_body)) + "'";
  EXPECT_EQ(header(page, "Content-Security-Policy"),
            std::string(kSecurityPolicy) + "; script-src 'self' " + source + " " + inline_source);
}

// Images come from the page, the local asset protocol and data addresses,
// never from a remote origin; styles only from the page's own sheets (the
// provider colours are set through the style object, which the policy lets
// through), so an inline style attribute or element is refused.
TEST(AppProtocol, ThePagePolicyAllowsNoRemoteImageAndNoInlineStyle) {
  std::map<std::string, std::string> directives;
  std::string_view rest = kSecurityPolicy;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find(';'), rest.size());
    const std::string item(text::trim(rest.substr(0, end)));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const std::size_t space = item.find(' ');
    ASSERT_NE(space, std::string::npos) << item;
    EXPECT_TRUE(directives.emplace(item.substr(0, space), item.substr(space + 1)).second) << item;
  }
  EXPECT_EQ(directives["img-src"], "'self' asset: http://asset.localhost https://asset.localhost data:");
  EXPECT_EQ(directives["style-src"], "'self'");
  EXPECT_EQ(directives["default-src"], "'self'");
  EXPECT_EQ(directives["object-src"], "'none'");
  EXPECT_EQ(directives.count("script-src"), 0u);  // added per page
}

TEST(AppContext, DescribesTheOneWindowAndTheAssetScope) {
  // As the start-up builds it: on its own thread.
  Result<AppContext> built = build_app_context_on_thread(table());
  ASSERT_TRUE(built) << built.error().message;
  const AppContext& context = *built;
  EXPECT_EQ(context.window.label, "main");
  EXPECT_EQ(context.window.title, "Tovra Desktop 0.4.15");
  EXPECT_EQ(std::pair(context.window.width, context.window.height), std::pair(1440, 900));
  EXPECT_EQ(std::pair(context.window.min_width, context.window.min_height), std::pair(900, 620));
  EXPECT_EQ(context.window_icon_rgba.size(), 4096u);
  EXPECT_EQ(resolve_asset_scope(context.asset_scope, "/roam", "/tmp"),
            (std::vector<fs::path>{"/roam/TovraDesktopData/provider-backgrounds",
                                   "/tmp/TovraDesktopSafeUiQa/provider-backgrounds", "/roam/TovraDesktopData/logos",
                                   "/tmp/TovraDesktopSafeUiQa/logos"}));
}

}  // namespace
}  // namespace tovra::app
