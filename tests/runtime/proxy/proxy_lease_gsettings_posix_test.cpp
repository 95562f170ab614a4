// The lease over the desktop's own proxy settings (GSettings on a keyfile
// store): while leased the desktop points at the local port, and the next
// start's restore gives back exactly what the user had set.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "desktop/runtime/proxy/proxy_lease.h"
#include "desktop/runtime/proxy/proxy_restore.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "tests/support/gsettings_sandbox.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

namespace fs = std::filesystem;
using Keys = std::map<std::string, std::string>;

class GSettingsLeaseTest : public testing::Test {
 protected:
  void SetUp() override { sandbox.reset_all(); }

  // The system proxy as the program makes it.
  std::unique_ptr<platform::SystemProxy> system_proxy() { return platform::make_system_proxy(*registry); }

  test::GSettingsSandbox& sandbox = test::GSettingsSandbox::instance();
  std::unique_ptr<platform::RegistryStore> registry = platform::make_memory_registry();
  test::TempDir dir;
  fs::path lease = dir / "data" / "windows-proxy-lease.json";
};

Keys leased(const std::string& ignore_hosts) {
  Keys keys{{"mode", "'manual'"}, {"ignore-hosts", ignore_hosts}};
  for (const char* protocol : {"http", "https", "ftp", "socks"}) {
    keys[std::string(protocol) + ".host"] = "'127.0.0.1'";
    keys[std::string(protocol) + ".port"] = "2080";
  }
  return keys;
}

TEST_F(GSettingsLeaseTest, TheNextStartGivesBackExactlyWhatTheUserHad) {
  const struct Before {
    const char* name;
    Keys keys;
  } cases[] = {
      {"nothing set", {}},
      {"a manual proxy per protocol, with credentials",
       {{"mode", "'manual'"}, {"http.host", "'corp'"}, {"http.port", "3128"}, {"socks.host", "'socks.corp'"},
        {"socks.port", "1080"}, {"http.use-authentication", "true"}, {"http.authentication-user", "'me'"},
        {"ignore-hosts", "['*.corp', '10.0.0.0/8']"}}},
      {"a PAC address", {{"mode", "'auto'"}, {"autoconfig-url", "'http://wpad/proxy.pac'"}}},
      {"forms the runtime's values cannot express",
       {{"mode", "'none'"}, {"autoconfig-url", "'http://inert/'"}, {"https.host", "'a;b'"}, {"https.port", "0"},
        {"ignore-hosts", "@as []"}, {"use-same-proxy", "false"}}},
  };
  for (const Before& before : cases) {
    SCOPED_TRACE(before.name);
    sandbox.reset_all();
    for (const auto& [key, value] : before.keys) sandbox.set(key, value);
    const Keys users = sandbox.user_values();
    ASSERT_EQ(users.size(), before.keys.size());

    {
      const auto proxy = system_proxy();
      auto saved = set_windows_proxy_with_lease(*proxy, 2080, false, lease);
      ASSERT_TRUE(saved) << saved.error().message;
    }
    // While leased: every protocol through the local port, no PAC address,
    // the bypass list in the desktop's patterns; other keys as they were.
    Keys expected = leased("['localhost', '127.0.0.0/8', '::1', '169.254.0.0/16', '*.local']");
    for (const auto& [key, value] : users) {
      if (key == "use-same-proxy" || key.starts_with("http.a") || key.starts_with("http.use")) expected[key] = value;
    }
    EXPECT_EQ(sandbox.user_values(), expected);

    // The next start restores from the file alone.
    auto journal = state::parse_windows_proxy_lease_json(*platform::read_file(lease));
    ASSERT_TRUE(journal) << journal.error().message;
    const auto next_start = system_proxy();
    const Status restored = restore_windows_proxy(*next_start, journal->original, lease);
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ(sandbox.user_values(), users);
    EXPECT_FALSE(fs::exists(lease));
  }
}

// The lease's bypass list, once in the desktop's settings, keeps local and
// LAN addresses direct for GIO's own resolver, as it does for WinINet.
TEST_F(GSettingsLeaseTest, TheBypassListMeansOnTheDesktopWhatItMeansOnWindows) {
  const auto proxy = system_proxy();
  ASSERT_TRUE(set_windows_proxy_with_lease(*proxy, 2080, true, lease));
  GSettings* settings = g_settings_new("org.gnome.system.proxy");
  gchar** ignore_hosts = g_settings_get_strv(settings, "ignore-hosts");
  GProxyResolver* resolver = g_simple_proxy_resolver_new("http://127.0.0.1:2080", ignore_hosts);
  const struct Case {
    const char* uri;
    const char* route;
  } cases[] = {
      {"http://localhost/", "direct://"},         {"http://127.0.0.1:8080/", "direct://"},
      {"http://[::1]/", "direct://"},             {"http://169.254.1.1/", "direct://"},
      {"http://printer.local/", "direct://"},     {"http://10.1.2.3/", "direct://"},
      {"http://172.16.0.1/", "direct://"},        {"http://172.31.255.1/", "direct://"},
      {"http://192.168.1.1/", "direct://"},       {"http://172.32.0.1/", "http://127.0.0.1:2080"},
      {"https://example.com/", "http://127.0.0.1:2080"}, {"http://11.0.0.1/", "http://127.0.0.1:2080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    GError* error = nullptr;
    gchar** routes = g_proxy_resolver_lookup(resolver, c.uri, nullptr, &error);
    ASSERT_NE(routes, nullptr) << error->message;
    EXPECT_STREQ(routes[0], c.route);
    g_strfreev(routes);
  }
  g_object_unref(resolver);
  g_strfreev(ignore_hosts);
  g_object_unref(settings);
  ASSERT_TRUE(restore_windows_proxy(*proxy, {}, lease));
}

}  // namespace
}  // namespace tovra::runtime
