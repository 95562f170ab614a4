// Opening addresses and files through the Windows shell, under Wine: a test
// scheme and a test file type are registered with a stand-in handler, which
// records what it was started with. They go into HKEY_CLASSES_ROOT, where
// Wine looks (Windows merges the user's classes into the same view).

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/window/default_opener.h"
#include "common/text/path_text.h"
#include "tests/platform/test_os.h"
#include "tests/support/temp_dir.h"

namespace tovra::platform::window {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kScheme = "tovra-open-test";
constexpr std::string_view kExtension = ".tovraopentest";
constexpr std::string_view kFileType = "TovraOpenTest.File";

// Creates the key under HKEY_CLASSES_ROOT if needed. An empty name becomes a null pointer, which
// selects the key's default value.
void set_class_value(const std::string& key, const std::wstring& name, const std::string& value) {
  const std::wstring wide_key = fs::path(key).wstring();
  const std::wstring wide_value = text::utf8_path(value).wstring();
  // The size is in bytes and must include the terminating null: "TovraOpenTest.File" has 18
  // characters, so (18 + 1) * 2 = 38 bytes.
  const LSTATUS set = ::RegSetKeyValueW(HKEY_CLASSES_ROOT, wide_key.c_str(), name.empty() ? nullptr : name.c_str(),
                                        REG_SZ, wide_value.c_str(),
                                        static_cast<DWORD>((wide_value.size() + 1) * sizeof(wchar_t)));
  // A fatal assertion leaves only this helper, so SetUp still goes on to its next value.
  ASSERT_EQ(set, ERROR_SUCCESS) << key;
}

// Deletes the key with its subkeys, so naming the top key also takes shell\open\command away. The
// result is ignored.
void remove_class(std::string_view key) {
  ::RegDeleteTreeW(HKEY_CLASSES_ROOT, fs::path(std::string(key)).wstring().c_str());
}

std::string text_of(const fs::path& path) {
  const std::u8string u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

// What the handler was started with, once it wrote it (bounded wait).
std::string handler_saw(const fs::path& record) {
  // The handler is a separate process that may still be starting when the open call returns. The
  // wait ends once the record exists, or after 200 * 50 ms = 10 seconds.
  for (int i = 0; i < 200 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return test::read_all(record);
}

class WindowsOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shell puts the address or file path in place of %1. The quotes keep paths with spaces as
    // single arguments.
    const std::string command =
        "\"" + text_of(test::sibling_program("open_probe")) + "\" \"" + text_of(record_) + "\" \"%1\"";
    const std::string scheme_key(kScheme);
    set_class_value(scheme_key, L"", "URL:Tovra open test");
    // The presence of this value, even with empty data, marks the key as a URL scheme.
    set_class_value(scheme_key, L"URL Protocol", "");
    set_class_value(scheme_key + "\\shell\\open\\command", L"", command);
    // A file type takes two steps: the extension's default value names the type, and the type's
    // key holds the command.
    set_class_value(std::string(kExtension), L"", std::string(kFileType));
    set_class_value(std::string(kFileType) + "\\shell\\open\\command", L"", command);
  }
  void TearDown() override {
    remove_class(kScheme);
    remove_class(kExtension);
    remove_class(kFileType);
  }

  test::TempDir dir_;
  // Must stay declared after dir_, since members are initialised in declaration order.
  const fs::path record_ = dir_ / "handler-saw.txt";
};

TEST_F(WindowsOpener, AnAddressGoesToTheHandlerOfItsScheme) {
  const std::string address = std::string(kScheme) + "://open/this?x=1";
  const Status opened = open_with_default_handler(address);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(handler_saw(record_), address);
}

TEST_F(WindowsOpener, AFileByItsAbsolutePathGoesToTheHandlerOfItsType) {
  const fs::path file = dir_ / ("report" + std::string(kExtension));
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // opened.
  std::ofstream(file) << "x";
  const Status opened = open_with_default_handler(text_of(file));
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(fs::path(handler_saw(record_)), file);
}

TEST_F(WindowsOpener, RelativeNamesAndUnknownTargetsFailWithTheirReason) {
  struct Case {
    std::string target;
    // Only a part of the message, searched for with find, so text around it may vary.
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"open_probe", "not an absolute path or address"},
      {"sub\\file.txt", "not an absolute path or address"},
      {"", "not a valid address or path"},
      {text_of(dir_ / "missing-folder"), "cannot open "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Status opened = open_with_default_handler(c.target);
    // Stops before error() is read from a call that succeeded.
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().message.find(c.reason), std::string::npos) << opened.error().message;
  }
  EXPECT_FALSE(fs::exists(record_));
}

}  // namespace
}  // namespace tovra::platform::window
