// A process killed at any step of taking or giving back the proxy lease: the
// next start's restore gives the user back the values of before, every time.
// Runs over the file-backed registry and over the desktop's GSettings in a
// keyfile store, both of which outlive the killed child. Needs fork and
// SIGKILL.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "desktop/runtime/proxy/proxy_lease.h"
#include "desktop/runtime/proxy/proxy_restore.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "tests/support/gsettings_sandbox.h"
#include "tests/support/protect_env.h"
#include "tests/support/killed_in_child.h"
#include "tests/support/temp_dir.h"

namespace {
// -1: never; 0: kill before the rename that makes the lease file, 1: after it.
std::atomic<int> g_kill_at_lease_rename{-1};

// The name alone (a rename inside the folder's descriptor) or a path.
bool is_lease(const char* path) {
  const std::string_view p(path);
  return p == "windows-proxy-lease.json" || p.ends_with("/windows-proxy-lease.json");
}
}  // namespace

// Stand in for the C library's renameat (the state writer renames inside
// its folder's descriptor) and rename in this test program only.
extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  if (is_lease(to) && g_kill_at_lease_rename.load() == 0) ::raise(SIGKILL);
  const int result = static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, 0));
  if (is_lease(to) && g_kill_at_lease_rename.load() == 1) ::raise(SIGKILL);
  return result;
}
extern "C" int rename(const char* from, const char* to) noexcept { return renameat(AT_FDCWD, from, AT_FDCWD, to); }

namespace tovra::runtime {
namespace {

namespace fs = std::filesystem;
using platform::ProxySetting;

// Kills the process after its n-th change (write, removal or announcement).
class KillingProxy final : public platform::SystemProxy {
 public:
  KillingProxy(platform::SystemProxy& inner, int kill_after) : inner_(inner), left_(kill_after) {}
  Result<std::optional<platform::ProxyValue>> read(ProxySetting s) override { return inner_.read(s); }
  Status write(ProxySetting s, const platform::ProxyValue& v) override { return counted(inner_.write(s, v)); }
  Status remove(ProxySetting s) override { return counted(inner_.remove(s)); }
  Status announce_change() override { return counted(inner_.announce_change()); }
  Result<std::optional<std::string>> save_desktop_settings() override { return inner_.save_desktop_settings(); }
  Status restore_desktop_settings(std::string_view saved) override {
    return counted(inner_.restore_desktop_settings(saved));
  }

 private:
  Status counted(Status done) {
    if (left_ > 0 && --left_ == 0) ::raise(SIGKILL);
    return done;
  }
  platform::SystemProxy& inner_;
  int left_;
};

using Stored = std::map<std::string, std::optional<platform::RegistryValue>>;

Stored stored(platform::RegistryStore& registry) {
  Stored out;
  for (const char* name : {"ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL"}) {
    out[name] = registry.read(platform::kInternetSettingsKey, name).value_or(std::nullopt);
  }
  return out;
}

TEST(ProxyLeaseCrash, TheNextStartGivesBackTheUsersValuesAfterAKillAtAnyStep) {
  struct Point {
    const char* name;
    int lease_rename;    // see g_kill_at_lease_rename
    int set_changes;     // kill after this many changes while setting (0: none)
    int restore_changes; // kill after this many changes while restoring (0: none)
  } points[] = {
      {"before the lease file", 0, 0, 0},
      {"after the lease file", 1, 0, 0},
      {"after ProxyServer", -1, 1, 0},
      {"after ProxyOverride", -1, 2, 0},
      {"after AutoConfigURL", -1, 3, 0},
      {"after ProxyEnable", -1, 4, 0},
      {"after the announcement", -1, 5, 0},
      {"restoring, after ProxyServer", -1, 0, 1},
      {"restoring, after the last value", -1, 0, 4},
      {"restoring, before the lease file is removed", -1, 0, 5},
  };
  test::TempDir dir;
  test::ScopedConfigHome config(dir / "config");
  const auto registry = platform::make_system_registry();
  const auto proxy = platform::make_registry_system_proxy(*registry);
  const std::string key(platform::kInternetSettingsKey);

  for (const Point& p : points) {
    SCOPED_TRACE(p.name);
    const fs::path lease = dir / p.name / "windows-proxy-lease.json";
    // The user's values: a manual proxy turned on as text, a PAC address.
    ASSERT_TRUE(registry->write(key, "ProxyEnable", std::string("1")));
    ASSERT_TRUE(registry->write(key, "ProxyServer", std::string("corp:3128")));
    ASSERT_TRUE(registry->remove(key, "ProxyOverride"));
    ASSERT_TRUE(registry->write(key, "AutoConfigURL", std::string("http://wpad/proxy.pac")));
    const Stored before = stored(*registry);

    const bool killed = test::killed_in_child([&] {
      g_kill_at_lease_rename = p.lease_rename;
      KillingProxy setting(*proxy, p.set_changes);
      auto saved = set_windows_proxy_with_lease(setting, 2080, true, lease);
      if (!saved || p.restore_changes == 0) return;
      KillingProxy restoring(*proxy, p.restore_changes);
      (void)restore_windows_proxy(restoring, *saved, lease);
    });
    ASSERT_TRUE(killed);

    // The next start.
    if (fs::exists(lease)) {
      auto journal = state::parse_windows_proxy_lease_json(*platform::read_file(lease));
      ASSERT_TRUE(journal) << journal.error().message;
      auto restored = restore_windows_proxy(*proxy, journal->original, lease);
      ASSERT_TRUE(restored) << restored.error().message;
    }
    EXPECT_EQ(stored(*registry), before);
    EXPECT_FALSE(fs::exists(lease));
  }
}

// The same over GSettings. This process never touches GIO itself: each
// child starts it afresh, as a new start of the program would, and the
// user's values are read and written as the keyfile's text.
TEST(ProxyLeaseCrash, TheNextStartGivesBackTheDesktopSettingsAfterAKillAtAnyStep) {
  struct Point {
    const char* name;
    int lease_rename;
    int set_changes;
    int restore_changes;
  } points[] = {
      {"before the lease file", 0, 0, 0},
      {"after the lease file", 1, 0, 0},
      {"after ProxyServer", -1, 1, 0},
      {"after ProxyOverride", -1, 2, 0},
      {"after AutoConfigURL", -1, 3, 0},
      {"after ProxyEnable", -1, 4, 0},
      {"after the announcement", -1, 5, 0},
      {"restoring, after ProxyServer", -1, 0, 1},
      {"restoring, after the last value", -1, 0, 4},
      {"restoring, after the desktop settings", -1, 0, 5},
      {"restoring, before the lease file is removed", -1, 0, 6},
  };
  test::TempDir dir;
  test::ScopedConfigHome config(dir / "config");
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  const fs::path keyfile = dir / "config" / "glib-2.0" / "settings" / "keyfile";
  // A PAC address with a manual proxy kept beside it, credentials, a bypass
  // list the lease's own patterns would not write back.
  const std::map<std::string, std::string> before{
      {"mode", "'auto'"},          {"autoconfig-url", "'http://wpad/proxy.pac'"},
      {"http.host", "'corp'"},     {"http.port", "3128"},
      {"socks.host", "'socks'"},   {"http.use-authentication", "true"},
      {"ignore-hosts", "['<local>', '10.*']"},
  };

  for (const Point& p : points) {
    SCOPED_TRACE(p.name);
    const fs::path lease = dir / p.name / "windows-proxy-lease.json";
    test::GSettingsSandbox::write_keyfile_user_values(keyfile, before);

    const bool killed = test::killed_in_child([&] {
      g_kill_at_lease_rename = p.lease_rename;
      const auto registry = platform::make_memory_registry();
      const auto proxy = platform::make_system_proxy(*registry);
      KillingProxy setting(*proxy, p.set_changes);
      auto saved = set_windows_proxy_with_lease(setting, 2080, true, lease);
      if (!saved || p.restore_changes == 0) return;
      KillingProxy restoring(*proxy, p.restore_changes);
      (void)restore_windows_proxy(restoring, *saved, lease);
    });
    ASSERT_TRUE(killed);
    if (p.set_changes == 5) {
      // The killed child did set the desktop's proxy.
      EXPECT_EQ(test::GSettingsSandbox::keyfile_user_values(keyfile).at("mode"), "'manual'");
    }

    // The next start, a process of its own.
    std::fflush(nullptr);
    const pid_t next = ::fork();
    if (next == 0) {
      if (!fs::exists(lease)) ::_exit(0);
      const auto journal = state::parse_windows_proxy_lease_json(*platform::read_file(lease));
      const auto registry = platform::make_memory_registry();
      const auto proxy = platform::make_system_proxy(*registry);
      const bool restored = journal && restore_windows_proxy(*proxy, journal->original, lease);
      ::_exit(restored ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(next, &status, 0), next);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the next start's restore failed";
    EXPECT_EQ(test::GSettingsSandbox::keyfile_user_values(keyfile), before);
    EXPECT_FALSE(fs::exists(lease));
  }
  ::unsetenv("GSETTINGS_BACKEND");
}

}  // namespace
}  // namespace tovra::runtime
