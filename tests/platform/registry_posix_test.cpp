// The file-backed stand-in's own behaviour: where it keeps its files, what is
// in them, and how it reacts to damage.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "tests/support/temp_dir.h"
#include "tests/support/protect_env.h"

namespace tovra::platform {
namespace {

namespace fs = std::filesystem;

// Checks the on-disk form of the file-backed store byte by byte. The fixture points
// XDG_CONFIG_HOME at a fresh folder and then makes a store, so values written through it can be
// read back as plain files under `folder()`. Two tests make further stores under changed variables
// to see which folder is picked, or that a write fails without one. The last test plants broken
// files and expects both reads and writes to refuse them.
constexpr std::string_view kKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// The key path in lower case, with each backslash as %5C and the space as %20, so the whole path
// becomes one flat file name.
const char* const kFileName = "software%5Cmicrosoft%5Cwindows%5Ccurrentversion%5Cinternet%20settings.key";

class RegistryStandInTest : public ::testing::Test {
 protected:
  fs::path folder() const { return dir_.path() / "tovra-registry"; }

  test::TempDir dir_;
  // Members are initialised in declaration order: the folder must exist before its path is used
  // here, and the variable must be set before the store below is made.
  test::ScopedEnvVar config_{"XDG_CONFIG_HOME", dir_.path().c_str()};
  std::unique_ptr<RegistryStore> store_ = make_system_registry();
};

TEST_F(RegistryStandInTest, OneFilePerKeyWithTypedLines) {
  ASSERT_TRUE(store_->write(kKey, "ProxyEnable", std::uint32_t{1}));
  ASSERT_TRUE(store_->write(kKey, "ProxyServer", std::string("127.0.0.1:7890")));
  // A space separates the fields and a newline ends the line, so the name's space becomes %20 and
  // the data's newline %0A. The percent sign itself becomes %25, which keeps the escapes
  // unambiguous.
  ASSERT_TRUE(store_->write(kKey, "Proxy Override", std::string("<local>;100%\nnext")));
  ASSERT_TRUE(store_->write(kRunKey, "Tovra", std::string("x")));

  EXPECT_EQ(test::read_all(folder() / kFileName),
            "tovra-registry 1\n"
            "dword ProxyEnable 1\n"
            "sz ProxyServer 127.0.0.1:7890\n"
            "sz Proxy%20Override <local>;100%25%0Anext\n");
  // Two keys, two files, the writers' lock, and no temporary files left.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder())) names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".lock", kFileName,
                                             "software%5Cmicrosoft%5Cwindows%5Ccurrentversion%5Crun.key"}));
  EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(RegistryStandInTest, FallsBackToHomeWhenXdgConfigHomeIsUnsetOrRelative) {
  // A relative path counts the same as an unset variable: both must lead to .config under HOME.
  for (const char* xdg : {static_cast<const char*>(nullptr), "relative/config"}) {
    SCOPED_TRACE(xdg ? xdg : "unset");
    test::TempDir home;
    const test::ScopedEnvVar home_var("HOME", home.path().c_str());
    // Overrides the absolute path the fixture has set, which would otherwise be used instead of
    // HOME.
    const test::ScopedEnvVar xdg_var("XDG_CONFIG_HOME", xdg);
    ASSERT_TRUE(make_system_registry()->write(kRunKey, "Tovra", std::uint32_t{3}));
    EXPECT_TRUE(fs::exists(home.path() / ".config" / "tovra-registry" /
                           "software%5Cmicrosoft%5Cwindows%5Ccurrentversion%5Crun.key"));
  }
}

TEST_F(RegistryStandInTest, NoPlaceIsAnError) {
  const test::ScopedEnvVar home("HOME", nullptr);
  const test::ScopedEnvVar xdg("XDG_CONFIG_HOME", nullptr);
  const auto written = make_system_registry()->write(kRunKey, "Tovra", std::uint32_t{3});
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message.find("neither HOME nor XDG_CONFIG_HOME"), std::string::npos);
}

TEST_F(RegistryStandInTest, DamagedFileIsReportedAndNotOverwritten) {
  // Each entry breaks one rule of the format. For example, 4294967296 is 2^32, one more than a
  // DWORD can hold, and %G1 is no escape because G is not a hex digit.
  const std::vector<std::pair<std::string, std::string>> damages = {
      {"no header", "dword ProxyEnable 1\n"},
      {"cut last line", "tovra-registry 1\ndword ProxyEnable 1"},
      {"unknown type", "tovra-registry 1\nqword ProxyEnable 1\n"},
      {"DWORD out of range", "tovra-registry 1\ndword ProxyEnable 4294967296\n"},
      {"bad escape", "tovra-registry 1\nsz ProxyServer a%G1\n"},
      {"missing data field", "tovra-registry 1\nsz ProxyServer\n"},
  };
  for (const auto& [what, content] : damages) {
    SCOPED_TRACE(what);
    test::write_all(folder() / kFileName, content);
    // ProxyEnable is asked for even where the broken line belongs to ProxyServer: damage anywhere
    // must fail the read, not pass for an absent value.
    const auto read = store_->read(kKey, "ProxyEnable");
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message.find("is damaged"), std::string::npos) << read.error().message;
    EXPECT_FALSE(store_->write(kKey, "Other", std::uint32_t{1}));
    EXPECT_EQ(test::read_all(folder() / kFileName), content) << "a write must not paper over the damage";
  }
}

}  // namespace
}  // namespace tovra::platform
