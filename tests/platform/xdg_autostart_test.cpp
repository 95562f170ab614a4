// The autostart entry as the desktop reads it: GIO's own desktop-entry
// launcher starts the program from the entry we write, for paths that need
// every kind of quoting the format has.

#include "platform/xdg_autostart.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tests/support/temp_dir.h"
#include "tests/support/protect_env.h"

namespace tovra::platform {
namespace {

namespace fs = std::filesystem;

// Polls up to 200 times, 50 ms apart, so it gives up after about 10 s. The launch returns without
// waiting for the started program, so the marker can appear later.
bool wait_for_file(const fs::path& p) {
  for (int i = 0; i < 200; ++i) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(XdgAutostartEntry, TheDesktopsLauncherStartsTheProgramAtAnAwkwardPath) {
  test::TempDir dir;
  for (const char* folder :
       {"plain", "with blanks", "quote \" and back\\slash", "dollar $HOME and `tick`", "юникод"}) {
    SCOPED_TRACE(folder);
    const fs::path program = dir / folder / "tovra desktop";
    // The marker is named by a hash of the folder, so the folder's quotes and dollar signs stay
    // out of the script's single-quoted path, and each round waits for a file of its own.
    const fs::path marker = dir / ("started-" + std::to_string(std::hash<std::string>{}(std::string(folder))));
    fs::create_directories(program.parent_path());
    test::write_all(program, "#!/bin/sh\necho \"$0\" > '" + marker.string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);

    const Result<std::string> text = autostart_entry_text(program);
    ASSERT_TRUE(text) << text.error().message;
    const fs::path entry = dir / std::string(kAutostartEntryFileName);
    test::write_all(entry, *text);

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr) << "GIO refused the entry:\n" << *text;
    GError* error = nullptr;
    const gboolean launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
    // The message is copied before the error is freed, and the info is released before the
    // assertion, which would leave the test early on failure.
    const std::string why = error ? error->message : "";
    if (error) g_error_free(error);
    g_object_unref(info);
    ASSERT_TRUE(launched) << why << "\n" << *text;
    ASSERT_TRUE(wait_for_file(marker)) << *text;
    // $0 is the path the launcher ran: exactly ours.
    std::string ran = test::read_all(marker);
    // echo ends its line with a newline, which is not part of the path; back() must not be called
    // on an empty string.
    if (!ran.empty() && ran.back() == '\n') ran.pop_back();
    EXPECT_EQ(ran, program.string());
  }
}

TEST(XdgAutostartEntry, PathsTheFormatCannotCarryAreRefused) {
  // In order: a relative path, two control characters, bytes that are not UTF-8, and a percent
  // sign, which opens a field code in an Exec line.
  for (const std::string& path : {std::string("relative/tovra"), std::string("/opt/new\nline"),
                                 std::string("/opt/tab\there"), std::string("/opt/\xff\xfe"),
                                 std::string("/opt/100% sure")}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(autostart_entry_text(path));
  }
}

TEST(XdgAutostartEntry, FolderFollowsTheBaseDirectoryRules) {
  struct Case {
    const char* config_home;
    const char* home;
    // No value means xdg_autostart_dir must fail.
    std::optional<std::string> folder;
  };
  // An unset, empty or relative XDG_CONFIG_HOME falls back to HOME: "relative" with /home/u gives
  // /home/u/.config/autostart. If HOME is unset or relative too, no folder is left to name.
  const std::vector<Case> cases{
      {"/x/config", "/home/u", "/x/config/autostart"},
      {nullptr, "/home/u", "/home/u/.config/autostart"},
      {"", "/home/u", "/home/u/.config/autostart"},
      {"relative", "/home/u", "/home/u/.config/autostart"},
      {nullptr, nullptr, std::nullopt},
      {nullptr, "relative", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.config_home ? c.config_home : "(unset)") + " " + (c.home ? c.home : "(unset)"));
    // Both variables are set in each round, so the environment of whoever runs the test does not
    // decide the result.
    test::ScopedEnvVar config("XDG_CONFIG_HOME", c.config_home);
    test::ScopedEnvVar home("HOME", c.home);
    const Result<fs::path> folder = xdg_autostart_dir();
    // Stops on a mismatch, so the comparison below reads the folder only when there is one.
    ASSERT_EQ(folder.has_value(), c.folder.has_value());
    if (c.folder) {
      EXPECT_EQ(folder->string(), *c.folder);
    }
  }
}

}  // namespace
}  // namespace tovra::platform
