/*
 * Checks that starting the program at login is switched on and off completely, or reported and
 * undone when a step fails. On Windows the setting is a Run value, tested over an in-memory
 * registry behind a wrapper that can refuse writes or deletes under one key. The command above it
 * changes the registry first and then persists the setting, so its tests break each step in turn
 * and look at memory, settings file and registry afterwards. The Linux form writes an autostart
 * entry into a folder and is tested on real files. Expected error texts are compared closely,
 * because they name the value or entry that failed.
 */
#include "desktop/shell/launch_at_login.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "common/sync/task_pool.h"
#include "desktop/state/records/settings.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/xdg_autostart.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/protect_env.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"

namespace tovra::shell {
namespace {

namespace fs = std::filesystem;

// Has blanks in both folder and file name, so a launcher written without quotes would not match
// the text expected below.
constexpr std::string_view kProgram = "C:\\Program Files\\Tovra Desktop\\Tovra Desktop.exe";
// The program itself, quoted for its blanks: no launcher, no elevation.
constexpr std::string_view kLauncher = "\"C:\\Program Files\\Tovra Desktop\\Tovra Desktop.exe\"";
// What an older version left in the Run value.
constexpr std::string_view kOldLauncher =
    "\"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe\" -NoProfile -NonInteractive -WindowStyle "
    "Hidden -Command \"Start-Process -Verb RunAs -FilePath (Get-ItemPropertyValue "
    "'HKCU:\\Software\\Tovra\\Desktop' LoginExecutable)\"";

// A registry whose writes or deletes under one key are refused the way the
// Windows store words it.
class RefusingRegistry final : public platform::RegistryStore {
 public:
  // Keeps a reference only, so the inner store has to live longer than this one.
  explicit RefusingRegistry(platform::RegistryStore& inner) : inner_(inner) {}

  Result<std::optional<platform::RegistryValue>> read(std::string_view key, std::string_view name) override {
    // Reads are passed on whatever is refused, so code that looks before it changes something
    // still sees the true content.
    return inner_.read(key, name);
  }
  Status write(std::string_view key, std::string_view name, const platform::RegistryValue& value) override {
    // A refused write does not reach the inner store, so the value that was there before stays.
    if (key == refuse_writes_under) return fail(std::string(kAccessDenied));
    return inner_.write(key, name, value);
  }
  Status remove(std::string_view key, std::string_view name) override {
    if (key == refuse_deletes_under) return fail(std::string(kAccessDenied));
    return inner_.remove(key, name);
  }

  // Compared with the whole key, not as a prefix. The tests set and change these in the middle of
  // a run to choose which step fails.
  std::string refuse_writes_under;
  std::string refuse_deletes_under;

 private:
  // The store's refusal is the system's reason alone.
  static constexpr std::string_view kAccessDenied = "Access is denied. (os error 5)";
  platform::RegistryStore& inner_;
};

// The path is supplied by a callable, which lets another test put one in its place that fails.
LoginProgramPaths fixed_paths() {
  return {[] { return Result<fs::path>(fs::path(std::string(kProgram))); }};
}

class LaunchAtLoginTest : public ::testing::Test {
 protected:
  // Reads the inner store directly and not through the refusing wrapper, so the checks see what is
  // really stored. No value gives nullopt; a failed read does too, but also fails the test.
  std::optional<platform::RegistryValue> value(std::string_view key, std::string_view name) {
    auto read = memory->read(key, name);
    EXPECT_TRUE(read.has_value());
    return read.value_or(std::nullopt);
  }
  std::optional<platform::RegistryValue> login_executable() {
    return value(platform::kProgramKey, kLoginExecutableValue);
  }
  std::optional<platform::RegistryValue> run_value() { return value(platform::kRunKey, kLoginRunValue); }

  // Order matters: `registry` refers to this store and `login` to `registry`, so each must be
  // built after the one it uses.
  std::unique_ptr<platform::RegistryStore> memory = platform::make_memory_registry();
  RefusingRegistry registry{*memory};
  RegistryLaunchAtLogin login{registry, fixed_paths()};
};

TEST_F(LaunchAtLoginTest, EnableWritesTheProgramItselfAndDisableRemovesIt) {
  // The second round enables what is already enabled, which must succeed and leave the same single
  // value.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(login.apply_launch_at_login(true));
    EXPECT_EQ(run_value(), platform::RegistryValue(std::string(kLauncher)));
    EXPECT_EQ(login_executable(), std::nullopt);
  }
  // A neighbour under the same key, to show that disabling removes only the program's own values
  // and not the key.
  ASSERT_TRUE(memory->write(platform::kProgramKey, "Other", std::string("kept")));

  ASSERT_TRUE(login.apply_launch_at_login(false));
  EXPECT_EQ(run_value(), std::nullopt);
  EXPECT_EQ(value(platform::kProgramKey, "Other"), platform::RegistryValue(std::string("kept")));

  // Nothing there: done as well.
  ASSERT_TRUE(login.apply_launch_at_login(false));
}

// An older version's elevating launcher and the value it read: whichever
// way the setting changes, the value is gone and the launcher replaced.
TEST_F(LaunchAtLoginTest, EveryChangeRemovesTheOldLaunchersValue) {
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    // Planted anew in each round, since the change made in the round before has removed it.
    ASSERT_TRUE(memory->write(platform::kProgramKey, kLoginExecutableValue, std::string("C:\\evil.exe")));
    ASSERT_TRUE(memory->write(platform::kRunKey, kLoginRunValue, std::string(kOldLauncher)));
    ASSERT_TRUE(login.apply_launch_at_login(enabled));
    EXPECT_EQ(login_executable(), std::nullopt);
    EXPECT_EQ(run_value(), enabled ? std::optional(platform::RegistryValue(std::string(kLauncher))) : std::nullopt);
  }
}

TEST_F(LaunchAtLoginTest, RefusedRunWriteNamesTheValueAfterTheOldValueIsGone) {
  ASSERT_TRUE(memory->write(platform::kProgramKey, kLoginExecutableValue, std::string("C:\\old.exe")));
  ASSERT_TRUE(memory->write(platform::kRunKey, kLoginRunValue, std::string(kOldLauncher)));
  // The old values were written to the inner store directly, so this affects only the change under
  // test.
  registry.refuse_writes_under = platform::kRunKey;
  const Status applied = login.apply_launch_at_login(true);
  ASSERT_FALSE(applied);
  // The message names the registry value first and then gives the store's own reason.
  EXPECT_EQ(applied.error().message, "Windows login setting TovraDesktop: Access is denied. (os error 5)");
  // The old launcher is left, but it has nothing to run elevated any more.
  EXPECT_EQ(login_executable(), std::nullopt);
  // Enabling deletes the old value before it writes the launcher. With the steps the other way
  // round, this failure would leave the old launcher together with the value it reads.
  EXPECT_EQ(run_value(), platform::RegistryValue(std::string(kOldLauncher)));
}

TEST_F(LaunchAtLoginTest, RefusedDeletesStopTheChangeWhereTheyHappen) {
  // Disabling removes the Run value first: refused, the rest is untouched.
  ASSERT_TRUE(login.apply_launch_at_login(true));
  // Written back by hand, because the enabling just above has removed it.
  ASSERT_TRUE(memory->write(platform::kProgramKey, kLoginExecutableValue, std::string("C:\\old.exe")));
  registry.refuse_deletes_under = platform::kRunKey;
  Status applied = login.apply_launch_at_login(false);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, "Windows login setting TovraDesktop: Access is denied. (os error 5)");
  EXPECT_EQ(run_value(), platform::RegistryValue(std::string(kLauncher)));
  // Still there, which shows the order when disabling: the Run value goes first, and a refusal
  // there ends the change.
  EXPECT_NE(login_executable(), std::nullopt);

  // Enabling cannot remove the old value: the Run value is not written.
  registry.refuse_deletes_under = platform::kProgramKey;
  // Cleared past the wrapper, so that a launcher found at the end could only come from the call
  // below.
  ASSERT_TRUE(memory->remove(platform::kRunKey, kLoginRunValue));
  applied = login.apply_launch_at_login(true);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, "Windows login setting LoginExecutable: Access is denied. (os error 5)");
  EXPECT_EQ(run_value(), std::nullopt);
}

TEST_F(LaunchAtLoginTest, StoreTextsOfAnotherFormAreKeptWhole) {
  // Deletes succeed and writes fail, so enabling gets past the removal of the old value and fails
  // at the launcher.
  class Broken final : public platform::RegistryStore {
   public:
    Result<std::optional<platform::RegistryValue>> read(std::string_view, std::string_view) override {
      return std::nullopt;
    }
    Status write(std::string_view, std::string_view, const platform::RegistryValue&) override {
      return fail("No space left on device (os error 28)");
    }
    Status remove(std::string_view, std::string_view) override { return ok(); }
  } broken;
  RegistryLaunchAtLogin on_broken(broken, fixed_paths());
  const Status applied = on_broken.apply_launch_at_login(true);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, "Windows login setting TovraDesktop: No space left on device (os error 28)");
}

TEST_F(LaunchAtLoginTest, UnknownProgramPathWritesNothing) {
  // Uses the working registry, so the missing path is the only thing that can go wrong. Its error
  // is passed on without naming a registry value.
  RegistryLaunchAtLogin without_path(registry, {[]() -> Result<fs::path> { return fail("no module name"); }});
  const Status applied = without_path.apply_launch_at_login(true);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, "no module name");
  EXPECT_EQ(run_value(), std::nullopt);
}

// The command over a real state folder.
class SetLaunchAtLoginTest : public LaunchAtLoginTest {
 protected:
  SetLaunchAtLoginTest() {
    // The settings file is to be written below this folder, so it has to exist before the command
    // runs.
    fs::create_directories(state.paths.base_dir);
    handle.emplace(state::AppHandle{runtime, login, sink, pool});
  }

  bool setting_in_memory() {
    // The state is reached through with(), which hands the data to the callback; the flag is
    // returned by value, so nothing refers to the data afterwards.
    return state.data.with([](state::AppStateData& d) { return d.settings.launch_at_login; });
  }
  // Three answers: nullopt when no settings file was ever written, otherwise the stored true or
  // false. The tests use the first to show that a refused change did not touch the disk.
  std::optional<bool> setting_on_disk() {
    if (!fs::exists(state.paths.settings_file)) return std::nullopt;
    auto settings = state::parse_settings_json(test::read_all(state.paths.settings_file));
    EXPECT_TRUE(settings.has_value());
    return settings ? std::optional<bool>(settings->launch_at_login) : std::nullopt;
  }

  test::TempDir dir;
  test::ScopedConfigHome home{dir / "config-home"};
  // Declared before `state`, whose journal is made with it. It is filled in later by the tests,
  // and the journal fails with that text from then on.
  std::optional<std::string> fail_journal_with;
  state::TovraAppState state{state::AppPaths::under(dir / "data"), state::initial_runtime_state(),
                             test::failing_journal(fail_journal_with)};
  test::FakeConnectionRuntime runtime;
  test::RecordingSnapshotSink sink;
  sync::TaskPool pool;
  std::optional<state::AppHandle> handle;
};

TEST_F(SetLaunchAtLoginTest, StoresTheSettingAndTheRegistryValues) {
  ASSERT_TRUE(set_launch_at_login(*handle, state, true));
  EXPECT_TRUE(setting_in_memory());
  EXPECT_EQ(setting_on_disk(), true);
  EXPECT_EQ(run_value(), platform::RegistryValue(std::string(kLauncher)));

  ASSERT_TRUE(set_launch_at_login(*handle, state, false));
  EXPECT_FALSE(setting_in_memory());
  // The file stays and now says false, unlike the nullopt of a file that was never written.
  EXPECT_EQ(setting_on_disk(), false);
  EXPECT_EQ(run_value(), std::nullopt);
  EXPECT_EQ(login_executable(), std::nullopt);
  EXPECT_TRUE(sink.snapshots().empty()) << "the command pushes no snapshot";
}

TEST_F(SetLaunchAtLoginTest, RefusedRegistryLeavesTheSetting) {
  // The registry is changed before the setting, so a refusal here must end the command with
  // neither memory nor file touched.
  registry.refuse_writes_under = platform::kRunKey;
  const Status result = set_launch_at_login(*handle, state, true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Windows login setting TovraDesktop: Access is denied. (os error 5)");
  EXPECT_FALSE(setting_in_memory());
  EXPECT_EQ(setting_on_disk(), std::nullopt);
}

TEST_F(SetLaunchAtLoginTest, FailedPersistPutsSettingAndRegistryBack) {
  // The registry step succeeds and the persisting after it fails, so the command has to take back
  // what it already did.
  fail_journal_with = "disk is full";
  const Status result = set_launch_at_login(*handle, state, true);
  ASSERT_FALSE(result);
  // Three parts: the cause, the outcome of undoing the stored setting, and the outcome of undoing
  // the registry change.
  EXPECT_EQ(result.error().message,
            "launch-at-login persistence failed: disk is full; durable rollback succeeded; rollback succeeded");
  EXPECT_FALSE(setting_in_memory());
  EXPECT_EQ(run_value(), std::nullopt);
  EXPECT_EQ(login_executable(), std::nullopt);
}

TEST_F(SetLaunchAtLoginTest, FailedRollbackSaysSo) {
  fail_journal_with = "disk is full";
  // Writing the Run value is allowed but deleting it is not, so the change goes through and only
  // its undoing fails.
  registry.refuse_deletes_under = platform::kRunKey;
  const Status result = set_launch_at_login(*handle, state, true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "launch-at-login persistence failed: disk is full; durable rollback succeeded; rollback failed: "
            "Windows login setting TovraDesktop: Access is denied. (os error 5)");
  EXPECT_FALSE(setting_in_memory());
  // The launcher is left although the setting is off again. The command cannot mend this, so the
  // message has to tell it.
  EXPECT_EQ(run_value(), platform::RegistryValue(std::string(kLauncher)));
}

TEST_F(SetLaunchAtLoginTest, ShutdownChangesNothing) {
  // Set before the call: a change that comes during shutdown is refused before registry, memory or
  // file is touched.
  state.shutdown_started = true;
  const Status result = set_launch_at_login(*handle, state, true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "application shutdown is already in progress");
  EXPECT_EQ(run_value(), std::nullopt);
  EXPECT_EQ(login_executable(), std::nullopt);
  EXPECT_EQ(setting_on_disk(), std::nullopt);
}

// The Linux form: an autostart entry in the folder the desktop reads.
class XdgLaunchAtLoginTest : public ::testing::Test {
 protected:
  fs::path entry() const { return folder / std::string(platform::kAutostartEntryFileName); }
  // Both lambdas hold copies of the paths, because the returned object asks for them after the
  // parameters are gone.
  XdgLaunchAtLogin login_in(fs::path where, fs::path program = "/opt/tovra desktop/tovra_desktop") {
    return XdgLaunchAtLogin([where] { return Result<fs::path>(where); },
                            {[program] { return Result<fs::path>(program); }});
  }

  test::TempDir dir;
  // Neither this folder nor its parent is made here, so enabling has to create both.
  fs::path folder = dir / "config" / "autostart";
};

TEST_F(XdgLaunchAtLoginTest, EnableWritesTheEntryAndDisableRemovesIt) {
  XdgLaunchAtLogin login = login_in(folder);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(login.apply_launch_at_login(true));
    const std::string text = test::read_all(entry());
    // The path contains a blank and must be quoted; the line breaks on both sides make sure that
    // this is the complete Exec line.
    EXPECT_NE(text.find("\nExec=\"/opt/tovra desktop/tovra_desktop\"\n"), std::string::npos) << text;
  }
  // Counts everything in the folder, so a leftover under another name would make it 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1)
      << "no temporary file is left beside the entry";
  ASSERT_TRUE(login.apply_launch_at_login(false));
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_TRUE(login.apply_launch_at_login(false)) << "a missing entry counts as removed";
}

TEST_F(XdgLaunchAtLoginTest, FailuresNameTheEntryAndLeaveItAsItWas) {
  // A relative program path cannot be started from the entry.
  const Status relative = login_in(folder, "tovra_desktop").apply_launch_at_login(true);
  ASSERT_FALSE(relative);
  // The message gives the entry's full path as well as the program path that was turned down.
  EXPECT_EQ(relative.error().message,
            "login autostart entry " + entry().string() + ": the program path tovra_desktop is not absolute");
  EXPECT_FALSE(fs::exists(entry()));

  // The folder's place is taken by a file.
  fs::create_directories(folder.parent_path());
  // A plain file where the folder should be makes creating the folder fail. The reason comes after
  // the prefix and is not fixed here, so only the prefix is compared.
  test::write_all(folder, "not a folder");
  const Status blocked = login_in(folder).apply_launch_at_login(true);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message.starts_with("login autostart entry " + entry().string() + ": "))
      << blocked.error().message;

  // No folder known at all.
  XdgLaunchAtLogin nowhere([]() -> Result<fs::path> { return fail("the autostart folder is unknown"); },
                                 {[] { return Result<fs::path>(fs::path("/usr/bin/x")); }});
  // The folder is needed for disabling too. Without it there is no entry path to name, so the
  // error arrives without the usual prefix.
  const Status unknown = nowhere.apply_launch_at_login(false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "the autostart folder is unknown");
}

}  // namespace
}  // namespace tovra::shell
