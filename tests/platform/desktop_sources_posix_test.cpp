// The Linux side of the desktop tools: GIO's default handlers (in a desktop
// of the test's own, whose handler records how it was started) and the
// program scan's sources (desktop entries, /proc, PATH) in test folders.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/app_sources.h"
#include "platform/opener.h"
#include "tests/support/desktop_handler_sandbox.h"
#include "tests/support/protect_env.h"
#include "tests/support/temp_dir.h"

namespace tovra::platform {
namespace {

namespace fs = std::filesystem;

class GioOpenerTest : public ::testing::Test {
 protected:
  // One desktop for the whole process: GIO reads its folders once.
  static test::DesktopHandlerSandbox& sandbox() {
    static test::TempDir dir;
    static test::DesktopHandlerSandbox box(dir.path());
    return box;
  }
  void SetUp() override { before_ = sandbox().launches(0, std::chrono::milliseconds(0)).size(); }
  // The launches this test caused.
  std::vector<std::vector<std::string>> launches(std::size_t count) {
    auto all = sandbox().launches(before_ + count);
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(before_, all.size())), all.end()};
  }

  std::size_t before_ = 0;
  test::TempDir dir;
  std::unique_ptr<Opener> opener = make_system_opener();
};

TEST_F(GioOpenerTest, AnAddressReachesItsHandlerAsOneUntouchedArgument) {
  const fs::path marker = dir / "shell-ran";
  const std::string address = "https://example.com/a%20b?x=1&y=$(touch " + marker.string() + ");z=`id`";
  ASSERT_TRUE(opener->open_address(address));
  EXPECT_EQ(launches(1), (std::vector<std::vector<std::string>>{{address}}));
  EXPECT_FALSE(fs::exists(marker));

  ASSERT_TRUE(opener->open_address("tg://resolve?domain=tovra"));
  EXPECT_EQ(launches(2).back(), std::vector<std::string>{"tg://resolve?domain=tovra"});
}

TEST_F(GioOpenerTest, FoldersAndFilesOpenByTheirType) {
  const fs::path folder = dir / "logs folder";
  fs::create_directories(folder);
  const fs::path config = dir / "tovra-sing-box.json";
  test::write_all(config, "{}");
  ASSERT_TRUE(opener->open_path(folder));
  ASSERT_TRUE(opener->open_path(config));
  // Each handler gets its folder or file (as a path or a file address) as
  // its one argument; the two may start in either order.
  std::set<std::string> opened;
  for (const std::vector<std::string>& args : launches(2)) {
    ASSERT_EQ(args.size(), 1u);
    std::string target = args[0];
    if (target.starts_with("file://")) {
      target.erase(0, 7);
      for (std::size_t at = target.find("%20"); at != std::string::npos; at = target.find("%20")) target.replace(at, 3, " ");
    }
    opened.insert(target);
  }
  EXPECT_EQ(opened, (std::set<std::string>{folder.string(), config.string()}));
}

TEST_F(GioOpenerTest, NothingToOpenIsAnErrorAndStartsNothing) {
  const Status missing = opener->open_path(dir / "tovra-sing-box.json");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("tovra-sing-box.json"), std::string::npos) << missing.error().message;
  const Status no_handler = opener->open_address("tovra-unknown-scheme:x");
  ASSERT_FALSE(no_handler);
  EXPECT_TRUE(no_handler.error().message.starts_with("cannot open tovra-unknown-scheme:x: ")) << no_handler.error().message;
  // Names without a scheme and relative paths are never handed over.
  for (const std::string_view name : {"sing-box", "sub/file.json"}) {
    const Status refused = opener->open_address(name);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.ends_with(": not an absolute path or address")) << refused.error().message;
  }
  EXPECT_FALSE(opener->open_path("relative/folder"));
  EXPECT_FALSE(opener->open_address(""));
  EXPECT_TRUE(launches(0).empty());
}

class PosixAppSourcesTest : public ::testing::Test {
 protected:
  fs::path executable(const std::string& relative) {
    const fs::path file = dir / relative;
    test::write_all(file, "#!/bin/sh\n");
    fs::permissions(file, fs::perms::owner_all);
    return file;
  }
  void entry(const std::string& relative, const std::string& body) { test::write_all(dir / relative, body); }

  test::TempDir dir;
  std::unique_ptr<AppSources> sources = make_system_app_sources();
};

TEST_F(PosixAppSourcesTest, DesktopEntriesNameTheirPrograms) {
  const fs::path spaced = executable("bin/My App");
  const fs::path tool = executable("bin/tool");
  const fs::path wrapped = executable("opt/wrapped");
  test::ScopedEnvVar data_home("XDG_DATA_HOME", (dir / "home").string());
  test::ScopedEnvVar data_dirs("XDG_DATA_DIRS", (dir / "sys").string() + ":relative");
  test::ScopedEnvVar path("PATH", (dir / "bin").string());
  test::ScopedEnvVar lang("LANG", "ru_RU.UTF-8");
  test::ScopedEnvVar lc_all("LC_ALL", nullptr);
  test::ScopedEnvVar lc_messages("LC_MESSAGES", nullptr);

  entry("home/applications/app.desktop",
        "[Desktop Entry]\nType=Application\nName=Thing\nName[ru]=Штука\nExec=\"" + spaced.string() +
            "\" --flag %U\n[Desktop Action other]\nExec=/bin/false\n");
  entry("home/applications/vendor/tool.desktop", "[Desktop Entry]\nType=Application\nName=Tool\nExec=tool %f\n");
  entry("home/applications/env.desktop",
        "# comment\n[Desktop Entry]\nName=Wrapped\nType=Application\nExec=env FOO=1 -u BAR " + wrapped.string() + "\n");
  entry("home/applications/hidden.desktop", "[Desktop Entry]\nType=Application\nName=H\nHidden=true\nExec=tool\n");
  entry("home/applications/nodisplay.desktop", "[Desktop Entry]\nType=Application\nName=N\nNoDisplay=true\nExec=tool\n");
  entry("home/applications/link.desktop", "[Desktop Entry]\nType=Link\nName=L\nURL=https://example.com\n");
  entry("home/applications/missing.desktop", "[Desktop Entry]\nType=Application\nName=M\nExec=not-installed\n");
  // The same id in a later folder is hidden by the earlier one.
  entry("sys/applications/app.desktop", "[Desktop Entry]\nType=Application\nName=Old\nExec=/usr/bin/old\n");
  entry("sys/applications/vendor-tool.desktop", "[Desktop Entry]\nType=Application\nName=Other\nExec=/usr/bin/x\n");
  entry("sys/applications/sys.desktop", "[Desktop Entry]\nType=Application\nName=System\nExec=tool\n");

  std::vector<std::pair<std::string, std::string>> got;
  for (const NamedProgram& p : sources->shortcuts([] { return false; })) got.emplace_back(*p.name, *p.path);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"System", tool.string()}, {"Tool", tool.string()}, {"Wrapped", wrapped.string()},
                     {"Штука", spaced.string()}}));

  // A source told to stop gives what it has so far.
  EXPECT_TRUE(sources->shortcuts([] { return true; }).empty());
}

// An entry no real one resembles costs next to nothing: a huge (sparse) file
// is ruled out by its size, an overlong line is passed over.
TEST_F(PosixAppSourcesTest, OversizedEntriesAndLinesAreLeftOut) {
  const fs::path tool = executable("bin/tool");
  test::ScopedEnvVar data_home("XDG_DATA_HOME", (dir / "home").string());
  test::ScopedEnvVar data_dirs("XDG_DATA_DIRS", (dir / "none").string());
  test::ScopedEnvVar path("PATH", (dir / "bin").string());
  test::ScopedEnvVar lang("LANG", "ru_RU.UTF-8");
  test::ScopedEnvVar lc_all("LC_ALL", nullptr);
  test::ScopedEnvVar lc_messages("LC_MESSAGES", nullptr);

  const std::string big = "[Desktop Entry]\nType=Application\nName=Big\nExec=tool\n";
  entry("home/applications/huge.desktop", big);
  fs::resize_file(dir / "home/applications/huge.desktop", std::uintmax_t{1} << 30);
  entry("home/applications/padded.desktop", big + "# " + std::string(300 * 1024, 'x') + "\n");
  entry("home/applications/long.desktop",
        "[Desktop Entry]\nType=Application\nName=Short\nName[ru]=" + std::string(10000, 'y') + "\nExec=tool\n");
  // An entry reached through a link (a package's export) is read as ever.
  entry("elsewhere/real.desktop", "[Desktop Entry]\nType=Application\nName=Linked\nExec=tool\n");
  fs::create_symlink(dir / "elsewhere/real.desktop", dir / "home/applications/linked.desktop");

  std::vector<std::pair<std::string, std::string>> got;
  for (const NamedProgram& p : sources->shortcuts([] { return false; })) got.emplace_back(*p.name, *p.path);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"Linked", tool.string()}, {"Short", tool.string()}}));
}

TEST_F(PosixAppSourcesTest, ProcessesPathFoldersAndTheProgramTest) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const auto processes = sources->running_processes([] { return false; });
  const auto it = std::find_if(processes.begin(), processes.end(), [&](const NamedProgram& p) { return p.path == self.string(); });
  ASSERT_NE(it, processes.end());
  EXPECT_EQ(it->name, self.filename().string());

  {
    // A merged /usr: bin is a link to usr/bin, which is listed once, under
    // its resolved name; the sbin folders of system tools are left out.
    fs::create_directories(dir / "usr/bin");
    fs::create_directories(dir / "usr/sbin");
    fs::create_directory_symlink("usr/bin", dir / "bin");
    fs::create_directory_symlink("usr/sbin", dir / "sbin");
    const std::string d = fs::canonical(dir.path()).string();
    test::ScopedEnvVar path("PATH", d + "/sbin:" + d + "/bin::relative/bin:" + d + "/usr/bin:" + d + "/usr/sbin:" + d +
                                        "/absent:");
    EXPECT_EQ(sources->path_folders(), (std::vector<fs::path>{d + "/usr/bin", d + "/absent"}));
  }

  const fs::path program = executable("bin/prog");
  test::write_all(dir / "bin/data", "x");
  EXPECT_TRUE(sources->is_program(program.string()));
  EXPECT_FALSE(sources->is_program((dir / "bin/data").string()));
  EXPECT_FALSE(sources->is_program((dir / "bin").string()));
  EXPECT_FALSE(sources->is_program("bin/prog"));
  EXPECT_TRUE(sources->is_program_file(fs::directory_entry(program)));
  EXPECT_FALSE(sources->is_program_file(fs::directory_entry(dir / "bin/data")));
  EXPECT_TRUE(sources->program_folders().empty());
  EXPECT_TRUE(sources->built_in_programs().empty());
}

}  // namespace
}  // namespace tovra::platform
