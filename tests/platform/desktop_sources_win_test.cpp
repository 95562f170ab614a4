// The program scan's native sources under Wine: the user's Uninstall and App
// Paths keys, a Start menu shortcut, the process table and PATH. (The shell
// opener is tested with the window's links, which go through it.)

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/text/path_text.h"
#include "common/text/text.h"
#include "platform/app_sources.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "tests/platform/test_os.h"
#include "tests/support/protect_env.h"
#include "tests/support/temp_dir.h"

namespace tovra::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TovraTestApp";
constexpr std::string_view kAppPaths = "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tovra_test_tool.exe";

std::string text_of(const fs::path& p) { return text::path_text(p).value(); }

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A shell link file holding only its target's local path (the header and
// the location block of the link format), as the shell reads it.
std::string shortcut_bytes(const std::string& target) {
  std::string link;
  put32(link, 0x4C);
  const unsigned char clsid[16] = {0x01, 0x14, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  link.append(reinterpret_cast<const char*>(clsid), 16);
  put32(link, 0x2);   // has the location block
  put32(link, 0x20);  // a plain file
  link.append(24, '\0');  // three times
  put32(link, 0);         // size
  put32(link, 0);         // icon
  put32(link, 1);         // shown normally
  link.append(2 + 2 + 4 + 4, '\0');

  const std::uint32_t volume_size = 0x11;
  const std::uint32_t path_at = 0x1C + volume_size;
  const std::uint32_t suffix_at = path_at + static_cast<std::uint32_t>(target.size()) + 1;
  put32(link, suffix_at + 1);  // the whole block
  put32(link, 0x1C);
  put32(link, 1);  // a local volume and path
  put32(link, 0x1C);
  put32(link, path_at);
  put32(link, 0);
  put32(link, suffix_at);
  put32(link, volume_size);
  put32(link, 3);  // a fixed drive
  put32(link, 0);
  put32(link, 0x10);
  link += '\0';  // no label
  link += target;
  link += '\0';
  link += '\0';  // no suffix
  put32(link, 0);  // no extra blocks
  return link;
}

class WindowsDesktopTest : public ::testing::Test {
 protected:
  ~WindowsDesktopTest() override {
    for (const std::string_view key : {kUninstall, kAppPaths}) test::remove_test_registry_key(key);
  }
  test::TempDir dir;
  std::unique_ptr<RegistryStore> registry = make_system_registry();
};

TEST_F(WindowsDesktopTest, SourcesReadTheUsersProgramLists) {
  const fs::path app = dir / "App" / "tovra_test_app.exe";
  test::write_all(app, "MZ");
  const std::string app_text = text_of(app);
  ASSERT_TRUE(registry->write(kUninstall, "DisplayName", std::string("Tovra Test App")));
  ASSERT_TRUE(registry->write(kUninstall, "DisplayIcon", "\"" + app_text + "\",0"));
  ASSERT_TRUE(registry->write(kUninstall, "InstallLocation", text_of(dir / "App")));
  ASSERT_TRUE(registry->write(kAppPaths, "", app_text));

  // A shortcut in the user's Start menu.
  const std::optional<std::string> appdata = get_env("APPDATA");
  ASSERT_TRUE(appdata);
  const fs::path menu = text::utf8_path(*appdata) / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Tovra Test";
  test::write_all(menu / "Test Tool.lnk", shortcut_bytes(app_text));

  const std::unique_ptr<AppSources> sources = make_system_app_sources();
  const auto never = [] { return false; };

  bool listed = false;
  for (const InstalledProgramEntry& e : sources->installed_programs(never)) {
    if (e.display_name != "Tovra Test App") continue;
    listed = true;
    EXPECT_EQ(e.display_icon, "\"" + app_text + "\",0");
    EXPECT_EQ(e.install_location, text_of(dir / "App"));
  }
  EXPECT_TRUE(listed);

  bool registered = false;
  for (const NamedProgram& p : sources->registered_app_paths(never)) {
    if (p.name == "tovra_test_tool.exe") registered = p.path == app_text;
  }
  EXPECT_TRUE(registered);

  bool linked = false;
  for (const NamedProgram& p : sources->shortcuts(never)) {
    if (p.name == "Test Tool") linked = p.path && text::ascii_lower(*p.path) == text::ascii_lower(app_text);
  }
  EXPECT_TRUE(linked);
  fs::remove_all(menu);

  // This test program itself runs.
  const std::string self = text_of(current_executable_path().value());
  bool running = false;
  for (const NamedProgram& p : sources->running_processes(never)) {
    if (p.path && text::ascii_lower(*p.path) == text::ascii_lower(self)) {
      running = true;
      EXPECT_EQ(p.name, text_of(fs::path(self).stem()));
    }
  }
  EXPECT_TRUE(running);

  test::ScopedEnvVar path("PATH", "C:\\a;\"C:\\b;c\";;C:\\d");
  EXPECT_EQ(sources->path_folders(), (std::vector<fs::path>{"C:\\a", "C:\\b;c", "C:\\d"}));

  EXPECT_TRUE(sources->is_program(app_text));
  EXPECT_TRUE(sources->is_program(text::ascii_lower(app_text)));  // the file system ignores case
  EXPECT_FALSE(sources->is_program(text_of(dir / "App" / "missing.exe")));
  EXPECT_FALSE(sources->is_program(text_of(dir / "App")));
  EXPECT_TRUE(sources->is_program_file(fs::directory_entry(app)));
  EXPECT_FALSE(sources->is_program_file(fs::directory_entry(dir / "App")));
}

}  // namespace
}  // namespace tovra::platform
