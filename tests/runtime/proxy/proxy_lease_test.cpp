// Setting the system proxy under a lease: the saved values come back exactly
// after a restore, whatever the user had; every failure leaves either the
// old values or a lease that can still restore them.

#include "platform/facility_names.h"
#include "desktop/runtime/proxy/proxy_lease.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/text/text.h"
#include "desktop/runtime/proxy/proxy_restore.h"
#include "platform/platform.h"
#include "tests/support/fake_system_proxy.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

namespace fs = std::filesystem;
using platform::ProxyValue;
using platform::RawProxyValue;
using Setting = platform::ProxySetting;

constexpr Setting kAll[] = {Setting::Enable, Setting::Server, Setting::Override, Setting::AutoConfigUrl,
                            Setting::ConnectionSettings};

// DefaultConnectionSettings as WinINet writes it: version 0x46, a change
// counter, the flags, then the rest (here: no proxy text, no PAC address).
RawProxyValue connection_settings(std::uint8_t counter, std::uint8_t flags) {
  return RawProxyValue{3, std::string("\x46\0\0\0", 4) + std::string(1, static_cast<char>(counter)) +
                              std::string(3, '\0') + std::string(1, static_cast<char>(flags)) +
                              std::string(3, '\0') + std::string(8, '\0')};
}

using Values = std::map<Setting, ProxyValue>;

Values values_of(const test::FakeSystemProxy& proxy) {
  Values out;
  for (const Setting s : kAll) {
    if (auto v = proxy.value(s)) out[s] = *v;
  }
  return out;
}

// As the registry holds them: type and bytes.
std::map<Setting, RawProxyValue> stored(const Values& values) {
  std::map<Setting, RawProxyValue> out;
  for (const auto& [setting, value] : values) out[setting] = platform::to_raw_proxy_value(value);
  return out;
}

struct Before {
  const char* name;
  Values values;
  std::optional<std::string> desktop;
};

const Before kBefore[] = {
    {"no proxy", {}, std::nullopt},
    {"a manual proxy",
     {{Setting::Enable, 1u}, {Setting::Server, std::string("corp:3128")}, {Setting::Override, std::string("*.corp")}},
     std::nullopt},
    {"a PAC address", {{Setting::Enable, 0u}, {Setting::AutoConfigUrl, std::string("http://wpad/proxy.pac")}},
     std::nullopt},
    {"values of odd registry types",
     {{Setting::Enable, RawProxyValue{1, std::string("1\0\0\0", 4)}},
      {Setting::Server, RawProxyValue{3, std::string("\x01\x02\x00", 3)}},
      {Setting::Override, 7u}},
     std::nullopt},
    {"desktop settings beside the values", {{Setting::Enable, 0u}}, "mode='auto' autoconfig-url='http://x/'"},
    {"automatic detection on", {{Setting::Enable, 0u}, {Setting::ConnectionSettings, connection_settings(5, 0x09)}},
     std::nullopt},
    {"automatic detection off", {{Setting::ConnectionSettings, connection_settings(7, 0x01)}}, std::nullopt},
    {"connection settings too short to hold flags", {{Setting::ConnectionSettings, RawProxyValue{3, "\x46"}}},
     std::nullopt},
};

class ProxyLeaseTest : public testing::Test {
 protected:
  // Each case a fixture of its own where the test needs a fresh one.
  test::TempDir dir;
  fs::path lease = dir / "data" / "windows-proxy-lease.json";
  test::FakeSystemProxy proxy;
};

TEST_F(ProxyLeaseTest, RestoreGivesBackExactlyWhatTheUserHad) {
  for (const Before& before : kBefore) {
    SCOPED_TRACE(before.name);
    test::FakeSystemProxy user;
    for (const auto& [setting, value] : before.values) user.set(setting, value);
    user.set_desktop_settings(before.desktop);

    auto saved = set_windows_proxy_with_lease(user, 2080, false, lease);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_TRUE(fs::exists(lease));
    // While leased: our proxy, nothing that could override it (no PAC
    // address, no automatic detection; the rest of the connection settings
    // as they were).
    Values leased{{Setting::Enable, 1u},
                  {Setting::Server, std::string("127.0.0.1:2080")},
                  {Setting::Override, std::string(windows_proxy_bypass_list(false))}};
    if (const auto it = before.values.find(Setting::ConnectionSettings); it != before.values.end()) {
      const RawProxyValue& raw = std::get<RawProxyValue>(it->second);
      leased[Setting::ConnectionSettings] = RawProxyValue{raw.type, platform::without_auto_detect(raw.data).value_or(raw.data)};
    }
    EXPECT_EQ(values_of(user), leased);
    // What the next start would read from the file is what was returned.
    auto from_file = state::parse_windows_proxy_lease_json(*platform::read_file(lease));
    ASSERT_TRUE(from_file);
    EXPECT_EQ(from_file->original, *saved);

    ASSERT_TRUE(restore_windows_proxy(user, from_file->original, lease));
    EXPECT_EQ(stored(values_of(user)), stored(before.values));
    EXPECT_EQ(user.desktop_settings(), before.desktop);
    EXPECT_FALSE(fs::exists(lease));
  }
}

TEST(ConnectionSettingsFlags, DetectionIsClearedAndTheCounterMovesOn) {
  EXPECT_EQ(platform::without_auto_detect(connection_settings(5, 0x09).data), connection_settings(6, 0x01).data);
  EXPECT_EQ(platform::without_auto_detect(connection_settings(0xff, 0x0f).data),
            std::string("\x46\0\0\0\0\x01\0\0\x07\0\0\0", 12) + std::string(8, '\0'));
  EXPECT_EQ(platform::without_auto_detect(connection_settings(5, 0x01).data), std::nullopt);
  EXPECT_EQ(platform::without_auto_detect(std::string(11, '\xff')), std::nullopt);
}

// A lease file of an earlier version saved no connection settings: its
// restore leaves the value alone, as that lease never changed it.
TEST_F(ProxyLeaseTest, AnOlderLeaseLeavesTheConnectionSettingsAlone) {
  const std::string older = R"({"version": 1, "original": {"enabled": 0, "server": null, "bypass": null}})";
  auto journal = state::parse_windows_proxy_lease_json(older);
  ASSERT_TRUE(journal) << journal.error().message;
  proxy.set(Setting::ConnectionSettings, connection_settings(3, 0x09));
  test::write_all(lease, older);
  ASSERT_TRUE(restore_windows_proxy(proxy, journal->original, lease));
  EXPECT_EQ(proxy.value(Setting::ConnectionSettings), ProxyValue(connection_settings(3, 0x09)));
  for (const std::string& call : proxy.calls()) EXPECT_EQ(call.find("DefaultConnectionSettings"), std::string::npos) << call;
}

TEST_F(ProxyLeaseTest, PortAndBypassList) {
  struct Case {
    std::uint16_t port;
    bool lan;
    std::string server;
    std::size_t entries;
  } cases[] = {{80, false, "127.0.0.1:1024", 6}, {1024, true, "127.0.0.1:1024", 24}, {2080, true, "127.0.0.1:2080", 24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    ASSERT_TRUE(set_windows_proxy_with_lease(proxy, c.port, c.lan, lease));
    EXPECT_EQ(proxy.value(Setting::Server), ProxyValue(c.server));
    const auto bypass = std::get<std::string>(*proxy.value(Setting::Override));
    EXPECT_EQ(static_cast<std::size_t>(std::count(bypass.begin(), bypass.end(), ';')) + 1, c.entries) << bypass;
    EXPECT_TRUE(bypass.starts_with("<local>;<-loopback>;localhost;127.*;169.254.*;*.local"));
    if (c.lan) {
      EXPECT_TRUE(bypass.ends_with(";172.30.*;172.31.*;192.168.*")) << bypass;
    }
    ASSERT_TRUE(restore_windows_proxy(proxy, {}, lease));
  }
  EXPECT_EQ(windows_proxy_bypass_list(true).find(";10.*;172.16.*;172.17.*;"), std::string("<local>;<-loopback>;localhost;127.*;169.254.*;*.local").size());
}

TEST_F(ProxyLeaseTest, NothingChangesWhenTheLeaseCannotBeTaken) {
  proxy.set(Setting::Server, std::string("corp:3128"));
  const Values before = values_of(proxy);

  test::write_all(lease, "{}");
  auto blocked = set_windows_proxy_with_lease(proxy, 2080, false, lease);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "unresolved Windows proxy lease exists at " + lease.string());
  fs::remove(lease);

  test::FakeSystemProxy unreadable;
  unreadable.fail_reads_of(Setting::Override);
  auto read = set_windows_proxy_with_lease(unreadable, 2080, false, lease);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "ProxyOverride is unreadable");
  EXPECT_FALSE(fs::exists(lease));

  auto no_parent = set_windows_proxy_with_lease(proxy, 2080, false, "windows-proxy-lease.json");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().message, "Windows proxy lease path has no parent directory");

  // A file where the lease's folder should be.
  test::write_all(dir / "blocked", "x");
  EXPECT_FALSE(set_windows_proxy_with_lease(proxy, 2080, false, dir / "blocked" / "lease.json"));

  EXPECT_EQ(values_of(proxy), before);
  for (const std::string& call : proxy.calls()) EXPECT_FALSE(call.starts_with("write")) << call;
}

TEST_F(ProxyLeaseTest, AFailedChangeIsRolledBack) {
  proxy.set(Setting::Enable, 0u);
  proxy.set(Setting::Server, std::string("corp:3128"));
  const Values before = values_of(proxy);

  proxy.fail_announcement("failed to notify Windows about proxy settings change");
  auto notified = set_windows_proxy_with_lease(proxy, 2080, false, lease);
  ASSERT_FALSE(notified);
  // The rollback's own announcement fails as well, so the lease stays.
  EXPECT_EQ(notified.error().message,
            "failed to notify Windows about proxy settings change; proxy rollback failed: "
            "failed to notify Windows about proxy settings change");
  EXPECT_EQ(values_of(proxy), before);
  EXPECT_TRUE(fs::exists(lease));
  fs::remove(lease);

  test::FakeSystemProxy locked;
  locked.set(Setting::Server, std::string("corp:3128"));
  locked.fail_changes_of(Setting::Enable);
  auto enable = set_windows_proxy_with_lease(locked, 2080, false, lease);
  ASSERT_FALSE(enable);
  // The rollback removes the unset ProxyEnable, which is locked too.
  EXPECT_EQ(enable.error().message, "ProxyEnable is locked; proxy rollback failed: ProxyEnable is locked");
  EXPECT_EQ(locked.value(Setting::Server), ProxyValue(std::string("corp:3128")));
  EXPECT_EQ(locked.value(Setting::Override), std::nullopt);

  fs::remove(lease);
  test::FakeSystemProxy override_locked;
  override_locked.fail_changes_of(Setting::Override);
  auto bypass = set_windows_proxy_with_lease(override_locked, 2080, false, lease);
  ASSERT_FALSE(bypass);
  EXPECT_EQ(bypass.error().message,
            "ProxyOverride is locked; proxy rollback failed: ProxyOverride is locked");
  EXPECT_EQ(override_locked.value(Setting::Enable), std::nullopt) << "never enabled";
}

TEST_F(ProxyLeaseTest, ARolledBackChangeRemovesTheLease) {
  proxy.fail_changes_of(Setting::AutoConfigUrl);
  proxy.set(Setting::Server, std::string("corp:3128"));
  auto failed = set_windows_proxy_with_lease(proxy, 2080, false, lease);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "AutoConfigURL is locked; proxy rollback failed: AutoConfigURL is locked");

  EXPECT_TRUE(fs::exists(lease));
  fs::remove(lease);
  // A fake whose announcement works again for the rollback.
  struct OnceFailing : test::FakeSystemProxy {
    int announcements = 0;
    Status announce_change() override {
      (void)FakeSystemProxy::announce_change();
      return ++announcements == 1 ? Status(fail("failed to notify Windows about proxy settings change")) : ok();
    }
  } once;
  once.set(Setting::Server, std::string("corp:3128"));
  auto notified = set_windows_proxy_with_lease(once, 2080, false, lease);
  ASSERT_FALSE(notified);
  EXPECT_EQ(notified.error().message, "failed to notify Windows about proxy settings change");
  EXPECT_FALSE(fs::exists(lease));
  EXPECT_EQ(values_of(once), (Values{{Setting::Server, std::string("corp:3128")}}));
}

// A lease of this run, held or on its way through a teardown, is refused
// without a restore of the file: that teardown puts the values back, and a
// restore beside it could undo the next connection's proxy. Only a file the
// start-up left over is tried again, and only with no lease held.
TEST_F(ProxyLeaseTest, ANewStartWaitsForAnUnresolvedLease) {
  state::TovraAppState app(state::AppPaths::under(dir / "data"));
  EXPECT_TRUE(ensure_proxy_lease_cleared(app, proxy));
  const std::string refused =
      std::string(platform::system_proxy_name()) + " could not be restored; connection start was cancelled";
  proxy.set(Setting::Server, std::string("127.0.0.1:2080"));
  const std::string lease_text = state::serialize_windows_proxy_lease({1, state::WindowsProxyState{}});
  test::write_all(app.paths.proxy_lease_file, lease_text);

  const struct Case {
    const char* name;
    bool held;
    bool left_over;
  } cases[] = {
      {"held in the state", true, false},
      {"held, beside a file the start-up left", true, true},
      {"a file whose lease is in a teardown", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app.data.with([&](state::AppStateData& d) {
      d.proxy_lease = c.held ? std::optional(state::WindowsProxyState{}) : std::nullopt;
      d.proxy_lease_left_over = c.left_over;
    });
    auto refusal = ensure_proxy_lease_cleared(app, proxy);
    ASSERT_FALSE(refusal);
    EXPECT_EQ(refusal.error().message, refused);
    EXPECT_TRUE(proxy.calls().empty()) << "the system proxy was not touched";
    EXPECT_EQ(test::read_all(app.paths.proxy_lease_file), lease_text);
  }
}

}  // namespace
}  // namespace tovra::runtime
