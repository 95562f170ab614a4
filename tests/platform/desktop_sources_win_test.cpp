// The Windows side of the desktop tools under Wine: the shell opener (file
// types and address schemes registered for the user, whose handler is the
// probe program writing down its arguments) and the program scan's native
// sources (the user's Uninstall and App Paths keys, a Start menu shortcut,
// the process table, PATH).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/text/path_text.h"
#include "common/text/text.h"
#include "platform/app_sources.h"
#include "platform/opener.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "tests/platform/test_os.h"
#include "tests/support/protect_env.h"
#include "tests/support/temp_dir.h"

namespace tovra::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kClasses = "Software\\Classes";
constexpr std::string_view kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TovraTestApp";
constexpr std::string_view kAppPaths = "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tovra_test_tool.exe";

std::string text_of(const fs::path& p) { return text::path_text(p).value(); }

// What the probe wrote, once it has: its arguments, one per line.
std::string wait_for(const fs::path& result) {
  for (int i = 0; i < 500 && !fs::exists(result); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return test::read_all(result);
}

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
    for (const std::string_view key : {std::string_view("Software\\Classes\\.tovratest"),
                                       std::string_view("Software\\Classes\\TovraTest.File"),
                                       std::string_view("Software\\Classes\\tovratest"), kUninstall, kAppPaths}) {
      test::remove_test_registry_key(key);
    }
  }
  // "probe" args RESULT "%1": the command a registered handler runs.
  std::string handler(const fs::path& result) const {
    return "\"" + text_of(test::sibling_program("platform_probe")) + "\" args \"" + text_of(result) + "\" \"%1\"";
  }

  test::TempDir dir;
  std::unique_ptr<RegistryStore> registry = make_system_registry();
};

TEST_F(WindowsDesktopTest, OpenerHandsFilesAndAddressesToTheirRegisteredHandler) {
  const fs::path file_result = dir / "file-result.txt";
  const fs::path address_result = dir / "address-result.txt";
  ASSERT_TRUE(registry->write(std::string(kClasses) + "\\.tovratest", "", std::string("TovraTest.File")));
  ASSERT_TRUE(registry->write(std::string(kClasses) + "\\TovraTest.File\\shell\\open\\command", "", handler(file_result)));
  ASSERT_TRUE(registry->write(std::string(kClasses) + "\\tovratest", "", std::string("URL:Tovra test")));
  ASSERT_TRUE(registry->write(std::string(kClasses) + "\\tovratest", "URL Protocol", std::string("")));
  ASSERT_TRUE(registry->write(std::string(kClasses) + "\\tovratest\\shell\\open\\command", "", handler(address_result)));

  const std::unique_ptr<Opener> opener = make_system_opener();
  const fs::path document = dir / "report.tovratest";
  test::write_all(document, "x");
  ASSERT_TRUE(opener->open_path(document));
  EXPECT_EQ(text::ascii_lower(wait_for(file_result)), text::ascii_lower(text_of(document)) + "\n");

  const std::string address = "tovratest:hello?x=1&y=2";
  ASSERT_TRUE(opener->open_address(address));
  EXPECT_EQ(wait_for(address_result), address + "\n");

  const Status missing = opener->open_path(dir / "missing.tovratest");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("(os error "), std::string::npos) << missing.error().message;
}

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
