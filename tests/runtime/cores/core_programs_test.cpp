// The search for a core program over its folders, the set-once location
// cache and the release check, on stand-in files whose digest the test pins.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/text/text.h"
#include "desktop/runtime/cores/core_assets.h"
#include "desktop/runtime/cores/core_programs.h"
#include "platform/executable_file.h"
#include "platform/platform.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

namespace fs = std::filesystem;

const std::string kGood = "the pinned release";
const std::string kTampered = "a modified build";

std::string path_text(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

class CoreProgramsTest : public ::testing::Test {
 protected:
  CoreProgram program{"sing-box.bin", "sing-box", text::hex_lower(platform::sha256(kGood))};
  test::TempDir dir;
  // resource/, data/core/, and a program six folders deep under app/.
  CoreSearchRoots roots{dir / "resource", dir / "data" / "core", dir / "app/l5/l4/l3/l2/l1/bin/tovra"};

  void SetUp() override {
    fs::create_directories(*roots.resource_dir);
    fs::create_directories(roots.core_dir);
    fs::create_directories(roots.executable->parent_path());
  }
  void put(const fs::path& file, const std::string& bytes) { test::write_all(file, bytes); }
};

TEST_F(CoreProgramsTest, SkipsATamperedCopyForALaterGoodOne) {
  put(*roots.resource_dir / "core" / program.file_name, kTampered);
  put(roots.core_dir / program.file_name, kGood);
  CoreLocator locator(program);
  EXPECT_EQ(locator.locate(roots), roots.core_dir / program.file_name);
}

TEST_F(CoreProgramsTest, NothingFoundNamesTheMissingFileAndTheCheckSaysSo) {
  CoreLocator locator(program);
  const fs::path found = locator.locate(roots);
  EXPECT_EQ(found, roots.core_dir / "sing-box.bin.missing-or-untrusted");
  auto checked = verify_core_release(program, found);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "sing-box core is unavailable: " + path_text(found));
}

// Whether a core is installed at all is asked without hashing: a file that
// would fail the check counts.
TEST_F(CoreProgramsTest, InstalledLooksOnlyForTheFile) {
  CoreLocator locator(program);
  EXPECT_FALSE(locator.installed(roots));
  put(roots.core_dir / program.file_name, kTampered);
  EXPECT_TRUE(locator.installed(roots));
  EXPECT_EQ(locator.locate(roots), roots.core_dir / "sing-box.bin.missing-or-untrusted");
}

TEST_F(CoreProgramsTest, DigestCaseDoesNotMatterAndADifferenceFails) {
  put(roots.core_dir / program.file_name, kGood);
  CoreProgram upper = program;
  for (char& c : upper.pinned_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper.pinned_sha256, program.pinned_sha256);
  EXPECT_TRUE(verify_core_release(upper, roots.core_dir / program.file_name));
  EXPECT_TRUE(verify_core_release(program, roots.core_dir / program.file_name));
  CoreProgram xray{"xray.bin", "Xray", std::string(64, '0')};
  auto wrong = verify_core_release(xray, roots.core_dir / program.file_name);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "Xray core failed the release integrity check");
  // An empty pin accepts nothing.
  CoreProgram unpinned{"hysteria.bin", "Hysteria", ""};
  EXPECT_FALSE(verify_core_release(unpinned, roots.core_dir / program.file_name));
}

TEST_F(CoreProgramsTest, SearchesFiveFoldersAboveTheProgramAndNoFurther) {
  const fs::path bin = roots.executable->parent_path();
  // bin/../../../../.. is l5 (five up); app is six up.
  put(dir / "app" / program.file_name, kGood);
  EXPECT_EQ(CoreLocator(program).locate(roots).filename(), "sing-box.bin.missing-or-untrusted");
  put(dir / "app/l5/core" / program.file_name, kGood);
  EXPECT_EQ(CoreLocator(program).locate(roots), dir / "app/l5/core" / program.file_name);
  put(bin / program.file_name, kGood);
  EXPECT_EQ(CoreLocator(program).locate(roots), bin / program.file_name);
}

TEST_F(CoreProgramsTest, CacheKeepsAReplacedFileButSearchesAgainWhenItIsGone) {
  const fs::path first = *roots.resource_dir / program.file_name;
  const fs::path second = roots.core_dir / program.file_name;
  put(first, kGood);
  put(second, kGood);
  CoreLocator locator(program);
  ASSERT_EQ(locator.locate(roots), first);

  // Replaced by another file of the same name: still the cached path, and
  // the caller's own check catches the change.
  put(first, kTampered);
  EXPECT_EQ(locator.locate(roots), first);
  auto checked = verify_core_release(program, first);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "sing-box core failed the release integrity check");

  // Gone: the search runs again and finds the next good copy.
  fs::remove(first);
  EXPECT_EQ(locator.locate(roots), second);
}

// The snapshot's look-up trusts an earlier refusal of the very same file
// (same identity) and does not hash it again; the look-up of a run always
// hashes. Bytes swapped under an unchanged size and modification time show
// which of the two hashed.
TEST_F(CoreProgramsTest, TheDisplayLookupTrustsARefusalUntilTheFileChanges) {
  const fs::path file = roots.core_dir / program.file_name;
  const fs::path missing = roots.core_dir / "sing-box.bin.missing-or-untrusted";
  const std::string refused_bytes(kGood.size(), 'x');

  // A changed file is looked at again, by the display look-up too.
  {
    CoreLocator locator(program);
    put(file, refused_bytes);
    EXPECT_EQ(locator.locate_for_display(roots), missing);
    const fs::file_time_type stamp = fs::last_write_time(file);
    put(file, kGood);
    fs::last_write_time(file, stamp + std::chrono::seconds(5));
    EXPECT_EQ(locator.locate_for_display(roots), file);
  }

  // The same file is trusted to be refused again.
  put(file, refused_bytes);
  CoreLocator locator(program);
  EXPECT_EQ(locator.locate_for_display(roots), missing);
  const auto identity = [&] {
    auto opened = platform::ExecutableFile::open(file);
    return opened ? opened->identity().value_or(platform::FileIdentity{}) : platform::FileIdentity{};
  };
  const platform::FileIdentity refused = identity();
  const fs::file_time_type stamp = fs::last_write_time(file);
  put(file, kGood);
  fs::last_write_time(file, stamp);
  if (identity() != refused) GTEST_SKIP() << "a rewritten file gets a new identity on this file system";
  EXPECT_EQ(locator.locate_for_display(roots), missing) << "the same identity is not hashed again";

  CoreLocator::Found found = locator.find(roots);
  EXPECT_EQ(found.path, file) << "a run hashes what it finds";
  EXPECT_TRUE(found.verified);
}

// A burst of checks of one file (the pings of a sweep starting together)
// gets one verified program between them; another pin on the same file is
// judged on its own.
TEST_F(CoreProgramsTest, ChecksOfOneFileShareOneVerifiedProgramWhileItIsHeld) {
  const fs::path file = roots.core_dir / program.file_name;
  put(file, kGood);
  constexpr int kChecks = 8;
  VerifiedPrograms shared;
  std::vector<Result<VerifiedProgram>> results(kChecks, fail(std::string("not run")));
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kChecks; ++i) {
      threads.emplace_back([&, i] { results[i] = shared.verify(program, file); });
    }
    for (std::thread& t : threads) t.join();
  }
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->get(), results[0]->get());
  }
  CoreProgram other_pin{program.file_name, "Xray", std::string(64, '0')};
  auto wrong = shared.verify(other_pin, file);
  ASSERT_FALSE(wrong) << "a program held under one pin passed another";
  EXPECT_EQ(wrong.error().message, "Xray core failed the release integrity check");

}

// A sealed copy is kept for the program's run: once every holder has let go
// (a connect ended), the next check of the unchanged file gets it without a
// hash. A changed file is hashed anew, a rewrite with its old modification
// time too, and the copy of what it was goes. The file itself (Windows) is
// kept only while someone holds it.
TEST_F(CoreProgramsTest, AVerifiedCopyIsKeptUntilItsFileChanges) {
  const fs::path file = roots.core_dir / program.file_name;
  put(file, kGood);
  VerifiedPrograms store;
  const auto verify = [&] { return store.verify(program, file); };
  std::weak_ptr<const platform::ExecutableFile> first;
  bool copied = false;
  {
    auto checked = verify();
    ASSERT_TRUE(checked) << checked.error().message;
    first = *checked;
    copied = (*checked)->form() != platform::ExecutableForm::file;
  }
  if (!copied) {
    EXPECT_TRUE(first.expired()) << "the file itself is not held once nobody runs it";
    return;
  }
  ASSERT_FALSE(first.expired()) << "the copy is kept for the run";
  auto again = verify();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->get(), first.lock().get()) << "the unchanged file is not hashed again";
  again = fail(std::string("let go"));

  // The same size, the old modification time: only the status change time
  // tells; it must be hashed, and refused.
  const fs::file_time_type stamp = fs::last_write_time(file);
  std::string tampered = kGood;
  tampered[0] = 'T';
  put(file, tampered);
  fs::last_write_time(file, stamp);
  auto refused = verify();
  ASSERT_FALSE(refused) << "a rewritten file passed on the copy of what it was";
  EXPECT_EQ(refused.error().message, "sing-box core failed the release integrity check");
  EXPECT_TRUE(first.expired()) << "the copy of the file as it was is dropped";

  put(file, kGood);
  auto renewed = verify();
  ASSERT_TRUE(renewed) << renewed.error().message;
  EXPECT_EQ(verify()->get(), renewed->get());
}

// An elevated run takes nothing a core reads from the data folder, which the
// user's plain processes can change: not its rule sets (the program's own
// are used), and its cores' assets are in the administrators' folder.
TEST_F(CoreProgramsTest, AnElevatedRunReadsNoRuleSetsOrAssetsFromTheDataFolder) {
  const fs::path data_sets = roots.core_dir / "rulesets";
  const fs::path program_sets = roots.executable->parent_path() / "core" / "rulesets";
  fs::create_directories(data_sets);
  fs::create_directories(program_sets);
  const struct {
    const char* name;
    std::optional<fs::path> elevated;
    fs::path rule_sets;
    fs::path assets;
  } cases[] = {
      {"plain run", std::nullopt, data_sets, roots.core_dir / "assets"},
      {"elevated run", dir / "admins", program_sets, dir / "admins" / "assets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreSearchRoots run = roots;
    run.elevated_files_dir = c.elevated;
    EXPECT_EQ(bundled_rule_sets(run), std::optional<fs::path>(c.rule_sets));
    EXPECT_EQ(core_assets_folder(run), c.assets);
  }
}

}  // namespace
}  // namespace tovra::runtime
