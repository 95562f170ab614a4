// The system proxy over the desktop's own settings: real GSettings on a
// keyfile store with the installed schemas. The values read and write the
// keys as the desktop reads them, and the saved desktop settings put back
// exactly what the user had.

#define G_SETTINGS_ENABLE_BACKEND
#include "platform/posix/gsettings_system_proxy.h"

#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/posix/desktop_proxy_values.h"
#include "tests/platform/test_os.h"
#include "tests/support/gsettings_sandbox.h"
#include "tests/support/temp_dir.h"

namespace tovra::platform {
namespace {

namespace fs = std::filesystem;
using Setting = ProxySetting;
using Keys = std::map<std::string, std::string>;

// ---- the texts, both ways ---------------------------------------------------

DesktopProxyEndpoints all(const std::string& host, std::uint16_t port) {
  DesktopProxyEndpoints endpoints;
  endpoints.fill(DesktopProxyEndpoint{host, port});
  return endpoints;
}

TEST(DesktopProxyValues, ServerTextReadsBackAsTheSameEndpoints) {
  DesktopProxyEndpoints web;
  web[0] = DesktopProxyEndpoint{"corp", 3128};
  web[1] = DesktopProxyEndpoint{"corp", 3129};
  DesktopProxyEndpoints socks_v6;
  socks_v6[3] = DesktopProxyEndpoint{"::1", 1080};
  DesktopProxyEndpoints three_of_four = all("corp", 3128);
  three_of_four[2].reset();
  const struct Case {
    const char* name;
    DesktopProxyEndpoints endpoints;
    std::string text;
  } cases[] = {
      {"one proxy for all", all("127.0.0.1", 2080), "127.0.0.1:2080"},
      {"an IPv6 proxy for all", all("::1", 8080), "[::1]:8080"},
      {"per protocol", web, "http=corp:3128;https=corp:3129"},
      {"only socks", socks_v6, "socks=[::1]:1080"},
      {"the same proxy for three of four", three_of_four, "http=corp:3128;https=corp:3128;socks=corp:3128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(proxy_server_text(c.endpoints), c.text);
    const auto parsed = parse_proxy_server_text(c.text);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(*parsed, c.endpoints);
  }
  EXPECT_EQ(proxy_server_text({}), std::nullopt);
  // A host the text cannot carry would read back as something else.
  EXPECT_EQ(proxy_server_text(all("a;b", 80)), std::nullopt);
  EXPECT_EQ(proxy_server_text(all("a=b", 80)), std::nullopt);

  const auto spaced = parse_proxy_server_text(" HTTP = corp:3128 ; socks=corp:1080 ");
  ASSERT_TRUE(spaced) << spaced.error().message;
  EXPECT_EQ((*spaced)[0], (DesktopProxyEndpoint{"corp", 3128}));
  EXPECT_EQ((*spaced)[3], (DesktopProxyEndpoint{"corp", 1080}));
  EXPECT_FALSE((*spaced)[1]);
}

TEST(DesktopProxyValues, ServerTextsThatNameNoProxyAreRefused) {
  for (const char* text : {"", ";", "corp", "corp:", "corp:0", "corp:65536", "corp:80x", "corp:-1", "::1:80", "[::1]80",
                           "[corp]:80", "gopher=corp:70", "http=", "http=corp:80;corp:81", "a;b:80"}) {
    SCOPED_TRACE(text);
    const auto parsed = parse_proxy_server_text(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, "proxy server is not HOST:PORT or PROTOCOL=HOST:PORT;...: " + std::string(text));
  }
}

TEST(DesktopProxyValues, BypassListBecomesTheDesktopsPatterns) {
  const struct Case {
    const char* text;
    std::vector<std::string> hosts;
  } cases[] = {
      {"<local>;<-loopback>;localhost;127.*;169.254.*;*.local",
       {"localhost", "127.0.0.0/8", "::1", "169.254.0.0/16", "*.local"}},
      {"10.*;172.16.*;192.168.*;1.2.3.*", {"10.0.0.0/8", "172.16.0.0/16", "192.168.0.0/16", "1.2.3.0/24"}},
      // Not address wildcards: kept as written.
      {"256.*;1.2.3.4.*;a.*;*;*.corp;10.0.0.0/8", {"256.*", "1.2.3.4.*", "a.*", "*", "*.corp", "10.0.0.0/8"}},
      {";; corp.example ;CORP.example;corp.example", {"corp.example", "CORP.example"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ignore_hosts_from_override(c.text), c.hosts);
  }
  EXPECT_EQ(proxy_override_text({"localhost", "127.0.0.0/8", "::1"}), "localhost;127.0.0.0/8;::1");
  EXPECT_EQ(proxy_override_text({}), "");
}

// ---- the values over real GSettings -----------------------------------------

class GSettingsProxyTest : public testing::Test {
 protected:
  void SetUp() override { sandbox.reset_all(); }

  void set_user(const Keys& keys) {
    for (const auto& [key, value] : keys) sandbox.set(key, value);
  }
  std::optional<ProxyValue> read(Setting setting) {
    auto value = proxy->read(setting);
    EXPECT_TRUE(value) << value.error().message;
    return value ? *value : std::nullopt;
  }

  test::GSettingsSandbox& sandbox = test::GSettingsSandbox::instance();
  std::unique_ptr<SystemProxy> proxy = make_gsettings_system_proxy();
};

TEST_F(GSettingsProxyTest, ValuesReadAsTheDesktopUsesTheKeys) {
  const std::string default_bypass = "localhost;127.0.0.0/8;::1";
  const struct Case {
    const char* name;
    Keys user;
    std::uint32_t enabled;
    std::optional<std::string> server;
    std::string bypass;
    std::optional<std::string> pac;
  } cases[] = {
      {"nothing set", {}, 0, std::nullopt, default_bypass, std::nullopt},
      {"one manual proxy for all",
       {{"mode", "'manual'"}, {"http.host", "'corp'"}, {"http.port", "3128"}, {"https.host", "'corp'"},
        {"https.port", "3128"}, {"ftp.host", "'corp'"}, {"ftp.port", "3128"}, {"socks.host", "'corp'"},
        {"socks.port", "3128"}, {"ignore-hosts", "['*.corp', '10.0.0.0/8']"}},
       1, "corp:3128", "*.corp;10.0.0.0/8", std::nullopt},
      // The http port's default is 8080; a host with port 0 is no proxy.
      {"an http proxy on its default port",
       {{"mode", "'manual'"}, {"http.host", "'corp'"}, {"socks.host", "'socks.corp'"}},
       1, "http=corp:8080", default_bypass, std::nullopt},
      {"hosts kept while the proxy is off", {{"mode", "'none'"}, {"socks.host", "'s'"}, {"socks.port", "1080"}}, 0,
       "socks=s:1080", default_bypass, std::nullopt},
      {"a PAC address", {{"mode", "'auto'"}, {"autoconfig-url", "'http://wpad/proxy.pac'"}}, 0, std::nullopt,
       default_bypass, "http://wpad/proxy.pac"},
      {"automatic detection", {{"mode", "'auto'"}}, 0, std::nullopt, default_bypass, ""},
      {"a PAC address not in use", {{"mode", "'manual'"}, {"autoconfig-url", "'http://wpad/proxy.pac'"}}, 1,
       std::nullopt, default_bypass, std::nullopt},
      {"no hosts to bypass", {{"ignore-hosts", "@as []"}}, 0, std::nullopt, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox.reset_all();
    set_user(c.user);
    EXPECT_EQ(read(Setting::Enable), ProxyValue(c.enabled));
    EXPECT_EQ(read(Setting::Server), c.server ? std::optional<ProxyValue>(*c.server) : std::nullopt);
    EXPECT_EQ(read(Setting::Override), ProxyValue(c.bypass));
    EXPECT_EQ(read(Setting::AutoConfigUrl), c.pac ? std::optional<ProxyValue>(*c.pac) : std::nullopt);
  }
}

TEST_F(GSettingsProxyTest, WrittenValuesLandInTheDesktopKeys) {
  ASSERT_TRUE(proxy->write(Setting::Server, std::string("127.0.0.1:2080")));
  ASSERT_TRUE(proxy->write(Setting::Override, std::string("<local>;<-loopback>;127.*;*.local")));
  ASSERT_TRUE(proxy->write(Setting::Enable, std::uint32_t{1}));
  // Held until the announcement, which stores them together; the proxy's
  // own reads see them already.
  EXPECT_EQ(sandbox.user_values(), Keys{});
  EXPECT_EQ(read(Setting::Enable), ProxyValue(std::uint32_t{1}));
  ASSERT_TRUE(proxy->announce_change());
  EXPECT_EQ(sandbox.user_values(),
            (Keys{{"mode", "'manual'"}, {"http.host", "'127.0.0.1'"}, {"http.port", "2080"},
                  {"https.host", "'127.0.0.1'"}, {"https.port", "2080"}, {"ftp.host", "'127.0.0.1'"},
                  {"ftp.port", "2080"}, {"socks.host", "'127.0.0.1'"}, {"socks.port", "2080"},
                  {"ignore-hosts", "['localhost', '127.0.0.0/8', '::1', '*.local']"}}));
  EXPECT_EQ(read(Setting::Server), ProxyValue(std::string("127.0.0.1:2080")));

  // The per-protocol form sets the protocols it names and clears the rest.
  ASSERT_TRUE(proxy->write(Setting::Server, std::string("https=[::1]:8443")));
  ASSERT_TRUE(proxy->remove(Setting::Override));
  ASSERT_TRUE(proxy->announce_change());
  EXPECT_EQ(sandbox.user_values(), (Keys{{"mode", "'manual'"}, {"https.host", "'::1'"}, {"https.port", "8443"}}));
  ASSERT_TRUE(proxy->remove(Setting::Server));
  ASSERT_TRUE(proxy->announce_change());
  EXPECT_EQ(sandbox.user_values(), (Keys{{"mode", "'manual'"}}));
}

TEST_F(GSettingsProxyTest, ModeFollowsTheEnableAndPacValues) {
  const std::string pac = "http://wpad/proxy.pac";
  const struct Case {
    const char* start;
    const char* op;
    std::string mode;
  } cases[] = {
      {"none", "enable", "manual"},  {"auto", "enable", "manual"},   {"manual", "disable", "none"},
      {"auto", "disable", "auto"},   {"none", "disable", "none"},    {"manual", "remove enable", "none"},
      {"none", "set pac", "auto"},   {"manual", "set pac", "auto"},  {"auto", "remove pac", "none"},
      {"manual", "remove pac", "manual"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.start) + ", " + c.op);
    sandbox.reset_all();
    set_user({{"mode", "'" + std::string(c.start) + "'"}, {"autoconfig-url", "'http://old/'"}});
    const std::string op = c.op;
    Status done = op == "enable"          ? proxy->write(Setting::Enable, std::uint32_t{1})
                  : op == "disable"       ? proxy->write(Setting::Enable, std::uint32_t{0})
                  : op == "remove enable" ? proxy->remove(Setting::Enable)
                  : op == "set pac"       ? proxy->write(Setting::AutoConfigUrl, pac)
                                          : proxy->remove(Setting::AutoConfigUrl);
    ASSERT_TRUE(done) << done.error().message;
    ASSERT_TRUE(proxy->announce_change());
    EXPECT_EQ(sandbox.value("mode"), "'" + c.mode + "'");
    const std::string url = op == "set pac" ? "'" + pac + "'" : op == "remove pac" ? "''" : "'http://old/'";
    EXPECT_EQ(sandbox.value("autoconfig-url"), url);
  }
}

TEST_F(GSettingsProxyTest, ValuesTheDesktopCannotHoldAreRefusedAndChangeNothing) {
  const Keys user{{"mode", "'manual'"}, {"http.host", "'corp'"}, {"http.port", "3128"}};
  set_user(user);
  const struct Case {
    Setting setting;
    ProxyValue value;
    std::string error;
  } cases[] = {
      {Setting::Enable, std::string("1"), "ProxyEnable of registry type 1 has no place in the desktop's proxy settings"},
      {Setting::Server, std::uint32_t{5}, "ProxyServer of registry type 4 has no place in the desktop's proxy settings"},
      {Setting::Override, RawProxyValue{3, "\x01\x02"},
       "ProxyOverride of registry type 3 has no place in the desktop's proxy settings"},
      {Setting::Server, std::string("corp"), "proxy server is not HOST:PORT or PROTOCOL=HOST:PORT;...: corp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const Status done = proxy->write(c.setting, c.value);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, c.error);
    EXPECT_EQ(sandbox.user_values(), user);
  }
}

// What users really have, odd forms included: every key touched by the
// values comes back as it was set, or as not set, and no other key changes.
const struct UserState {
  const char* name;
  Keys keys;
} kUserStates[] = {
    {"nothing set", {}},
    {"a manual proxy with credentials and its own https proxy",
     {{"mode", "'manual'"}, {"http.host", "'corp'"}, {"http.port", "3128"}, {"https.host", "'tls.corp'"},
      {"https.port", "443"}, {"http.use-authentication", "true"}, {"http.authentication-user", "'me'"},
      {"http.authentication-password", "'secret'"}, {"use-same-proxy", "false"}, {"ignore-hosts", "['*.corp']"}}},
    {"values set to their defaults", {{"mode", "'none'"}, {"http.port", "8080"}, {"ignore-hosts",
                                                                                 "['localhost', '127.0.0.0/8', '::1']"}}},
    {"forms the values cannot express",
     {{"mode", "'auto'"}, {"autoconfig-url", "''"}, {"http.host", "'a;b=c'"}, {"http.port", "0"},
      {"socks.host", "'прокси.example'"}, {"socks.port", "65535"}, {"ignore-hosts", "@as []"},
      {"ftp.host", "''"}}},
    {"entries with separators in the list", {{"ignore-hosts", "['a;b', '', ' spaced ', '<local>']"}}},
};

TEST_F(GSettingsProxyTest, SavedDesktopSettingsPutBackExactlyWhatTheUserHad) {
  for (const UserState& state : kUserStates) {
    SCOPED_TRACE(state.name);
    sandbox.reset_all();
    set_user(state.keys);
    const Keys before = sandbox.user_values();
    ASSERT_EQ(before.size(), state.keys.size());

    auto saved = proxy->save_desktop_settings();
    ASSERT_TRUE(saved && *saved) << (saved ? "none" : saved.error().message);
    // Everything the values can change, changed.
    ASSERT_TRUE(proxy->write(Setting::Server, std::string("127.0.0.1:2080")));
    ASSERT_TRUE(proxy->write(Setting::Override, std::string("<-loopback>;10.*")));
    ASSERT_TRUE(proxy->write(Setting::AutoConfigUrl, std::string("http://x/")));
    ASSERT_TRUE(proxy->write(Setting::Enable, std::uint32_t{1}));
    ASSERT_TRUE(proxy->announce_change());
    ASSERT_NE(sandbox.user_values(), before);

    const Status restored = proxy->restore_desktop_settings(**saved);
    ASSERT_TRUE(restored) << restored.error().message;
    ASSERT_TRUE(proxy->announce_change());
    EXPECT_EQ(sandbox.user_values(), before);
  }
}

TEST_F(GSettingsProxyTest, UnreadableSavedSettingsAreRefusedAndChangeNothing) {
  const Keys user{{"mode", "'manual'"}, {"socks.host", "'s'"}, {"socks.port", "1080"}};
  set_user(user);
  const struct Case {
    const char* saved;
    const char* error;
  } cases[] = {
      {"mode='none'", "expected value at line 1 column 1"},
      {"[]", "not an object"},
      {R"({"gopher.host":"'x'"})", "unknown key gopher.host"},
      {R"({"mode":5})", "mode is not a text"},
      {R"({"http.port":"'x'"})", "http.port: "},
      {R"({"http.port":"70000"})", "http.port is out of range"},
      {R"({"mode":"'bogus'"})", "mode is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saved);
    const Status done = proxy->restore_desktop_settings(c.saved);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().message.starts_with("the saved desktop proxy settings are unreadable: " +
                                                 std::string(c.error)))
        << done.error().message;
    EXPECT_EQ(sandbox.user_values(), user);
  }
}

// ---- where the settings cannot be had ---------------------------------------

// A folder with the compiled schemas of `xml`.
void compile_schemas(const test::TempDir& dir, const std::string& xml) {
  test::write_all(dir / "test.gschema.xml", xml);
  const std::string command = "glib-compile-schemas " + dir.path().string();
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(GSettingsProxyUnavailable, EveryCallFailsWithWhatIsMissing) {
  test::GSettingsSandbox::instance();
  const std::string unavailable = "the desktop's proxy settings are not available: ";
  const std::string other_schema =
      R"(<schemalist><schema id="org.example.other" path="/org/example/other/">)"
      R"(<key name="x" type="s"><default>''</default></key></schema></schemalist>)";
  std::string lacking_port =
      R"(<schemalist><schema id="org.gnome.system.proxy" path="/system/proxy/">
      <key name="mode" type="s"><default>'none'</default></key>
      <key name="autoconfig-url" type="s"><default>''</default></key>
      <key name="ignore-hosts" type="as"><default>[]</default></key></schema>)";
  for (const char* child : {"http", "https", "ftp", "socks"}) {
    lacking_port += std::string(R"(<schema id="org.gnome.system.proxy.)") + child + R"(" path="/system/proxy/)" +
                    child + R"(/"><key name="host" type="s"><default>''</default></key>)" +
                    (std::string(child) == "socks" ? "" : R"(<key name="port" type="i"><default>0</default></key>)") +
                    "</schema>";
  }
  lacking_port += "</schemalist>";

  test::TempDir other;
  compile_schemas(other, other_schema);
  test::TempDir partial;
  compile_schemas(partial, lacking_port);
  test::TempDir empty;

  GSettingsBackend* memory = g_memory_settings_backend_new();
  const struct Case {
    const char* name;
    GSettingsPlace place;
    std::string error;
  } cases[] = {
      {"no schema of ours", {nullptr, other.path()},
       unavailable + "the GSettings schema org.gnome.system.proxy is not installed (on Debian, the package "
                     "gsettings-desktop-schemas)"},
      {"a schema without a key", {nullptr, partial.path()},
       unavailable + "the GSettings schema org.gnome.system.proxy.socks has no key port of type i"},
      {"no compiled schemas", {nullptr, empty.path()}, unavailable + "no schemas in " + empty.path().string() + ": "},
      {"a store that keeps nothing", {memory, {}},
       unavailable + "GSettings has no settings store here and would keep them in memory only (on Debian, the "
                     "package dconf-gsettings-backend)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto proxy = make_gsettings_system_proxy(c.place);
    const std::vector<std::string> errors = {
        proxy->read(Setting::Server).error().message,
        proxy->write(Setting::Enable, std::uint32_t{1}).error().message,
        proxy->remove(Setting::AutoConfigUrl).error().message,
        proxy->announce_change().error().message,
        proxy->save_desktop_settings().error().message,
        proxy->restore_desktop_settings("{}").error().message,
    };
    for (const std::string& error : errors) EXPECT_TRUE(error.starts_with(c.error)) << error;
  }
  g_object_unref(memory);
}

// dconf without its session bus takes every write and then drops it: the
// announcement, which waits for the store, says so instead of a lease that
// seems to hold. Run in a process of its own, whose bus address leads
// nowhere, so no real settings are ever reached.
TEST(GSettingsProxyUnavailable, AStoreThatDropsTheWritesFailsTheAnnouncement) {
  test::TempDir home;
  const fs::path result = home / "result";
  const std::vector<std::string> env = {
      "GSETTINGS_BACKEND=dconf",
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string(),
      "DISPLAY=",
      "XDG_RUNTIME_DIR=" + home.path().string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "HOME=" + home.path().string(),
  };
  ASSERT_EQ(test::run_and_wait(test::sibling_program("platform_probe"), {"proxy-on", "-", result.string()}, env), 0);
  EXPECT_EQ(test::read_all(result),
            "error: the desktop's proxy settings did not keep the change of mode (is their settings service running?)");
}

}  // namespace
}  // namespace tovra::platform
