// The program scan over sources a test lays out: real folders for the walks,
// listed entries for the registry-like sources, and the Windows rules of what
// counts as a program (".exe", existing), so the scan's own rules are judged
// the same on every OS.

#include "desktop/shell/app_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/json/reader.h"
#include "common/text/path_text.h"
#include "common/text/text.h"
#include "tests/support/temp_dir.h"

namespace tovra::shell {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Answers the sources from plain lists that a test fills in, so nothing registered on the real
// machine reaches the scan. The list methods return copies, which lets one test change a list and
// scan again with the same object.
class FakeAppSources : public platform::AppSources {
 public:
  std::vector<fs::path> roots;
  std::vector<platform::InstalledProgramEntry> installed;
  std::vector<platform::NamedProgram> links;
  std::vector<platform::NamedProgram> app_paths;
  std::vector<platform::NamedProgram> processes;
  std::vector<fs::path> path;
  std::vector<platform::NamedProgram> built_ins;
  // Counts the calls that found the stop already raised. Just installed_programs and shortcuts add
  // to it, so a scan that is out of time and still asks both gives 2.
  int stops_seen = 0;
  // Paths that count as existing besides the files on disk (the case-blind
  // file system of Windows).
  std::vector<std::string> also_existing;

  std::vector<fs::path> program_folders() override { return roots; }
  std::vector<platform::InstalledProgramEntry> installed_programs(const platform::ScanStop& stop) override {
    // The list is returned even when the stop is raised, so a late scan has to drop the entries
    // itself; the out-of-time test relies on that.
    if (stop()) ++stops_seen;
    return installed;
  }
  std::vector<platform::NamedProgram> shortcuts(const platform::ScanStop& stop) override {
    if (stop()) ++stops_seen;
    return links;
  }
  std::vector<platform::NamedProgram> registered_app_paths(const platform::ScanStop&) override { return app_paths; }
  std::vector<platform::NamedProgram> running_processes(const platform::ScanStop&) override { return processes; }
  std::vector<fs::path> path_folders() override { return path; }
  std::vector<platform::NamedProgram> built_in_programs() override { return built_ins; }

  bool is_program(std::string_view p) override {
    std::error_code ec;
    // The ending is compared in lower case, so "LOUD.EXE" passes. A relative or absolute path is
    // not told apart here; existence decides next.
    if (p.size() <= 3 || !text::ascii_lower(p).ends_with(".exe")) return false;
    // The error_code form makes a path that cannot be examined count as absent instead of
    // throwing. The also_existing texts must match p exactly, case included.
    return fs::exists(text::utf8_path(p), ec) ||
           std::find(also_existing.begin(), also_existing.end(), p) != also_existing.end();
  }
  bool is_program_file(const fs::directory_entry& entry) override {
    // Judges by the name's ending alone and does not touch the disk, so the walk drops readme.txt
    // here.
    return text::iequals_ascii(entry.path().extension().string(), ".exe");
  }
  bool menu_entries_first() const override { return menus_first; }
  bool menus_first = false;
};

class AppScanTest : public ::testing::Test {
 protected:
  // Makes an empty file and returns its path as text.
  std::string program(const std::string& relative) {
    // Nothing else in the fixture makes the folders, so tests rely on write_all to create the ones
    // that relative names.
    test::write_all(dir.path() / text::utf8_path(relative), "");
    return at(relative);
  }
  // The path as the system writes it (backslashes on Windows).
  // Names are UTF-8 (a narrow path on Windows would be read in the ANSI code page).
  std::string at(const std::string& relative) const {
    // Just composes text and creates nothing, so tests also use it for paths that must not exist,
    // such as "Apps/missing.exe". The result is dereferenced unchecked, which needs a name that
    // converts to UTF-8.
    return *text::path_text((dir.path() / text::utf8_path(relative)).make_preferred());
  }
  std::vector<ScannedApp> scan(const std::vector<state::AppRule>& rules = {}) {
    // Thirty seconds keeps the deadline out of the way of ordinary tests. The test of an expired
    // scan calls scan_installed_apps itself with a time in the past.
    return scan_installed_apps(rules, sources, Clock::now() + std::chrono::seconds(30));
  }
  static const ScannedApp* find(const std::vector<ScannedApp>& apps, std::string_view name) {
    // Matches the shown name exactly and returns a pointer into apps, or null. The vector must
    // outlive the pointer, so keep the scan's result in a variable before searching it.
    const auto it = std::find_if(apps.begin(), apps.end(), [&](const ScannedApp& a) { return a.name == name; });
    return it == apps.end() ? nullptr : &*it;
  }

  test::TempDir dir;
  FakeAppSources sources;
};

TEST_F(AppScanTest, RulesMarkTheirProgramsWithoutRegardToCase) {
  const std::string browser = program("Programs/Browser/Web_Browser.exe");
  const std::string editor = program("Programs/Editor/Editor.exe");
  program("Programs/Ünïcode/Tool.exe");
  sources.roots = {text::utf8_path(at("Programs"))};

  // The scan without rules is the baseline: a program is unselected and has no mode until a rule
  // names its path.
  const auto unmarked = scan();
  ASSERT_EQ(unmarked.size(), 3u);
  for (const ScannedApp& app : unmarked) {
    EXPECT_FALSE(app.selected) << app.name;
    EXPECT_EQ(app.mode, std::nullopt) << app.name;
  }

  // On a case-sensitive disk no file has this spelling. The rule still marks Tool.exe, because
  // rules are matched by lower-cased text and not by looking the path up.
  const std::string upper_unicode = at("PROGRAMS/ÜNÏCODE/TOOL.EXE");
  // Rules "e" and "e2" become the same path once lower-cased, with "direct" first and "proxy"
  // second, so Editor must end up as "proxy". Swapping the two would change the expected mode
  // below.
  const auto marked = scan({
      {"b", text::ascii_lower(browser), "direct", std::nullopt},
      {"e", editor, "direct", std::nullopt},
      {"e2", text::unicode_lower(editor), "proxy", std::nullopt},  // the later rule of one path wins
      {"t", upper_unicode, "proxy", std::nullopt},                  // beyond ASCII too
  });
  const ScannedApp* b = find(marked, "Web Browser");  // underscores shown as blanks
  const ScannedApp* e = find(marked, "Editor");
  const ScannedApp* t = find(marked, "Tool");
  ASSERT_TRUE(b && e && t);
  EXPECT_EQ(b->path, browser);
  EXPECT_TRUE(b->selected);
  EXPECT_EQ(b->mode, "direct");
  EXPECT_EQ(e->mode, "proxy");
  EXPECT_EQ(t->mode, "proxy");
}

// Each program is reachable through more than one source. chat_app.exe is met in the root walk
// first, so the install folder, the shortcut and the process add nothing and the name stays "chat
// app". player.exe gets its name from the installed entry, with the blanks trimmed.
TEST_F(AppScanTest, FirstSourceNamesAProgramAndPathsCountOnceWithoutRegardToCase) {
  const std::string walked = program("Programs/Chat/chat_app.exe");
  const std::string installed = program("Installed/Player/player.exe");
  const std::string in_path = program("bin/Shell_Tool.exe");
  sources.roots = {text::utf8_path(at("Programs"))};
  sources.installed = {
      // The DisplayIcon names the program in quotes with an icon index.
      {"  Media Player  ", "\"" + installed + "\",0", std::nullopt},
      // Its DisplayIcon is an icon file; its InstallLocation is walked.
      {"Chat", at("Programs/Chat/chat.ico"), "  " + at("Programs/Chat") + " "},
      {"   ", "\"" + in_path + "\"", std::nullopt},  // no name: skipped
  };
  sources.links = {{"Chat shortcut", walked}, {"Player shortcut", text::unicode_lower(installed)}};
  // Without this the lower-cased shortcut path would be dropped as absent on a case-sensitive
  // disk, and the test would no longer show that it is dropped as a repeat of player.exe.
  sources.also_existing = {text::unicode_lower(installed)};
  sources.processes = {{"chat_app", walked}};
  // The nameless installed entry gave Shell_Tool.exe no place in the list, so this folder is what
  // brings it in, named after its file.
  sources.path = {text::utf8_path(at("bin"))};

  const auto apps = scan();
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_EQ(apps[0].name, "chat app");
  EXPECT_EQ(apps[0].path, walked);
  EXPECT_EQ(apps[1].name, "Media Player");
  EXPECT_EQ(apps[1].path, installed);
  EXPECT_EQ(apps[2].name, "Shell Tool");
}

// Below a root folder, a program five folders down is kept (a/b/c/d/e) and one six down is not.
// Below an install location the limit is one folder: sub is read, sub/deeper is not.
TEST_F(AppScanTest, WalksStopAtTheirDepthAndSkipInstallerFolders) {
  program("Programs/a/b/c/d/e/Deep5.exe");
  program("Programs/a/b/c/d/e/f/Deep6.exe");
  program("Programs/Windows Kits/Kit.exe");
  program("Programs/Uninstall Information/Remove.exe");
  program("Programs/MyInstaller/Setup.exe");
  program("Installed/App/Top.exe");
  program("Installed/App/sub/Sub.exe");
  program("Installed/App/sub/deeper/TooDeep.exe");
  program("Programs/readme.txt");
  sources.roots = {text::utf8_path(at("Programs"))};
  // With no DisplayIcon the location is walked, and the programs found take their names from their
  // files: "Top" and "Sub", not the entry's "App".
  sources.installed = {{"App", std::nullopt, at("Installed/App")}};

  std::vector<std::string> names;
  for (const ScannedApp& app : scan()) names.push_back(app.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Deep5", "Sub", "Top"}));
}

TEST_F(AppScanTest, RegisteredPathsProcessesAndBuiltInsFollowTheirRules) {
  const std::string spaced = program("Apps/Note Pad/notepad_plus.exe");
  const std::string upper = program("Apps/LOUD.EXE");
  const std::string other = program("Apps/other.exe");
  sources.app_paths = {
      {"notepad_plus.exe", "\"" + spaced + "\""},  // quotes removed, ".exe" and underscores not in the name
      {"LOUD.EXE", upper},                        // the ending is matched in its exact case
      {"broken.exe", "\"" + at("Apps/missing.exe") + "\""},
      {std::nullopt, " " + other},  // blanks are not trimmed: no such file
  };
  // The registered path to other.exe failed on its leading blank, so this process is what brings
  // the program in. It has no name either, and the scan falls back to "App".
  sources.processes = {{std::nullopt, other}};
  // Built-in programs must exist as well: "Absent" points at a file that is not created and stays
  // out of the result.
  sources.built_ins = {{"Built In", program("Fixed/builtin.exe")}, {"Absent", at("Fixed/absent.exe")}};

  std::vector<std::pair<std::string, std::string>> got;
  for (const ScannedApp& app : scan()) got.emplace_back(app.name, app.path);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"App", other}, {"Built In", at("Fixed/builtin.exe")},
                     {"LOUD.EXE", upper}, {"notepad plus", spaced}}));
}

TEST_F(AppScanTest, ReplyHoldsTheFirst600ByLowerCasedName) {
  // The numbers run from 1000 to 1649, four digits each, so text order equals number order. Even
  // ones start with "App" and odd ones with "app": sorting by raw bytes would put the 325
  // capitalised names first and end the 600 at app1549 instead of app1599.
  for (int i = 0; i < 650; ++i) {
    const std::string name = (i % 2 == 0 ? "App" : "app") + std::to_string(1000 + i) + ".exe";
    program("Many/" + name);
  }
  sources.path = {};
  sources.roots = {text::utf8_path(at("Many"))};
  const auto apps = scan();
  ASSERT_EQ(apps.size(), 600u);
  for (std::size_t i = 1; i < apps.size(); ++i) {
    EXPECT_LT(text::unicode_lower(apps[i - 1].name), text::unicode_lower(apps[i].name));
  }
  EXPECT_EQ(text::unicode_lower(apps.back().name), "app1599");
}

// Where the source asks for it (Linux), the programs of menu entries come
// first, each group by name; elsewhere one list by name.
TEST_F(AppScanTest, MenuEntriesComeFirstWhereTheSourceAsksForIt) {
  program("bin/awk.exe");
  program("bin/zsh.exe");
  sources.path = {text::utf8_path(at("bin"))};
  sources.links = {{"Zed Editor", program("apps/zed.exe")}, {"Browser", program("apps/browser.exe")}};
  // Scans afresh on each call, so the second call sees the new value of menus_first.
  auto names = [&] {
    std::vector<std::string> out;
    for (const ScannedApp& app : scan()) out.push_back(app.name);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"awk", "Browser", "Zed Editor", "zsh"}));
  sources.menus_first = true;
  EXPECT_EQ(names(), (std::vector<std::string>{"Browser", "Zed Editor", "awk", "zsh"}));
}

// Which 80 of the 120 files are taken depends on the order the folder lists them in, so just the
// count is checked. The missing second folder must add nothing and cause no failure.
TEST_F(AppScanTest, PathFoldersGiveTheirFirst80Entries) {
  for (int i = 0; i < 120; ++i) program("bin/tool" + std::to_string(i) + ".exe");
  sources.path = {text::utf8_path(at("bin")), text::utf8_path(at("missing"))};
  EXPECT_EQ(scan().size(), 80u);
}

TEST_F(AppScanTest, AScanOutOfTimeStopsItsSourcesAndStillAnswers) {
  program("Programs/Walked.exe");
  sources.roots = {text::utf8_path(at("Programs"))};
  sources.installed = {{"Installed", "\"" + program("Installed/inst.exe") + "\"", std::nullopt}};
  sources.built_ins = {{"Built In", program("Fixed/builtin.exe")}};
  // The deadline passed a second ago. The root walk and the entry from installed_programs give
  // nothing, while the built-in program is still listed.
  const auto apps = scan_installed_apps({}, sources, Clock::now() - std::chrono::seconds(1));
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].name, "Built In");
  EXPECT_EQ(sources.stops_seen, 2);  // the sources were told to stop
}

// After the cut at the comma, outer blanks, quotes and then the blanks inside the quotes are
// removed. The .ico value comes back unchanged: whether the result is a program is decided
// elsewhere in the scan.
TEST(AppScanParts, DisplayIconProgramSplitsAtTheCommaFirst) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\"C:\\Program Files\\App\\app.exe\",0", "C:\\Program Files\\App\\app.exe"},
      {"  C:\\App\\app.exe , -101 ", "C:\\App\\app.exe"},
      {"\" C:\\App\\app.exe \"", "C:\\App\\app.exe"},
      {"C:\\App\\app.ico", "C:\\App\\app.ico"},
      {"", ""},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(display_icon_program(value), expected) << value;
}

TEST(AppScanParts, ReplyKeepsItsKeyOrder) {
  // Compares the raw text, since key order would be lost to a check by key. An absent mode is
  // written as null and not left out, and quotes and backslashes are escaped.
  const std::string json =
      scanned_apps_json({{"A \"b\"", "C:\\a.exe", true, "proxy"}, {"Z", "C:\\z.exe", false, std::nullopt}});
  EXPECT_EQ(json,
            R"([{"name":"A \"b\"","path":"C:\\a.exe","selected":true,"mode":"proxy"},)"
            R"({"name":"Z","path":"C:\\z.exe","selected":false,"mode":null}])");
}

}  // namespace
}  // namespace tovra::shell
