// The files written for the user (backup, diagnostics, routing profile):
// never through a link, never readable by other users.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/log/app_log.h"
#include "desktop/shell/backup.h"
#include "desktop/shell/diagnostics.h"
#include "desktop/state/store/routing_profiles.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/protect_env.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"

namespace tovra::state {
namespace {

namespace fs = std::filesystem;

// One way of writing a file for the user, described so that every test can loop over all of them
// with the same steps.
struct Export {
  const char* name;
  // A pointer to member, because the table is built before any state exists; each test resolves it
  // against its own fixture with state->paths.*e.folder.
  fs::path AppPaths::*folder;
  std::string_view file;
  std::function<Result<std::string>(AppHandle&, TovraAppState&)> run;
};

// The routing profile export takes the state alone, so a lambda drops the handle to fit the shared
// signature.
const Export kExports[] = {
    {"backup", &AppPaths::logs_dir, shell::kBackupFileName, shell::export_backup},
    {"diagnostics", &AppPaths::logs_dir, shell::kDiagnosticsFileName, shell::export_diagnostics},
    {"routing profile", &AppPaths::base_dir, "routing-profile.json",
     [](AppHandle&, TovraAppState& s) { return export_routing_profile(s); }},
};

class ExportFiles : public testing::Test {
 protected:
  // The logs folder is made here because the tests put files and links into it before any export
  // has run.
  ExportFiles() {
    AppStateData data = initial_runtime_state();
    data.servers = {test::outbound_server("srv-1", "a")};
    data.selected_server_id = "srv-1";
    state = std::make_unique<TovraAppState>(AppPaths::under(dir / "data"), std::move(data));
    fs::create_directories(state->paths.logs_dir);
  }

  // Whether the system could make a symbolic link here (not every Windows
  // account may).
  static bool make_link(const fs::path& target, const fs::path& link, bool folder) {
    // The error_code overloads turn a refusal by the system into false, where the throwing ones
    // would fail the test instead of letting it skip.
    std::error_code ec;
    if (folder) fs::create_directory_symlink(target, link, ec); else fs::create_symlink(target, link, ec);
    return !ec;
  }

  // Declared first, since the members below build their paths from it; members are destroyed in
  // reverse order, so it also outlives them.
  test::TempDir dir;
  test::ScopedConfigHome config{dir / "config"};
  test::FakeApp app;
  std::unique_ptr<TovraAppState> state;
};

TEST_F(ExportFiles, ALinkAtTheFilesNameIsReplacedNotFollowed) {
  for (const Export& e : kExports) {
    SCOPED_TRACE(e.name);
    const fs::path victim = dir / (std::string(e.name) + "-victim");
    test::write_all(victim, "precious");
    const fs::path file = state->paths.*e.folder / e.file;
    // A link cannot be created at a name that is taken; removing a file that is not there is no
    // error.
    fs::remove(file);
    if (!make_link(victim, file, false)) GTEST_SKIP() << "no symbolic links here";

    auto path = e.run(app.handle, *state);
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(test::read_all(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(file));
    // The victim's check alone would also pass if nothing had been written, so this one shows that
    // the file has other content.
    EXPECT_NE(test::read_all(file), "precious");
  }
}

TEST_F(ExportFiles, AFolderThatIsALinkIsRefused) {
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  // The fixture made a real folder here, which has to go before a link can take its name.
  fs::remove_all(state->paths.logs_dir);
  if (!make_link(elsewhere, state->paths.logs_dir, true)) GTEST_SKIP() << "no symbolic links here";

  for (const Export& e : kExports) {
    // The routing profile goes to the base folder, which is still a real one, so only the two
    // exports into the logs folder must fail.
    if (e.folder != &AppPaths::logs_dir) continue;
    SCOPED_TRACE(e.name);
    auto path = e.run(app.handle, *state);
    ASSERT_FALSE(path);
    EXPECT_NE(path.error().message.find("is a symbolic link or reparse point"), std::string::npos)
        << path.error().message;
  }
  // Nor does the log go there.
  log::append_app_log(state->paths.logs_dir, "a line");
  // One check for both: neither the refused exports nor the log line left anything behind the
  // link.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(ExportFiles, AnExportIsReadableByItsOwnerAlone) {
  // POSIX modes; on Windows the file takes the data folder's owner-only ACL.
  if (fs::path::preferred_separator != '/') GTEST_SKIP() << "permissions are ACLs here";
  for (const Export& e : kExports) {
    SCOPED_TRACE(e.name);
    const fs::path file = state->paths.*e.folder / e.file;
    test::write_all(file, "older export");
    // The older file starts as 0644, so an export that kept the mode of the file it replaces would
    // fail below, where 0600 is expected.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    ASSERT_TRUE(e.run(app.handle, *state));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
}

}  // namespace
}  // namespace tovra::state
