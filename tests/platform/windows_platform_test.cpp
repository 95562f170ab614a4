// The Windows side of the platform layer (Win32 calls), run under Wine in CI.
// Built for Windows only; uses the C runtime and reg.exe where a test needs
// to look at the system from outside the code under test.

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/text/path_text.h"
#include "common/text/text.h"
#include "platform/admin_folder.h"
#include "platform/elevated_start.h"
#include "platform/file_trust.h"
#include "platform/messages.h"
#include "platform/network_interfaces.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/system_proxy.h"
#include "tests/platform/test_os.h"
#include "tests/support/temp_dir.h"

namespace tovra::platform {
namespace {

namespace fs = std::filesystem;

constexpr int kFileNotFound = 2;  // ERROR_FILE_NOT_FOUND
constexpr int kPathNotFound = 3;  // ERROR_PATH_NOT_FOUND

std::string random_text(std::size_t size) {
  std::string out(size, '\0');
  EXPECT_TRUE(random_bytes(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size())));
  return out;
}

using tovra::text::utf8_path;

// ---- errors -------------------------------------------------------------------

// Wine answers the elevation prompt itself; the copy must get exactly the
// arguments given, however they are quoted on its command line.
TEST(WindowsElevatedStart, TheCopyRunsWithTheGivenArguments) {
  test::TempDir dir;
  const fs::path result = dir / "args.txt";
  const Status started = start_elevated(test::sibling_program("platform_probe"),
                                        {"args", result.string(), "--connect-after-elevation", "with blank",
                                         "quote\"d", "trailing\\"});
  ASSERT_TRUE(started) << started.error().message;
  for (int i = 0; i < 200 && !fs::exists(result); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(test::read_all(result), "--connect-after-elevation\nwith blank\nquote\"d\ntrailing\\\n");
}

TEST(WindowsElevatedStart, AMissingProgramIsAnErrorWithTheSystemsReason) {
  test::TempDir dir;
  const Status started = start_elevated(dir / "missing.exe", {"--connect-after-elevation"});
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().message.starts_with("the elevated start failed: ")) << started.error().message;
}

TEST(WindowsErrorText, SystemMessageWithoutLineBreaksThenTheCode) {
  // File not found, path not found, access denied, sharing violation,
  // invalid parameter, and one whose text has insert markers (%1).
  std::set<std::string> messages;
  for (const int code : {2, 3, 5, 32, 87, 34}) {
    SCOPED_TRACE(code);
    const std::string text = os_error_text(code);
    const std::string suffix = " (os error " + std::to_string(code) + ")";
    ASSERT_TRUE(text.ends_with(suffix)) << text;
    const std::string message = text.substr(0, text.size() - suffix.size());
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << "line breaks left in: " << message;
    EXPECT_NE(message, "Unknown error") << "the system has a text for this code";
    // The system's texts are sentences; their final period is kept.
    EXPECT_TRUE(message.ends_with(".")) << message;
    EXPECT_TRUE(text::is_valid_utf8(message));
    messages.insert(message);
  }
  EXPECT_EQ(messages.size(), 6u) << "each code has its own text";
}

TEST(WindowsErrorText, CodeWithoutSystemTextStillNamesTheCode) {
  const std::string text = os_error_text(0x20001234);  // customer bit set: no system text
  EXPECT_EQ(text, "Unknown error (os error 536875572)");
}

TEST(WindowsErrorText, FailedCallsReportTheirOwnCode) {
  test::TempDir dir;
  const auto missing_file = read_file(dir.path() / "nope.json");
  ASSERT_FALSE(missing_file);
  EXPECT_EQ(missing_file.error().message, os_error_text(kFileNotFound));
  const auto missing_folder = write_file_flushed(dir.path() / "no-folder" / "f", "x");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error().message, os_error_text(kPathNotFound));
}

TEST(WindowsSystemDescription, NamesWindowsByTheOsVariable) {
  const SystemDescription named = describe_system("Windows_NT");
  EXPECT_EQ(named.platform, "windows");
  EXPECT_EQ(named.os_version, "Windows_NT");
  EXPECT_EQ(named.device_model, "Windows Desktop");
  EXPECT_EQ(describe_system("").os_version, "Windows");
}

// ---- files ----------------------------------------------------------------------

TEST(WindowsFiles, BytesAreWrittenAndReadExactly) {
  // No text-mode translation of CR LF, ^Z or NUL anywhere; large content is
  // written in several calls.
  test::TempDir dir;
  const fs::path file = dir.path() / "state.bin";
  for (const std::string& bytes : {std::string("line\r\nline\n\x1a\0end", 16), random_text(3 * 1024 * 1024 + 5),
                                   std::string()}) {
    SCOPED_TRACE(bytes.size());
    ASSERT_TRUE(write_file_flushed(file, bytes));
    EXPECT_EQ(fs::file_size(file), bytes.size()) << "an overwrite truncates";
    const auto back = read_file(file);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_TRUE(*back == bytes);
  }
}

TEST(WindowsFiles, ANewFileNeverReplacesOne) {
  test::TempDir dir;
  const fs::path file = dir.path() / "cache.tmp";
  ASSERT_TRUE(write_new_file(file, "first"));
  const auto again = write_new_file(file, "second");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().step, NewFileFailure::Step::Create);
  const auto back = read_file(file);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, "first");
}

TEST(WindowsFiles, TheEndOfARegularFileAndNothingElse) {
  test::TempDir dir;
  const fs::path file = dir.path() / "app.log";
  ASSERT_TRUE(write_file_flushed(file, "0123456789"));
  const auto end = read_regular_file_tail(file, 4);
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_EQ(end->bytes, "6789");
  EXPECT_TRUE(end->cut);
  const auto whole = read_regular_file_tail(file, 100);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->bytes, "0123456789");
  EXPECT_FALSE(whole->cut);
  EXPECT_FALSE(read_regular_file_tail(dir.path(), 100));
  EXPECT_FALSE(read_regular_file_tail(dir.path() / "missing.log", 100));
  // A link in the file's place, where the system lets this user make one.
  const fs::path link = dir.path() / "link.log";
  std::error_code made;
  fs::create_symlink(file, link, made);
  if (!made) {
    EXPECT_EQ(read_regular_file_tail(link, 100).error().message, "not a regular file");
    const auto followed = read_regular_file_tail(link, 100, LinkAtEnd::Follow);
    ASSERT_TRUE(followed) << followed.error().message;
    EXPECT_EQ(followed->bytes, "0123456789");
  }
}

// A state file's read refuses a link in the file's place and never opens
// what it points at.
TEST(WindowsFiles, AReadThatRefusesLinksReadsOnlyThePlainFile) {
  test::TempDir dir;
  const fs::path file = dir.path() / "settings.json";
  ASSERT_TRUE(write_file_flushed(file, "{}"));
  const auto plain = read_file(file, LinkAtEnd::Refuse);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(*plain, "{}");
  const fs::path link = dir.path() / "servers.json";
  std::error_code made;
  fs::create_symlink(file, link, made);
  if (made) GTEST_SKIP() << "no symbolic links for this user: " << made.message();
  EXPECT_FALSE(read_file(link, LinkAtEnd::Refuse));
  const auto followed = read_file(link);
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(*followed, "{}");
}

// The helper's base folder made before the first install (by anyone): the
// takeover claims it and what it holds, keeping their bytes, and removes a
// link inside without following it. (Wine shows every object as its user's,
// so the owners and access lists themselves are not looked at here.)
TEST(WindowsAdminFolder, TheHelpersBaseFolderIsTakenOverWithoutFollowingLinks) {
  if (!query_process_elevated()) GTEST_SKIP() << "the takeover needs administrator rights";
  const fs::path base = default_helper_root().parent_path();
  std::error_code ec;
  if (fs::exists(base, ec)) GTEST_SKIP() << "a real install's folder is left alone";
  test::TempDir outside;
  test::write_all(outside / "kept.txt", "someone else's");
  test::write_all(base / "AmneziaWG" / "log" / "old.log", "old");
  fs::create_directory_symlink(outside.path(), base / "planted", ec);
  const bool linked = !ec;
  const Status taken = take_over_helper_base();
  EXPECT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(test::read_all(base / "AmneziaWG" / "log" / "old.log"), "old");
  EXPECT_EQ(test::read_all(outside / "kept.txt"), "someone else's");
  if (linked) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(base / "planted")));
  }
  fs::remove_all(base, ec);
}

// An elevated run keeps what its cores read in a folder of the
// administrators' under ProgramData's Tovra, one per user: the way there is
// made, a link planted in it is removed without being followed, what the
// folder held stays, and a folder elsewhere is refused. The user's own
// folder never holds those files while elevated: its plain processes could
// change them. (Wine shows every object as its user's, so the owners and
// access lists that were set are not looked at, and no folder at all passes
// the elevated check there.)
TEST(WindowsAdminFolder, AnElevatedRunsCoreFilesAreKeptUnderProgramData) {
  if (!query_process_elevated()) GTEST_SKIP() << "the folder is an elevated run's";
  const fs::path base = default_helper_root().parent_path();
  std::error_code ec;
  if (fs::exists(base, ec)) GTEST_SKIP() << "a real install's folder is left alone";
  const std::optional<fs::path> root = elevated_core_files_root();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->parent_path(), base / "Cores");
  EXPECT_TRUE(root->filename().string().starts_with("S-1-5-")) << root->string();

  test::TempDir outside;
  test::write_all(outside / "kept.txt", "someone else's");
  fs::create_directories(root->parent_path());
  fs::create_directory_symlink(outside.path(), *root, ec);
  const bool linked = !ec;
  const Status made = ensure_elevated_core_files_folder(*root / "config");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(*root / "config")));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(*root)));
  EXPECT_EQ(test::read_all(outside / "kept.txt"), "someone else's");
  if (linked) {
    EXPECT_FALSE(fs::exists(outside / "config")) << "the planted link was followed";
  }

  // Made again over what it holds: the files stay, a link inside goes.
  test::write_all(*root / "config" / "tovra-sing-box.json", "{}");
  fs::create_directory_symlink(outside.path(), *root / "config" / "planted", ec);
  const Status again = ensure_elevated_core_files_folder(*root / "config");
  EXPECT_TRUE(again) << again.error().message;
  EXPECT_EQ(test::read_all(*root / "config" / "tovra-sing-box.json"), "{}");
  EXPECT_FALSE(fs::exists(fs::symlink_status(*root / "config" / "planted")));
  EXPECT_EQ(test::read_all(outside / "kept.txt"), "someone else's");

  const Status elsewhere = ensure_elevated_core_files_folder(outside / "config");
  ASSERT_FALSE(elsewhere);
  EXPECT_NE(elsewhere.error().message.find("is not inside"), std::string::npos) << elsewhere.error().message;
  EXPECT_FALSE(fs::exists(outside / "config"));
  EXPECT_FALSE(trusted_elevated_files_folder(outside.path()));
  fs::remove_all(base, ec);
}

TEST(WindowsFiles, NonAsciiPathsReachTheSystemUnchanged) {
  test::TempDir dir;
  // Not representable in any ANSI code page at once: the W calls must get UTF-16.
  const fs::path folder = dir.path() / utf8_path("J\xC3\xBCrgen \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80");
  fs::create_directories(folder);
  const fs::path tmp = folder / utf8_path("\xD0\xBD\xD0\xBE\xD0\xB2\xD1\x8B\xD0\xB9.tmp");
  const fs::path target = folder / utf8_path("\xCE\xB1\xCF\x81\xCF\x87\xCE\xB5\xCE\xAF\xCE\xBF.json");
  ASSERT_TRUE(write_file_flushed(tmp, "{}"));
  const auto replaced = replace_file_durable(tmp, target);
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_FALSE(fs::exists(tmp));
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<fs::path>{target.filename()});
  const auto back = read_file(target);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, "{}");
}

class WindowsReplaceFileDurable : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_all(to_, "old");
    ASSERT_TRUE(write_file_flushed(from_, "new"));
  }

  test::TempDir dir_;
  const fs::path from_ = dir_.path() / "state.json.tmp";
  const fs::path to_ = dir_.path() / "state.json";
};

TEST_F(WindowsReplaceFileDurable, ReplacesTheTargetAndRemovesTheSource) {
  const auto replaced = replace_file_durable(from_, to_);
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ(test::read_all(to_), "new");
  EXPECT_FALSE(fs::exists(from_));
  // And once more over the file it just wrote.
  ASSERT_TRUE(write_file_flushed(from_, "newer"));
  ASSERT_TRUE(replace_file_durable(from_, to_));
  EXPECT_EQ(test::read_all(to_), "newer");
}

TEST_F(WindowsReplaceFileDurable, MissingSourceKeepsTheOldFile) {
  // A delete-then-move would lose the old file here.
  fs::remove(from_);
  const auto replaced = replace_file_durable(from_, to_);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message, os_error_text(kFileNotFound));
  EXPECT_EQ(test::read_all(to_), "old");
}

TEST_F(WindowsReplaceFileDurable, TargetOpenElsewhereKeepsBothFiles) {
  // The C runtime opens files without FILE_SHARE_DELETE, so the target can
  // be neither replaced nor deleted while this stream is open.
  std::ifstream reader(to_, std::ios::binary);
  ASSERT_TRUE(reader.is_open());
  const auto replaced = replace_file_durable(from_, to_);
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(replaced.error().message.ends_with(")")) << replaced.error().message;
  reader.close();
  EXPECT_EQ(test::read_all(to_), "old");
  EXPECT_EQ(test::read_all(from_), "new") << "the new content is still there for another try";
}

TEST_F(WindowsReplaceFileDurable, SourceOpenElsewhereKeepsTheOldFile) {
  // The move fails only after both files were found: a delete-then-move
  // would have lost the old file by then.
  std::ifstream reader(from_, std::ios::binary);
  ASSERT_TRUE(reader.is_open());
  const auto replaced = replace_file_durable(from_, to_);
  ASSERT_FALSE(replaced);
  reader.close();
  EXPECT_EQ(test::read_all(to_), "old");
  EXPECT_EQ(test::read_all(from_), "new");
}

TEST_F(WindowsReplaceFileDurable, TargetThatIsAFolderIsRefused) {
  fs::remove(to_);
  fs::create_directories(to_ / "inside");
  const auto replaced = replace_file_durable(from_, to_);
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(fs::is_directory(to_ / "inside"));
  EXPECT_EQ(test::read_all(from_), "new");
}

// ---- protection (DPAPI) ---------------------------------------------------------

TEST(WindowsProtect, RoundTripsAnyBytes) {
  for (const std::string& plain : {std::string(), std::string("hunter2"), std::string("\0\x01\xff\r\n", 5),
                                   random_text(1 << 20)}) {
    SCOPED_TRACE(plain.size());
    const auto blob = protect_for_user(plain);
    ASSERT_TRUE(blob) << blob.error().message;
    if (plain.size() >= 4) {
      EXPECT_EQ(blob->find(plain), std::string::npos) << "the plain text shows in the blob";
    }
    const auto back = unprotect_for_user(*blob);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_TRUE(*back == plain);
  }
}

TEST(WindowsProtect, SamePlainTextGivesDifferentBlobs) {
  const auto a = protect_for_user("token");
  const auto b = protect_for_user("token");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST(WindowsProtect, RefusesTamperedData) {
  const auto blob = protect_for_user("subscription token");
  ASSERT_TRUE(blob) << blob.error().message;
  std::vector<std::pair<std::string, std::string>> damaged;
  // The cipher text and the signature are at the end of the blob.
  for (const std::size_t from_end : {1u, 8u, 30u, 60u}) {
    std::string changed = *blob;
    changed[changed.size() - from_end] = static_cast<char>(changed[changed.size() - from_end] ^ 0x01);
    damaged.emplace_back("bit flipped " + std::to_string(from_end) + " bytes from the end", changed);
  }
  damaged.emplace_back("last byte cut", blob->substr(0, blob->size() - 1));
  damaged.emplace_back("half of it", blob->substr(0, blob->size() / 2));
  damaged.emplace_back("empty", std::string());
  damaged.emplace_back("not a blob", random_text(blob->size()));
  for (const auto& [what, data] : damaged) {
    SCOPED_TRACE(what);
    const auto back = unprotect_for_user(data);
    ASSERT_FALSE(back) << "accepted, gave " << back->size() << " bytes";
    EXPECT_TRUE(back.error().message.starts_with("protected data could not be decrypted: ")) << back.error().message;
  }
}

// ---- time, randomness, digests ------------------------------------------------

TEST(WindowsTime, PreciseTimeIsOnTheFiletimeScale) {
  // 100 ns ticks since 1601; the library clock counts from 1970.
  constexpr std::int64_t kUnixEpochAsFiletime = 116444736000000000;
  const auto unix_ticks = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  const std::int64_t ours = precise_system_time_filetime();
  EXPECT_LT(std::abs(ours - (unix_ticks + kUnixEpochAsFiletime)), 60 * 10'000'000LL);
}

TEST(WindowsRandom, FillsEveryByteOfLargeAndSmallBuffers) {
  // Zeroed buffers: any position left untouched would stay 0; with 32 fresh
  // buffers a given position is 0 in all of them with probability 2^-256.
  for (const std::size_t size : {std::size_t{1}, std::size_t{33}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> seen(size, 0);
    for (int round = 0; round < 32; ++round) {
      std::vector<std::uint8_t> buffer(size, 0);
      ASSERT_TRUE(random_bytes(buffer));
      for (std::size_t i = 0; i < size; ++i) seen[i] |= buffer[i];
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 0), 0);
  }
  EXPECT_TRUE(random_bytes(std::span<std::uint8_t>()));
}

TEST(WindowsSha256, KnownDigests) {
  struct Case {
    std::string input;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 16));
    EXPECT_EQ(text::hex_lower(sha256(c.input)), c.hex);
  }
}

// ---- process and user -----------------------------------------------------------

TEST(WindowsProcess, ExecutablePathIsThisTestProgram) {
  const auto path = current_executable_path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename(), fs::path("windows_platform_test.exe"));
  EXPECT_TRUE(fs::exists(*path));
}

TEST(WindowsProcess, LocaleNameIsBcp47WithoutTheTerminatingZero) {
  const std::string name = user_locale_name();
  EXPECT_TRUE(std::regex_match(name, std::regex("[a-z]{2,3}(-[A-Za-z0-9]{2,8})*"))) << "\"" << name << "\"";
}

TEST(WindowsProcess, EnvironmentValuesEmptyUnsetAndLong) {
  // A child gets an environment that has an empty variable, which the C
  // runtime cannot set in this process.
  test::TempDir dir;
  const std::string long_value(5000, 'v');
  const std::string unicode_value = "Gr\xC3\xBC\xC3\x9F" "e \xE4\xB8\xAD";
  const std::vector<std::string> env = {"TOVRA_PROBE_EMPTY=", "TOVRA_PROBE_LONG=" + long_value,
                                        "TOVRA_PROBE_UNICODE=" + unicode_value};
  struct Case {
    std::string name;
    std::string seen;
  };
  for (const Case& c : {Case{"TOVRA_PROBE_EMPTY", "set:"}, Case{"TOVRA_PROBE_LONG", "set:" + long_value},
                        Case{"TOVRA_PROBE_UNICODE", "set:" + unicode_value}, Case{"TOVRA_PROBE_UNSET", "unset"}}) {
    SCOPED_TRACE(c.name);
    const fs::path result = dir.path() / (c.name + ".txt");
    ASSERT_EQ(test::run_and_wait(test::sibling_program("platform_probe"), {"env", c.name, result.string()}, env), 0);
    EXPECT_EQ(test::read_all(result), c.seen);
  }
  // In this process: what the C runtime sets, the system call sees.
  ASSERT_EQ(::_putenv_s("TOVRA_TEST_VARIABLE", "value"), 0);
  EXPECT_EQ(get_env("TOVRA_TEST_VARIABLE"), "value");
  ASSERT_EQ(::_putenv_s("TOVRA_TEST_VARIABLE", ""), 0);  // removes it
  EXPECT_EQ(get_env("TOVRA_TEST_VARIABLE"), std::nullopt);
  EXPECT_EQ(get_env("BAD=NAME"), std::nullopt);
}

// ---- registry: the real types, seen with reg.exe ---------------------------------

class WindowsRegistry : public ::testing::Test {
 protected:
  WindowsRegistry() {
    std::uint8_t bytes[8];
    EXPECT_TRUE(random_bytes(bytes));
    key_ = "Software\\TovraTest\\" + text::hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), 8));
  }
  ~WindowsRegistry() override { test::remove_test_registry_key(key_); }

  // reg.exe's own output for `args`.
  static std::string reg(const std::string& args) {
    std::string out;
    FILE* pipe = ::_popen(("reg " + args + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::_pclose(pipe);
    return out;
  }

  std::string key_;
  std::unique_ptr<RegistryStore> store_ = make_system_registry();
};

TEST_F(WindowsRegistry, ValuesAreStoredWithTheirRegistryTypes) {
  ASSERT_TRUE(store_->write(key_, "ProxyEnable", std::uint32_t{42}));
  ASSERT_TRUE(store_->write(key_, "ProxyServer", std::string("127.0.0.1:7890")));
  const std::string listing = reg("query HKCU\\" + key_);
  EXPECT_TRUE(std::regex_search(listing, std::regex("ProxyEnable +REG_DWORD +0x2a"))) << listing;
  EXPECT_TRUE(std::regex_search(listing, std::regex("ProxyServer +REG_SZ +127\\.0\\.0\\.1:7890"))) << listing;
}

TEST_F(WindowsRegistry, ReadsValuesOtherProgramsWroteAndRefusesOtherTypes) {
  const std::string target = "HKCU\\" + key_;
  reg("add " + target + " /v Number /t REG_DWORD /d 7 /f");
  reg("add " + target + " /v Text /t REG_SZ /d hello /f");
  reg("add " + target + " /v Binary /t REG_BINARY /d 0102 /f");
  reg("add " + target + " /v Expand /t REG_EXPAND_SZ /d x /f");
  reg("add " + target + " /v Multi /t REG_MULTI_SZ /d a\\0b /f");

  const auto number = store_->read(key_, "Number");
  ASSERT_TRUE(number) << number.error().message;
  EXPECT_EQ(*number, RegistryValue(std::uint32_t{7}));
  const auto string = store_->read(key_, "Text");
  ASSERT_TRUE(string) << string.error().message;
  EXPECT_EQ(*string, RegistryValue(std::string("hello")));
  for (const char* name : {"Binary", "Expand", "Multi"}) {
    SCOPED_TRACE(name);
    const auto other = store_->read(key_, name);
    ASSERT_FALSE(other) << "read as a value of ours";
    EXPECT_NE(other.error().message.find("is neither a DWORD nor a string"), std::string::npos)
        << other.error().message;
  }
  // Our write replaces a value of another type.
  ASSERT_TRUE(store_->write(key_, "Binary", std::uint32_t{1}));
  EXPECT_TRUE(std::regex_search(reg("query " + target + " /v Binary"), std::regex("Binary +REG_DWORD +0x1")));
}


// The real Internet Settings values, saved around each test and put back.
class WindowsSystemProxy : public testing::Test {
 protected:
  static constexpr ProxySetting kSettings[] = {ProxySetting::Enable, ProxySetting::Server, ProxySetting::Override,
                                               ProxySetting::AutoConfigUrl};
  void SetUp() override {
    for (const ProxySetting s : kSettings) saved_.push_back(proxy_->read(s).value_or(std::nullopt));
  }
  void TearDown() override {
    for (std::size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) {
        (void)proxy_->write(kSettings[i], *saved_[i]);
      } else {
        (void)proxy_->remove(kSettings[i]);
      }
    }
  }
  static std::string reg(const std::string& args) {
    std::string out;
    FILE* pipe = ::_popen(("reg " + args + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::_pclose(pipe);
    return out;
  }

  std::unique_ptr<RegistryStore> registry_ = make_system_registry();
  std::unique_ptr<SystemProxy> proxy_ = make_system_proxy(*registry_);
  std::vector<std::optional<ProxyValue>> saved_;
};

TEST_F(WindowsSystemProxy, ValuesOfAnyTypeGoBackAsTheyWereAndTheChangeIsAnnounced) {
  const std::string key = "\"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\"";
  reg("add " + key + " /v ProxyServer /t REG_BINARY /d 0102ff /f");
  reg("add " + key + " /v ProxyEnable /t REG_SZ /d 1 /f");
  ASSERT_TRUE(proxy_->write(ProxySetting::Override, std::string("<local>;*.corp")));

  auto server = proxy_->read(ProxySetting::Server);
  ASSERT_TRUE(server) << server.error().message;
  ASSERT_TRUE(*server);
  EXPECT_EQ(**server, ProxyValue(RawProxyValue{3 /* REG_BINARY */, std::string("\x01\x02\xff", 3)}));
  auto enable = proxy_->read(ProxySetting::Enable);
  ASSERT_TRUE(enable && *enable);
  EXPECT_EQ(std::get<RawProxyValue>(**enable).type, 1u /* REG_SZ */);
  auto bypass = proxy_->read(ProxySetting::Override);
  ASSERT_TRUE(bypass && *bypass);
  EXPECT_EQ(**bypass, ProxyValue(std::string("<local>;*.corp")));

  // Replaced by ours, then put back exactly.
  ASSERT_TRUE(proxy_->write(ProxySetting::Server, std::string("127.0.0.1:2080")));
  ASSERT_TRUE(proxy_->write(ProxySetting::Enable, std::uint32_t{1}));
  EXPECT_TRUE(std::regex_search(reg("query " + key + " /v ProxyEnable"), std::regex("REG_DWORD +0x1")));
  ASSERT_TRUE(proxy_->write(ProxySetting::Server, **server));
  ASSERT_TRUE(proxy_->write(ProxySetting::Enable, **enable));
  EXPECT_TRUE(std::regex_search(reg("query " + key + " /v ProxyServer"), std::regex("REG_BINARY +0102FF")));
  EXPECT_TRUE(std::regex_search(reg("query " + key + " /v ProxyEnable"), std::regex("REG_SZ +1")));

  ASSERT_TRUE(proxy_->remove(ProxySetting::AutoConfigUrl));
  ASSERT_TRUE(proxy_->remove(ProxySetting::AutoConfigUrl)) << "removing a missing value is fine";
  EXPECT_EQ(proxy_->read(ProxySetting::AutoConfigUrl).value_or(ProxyValue(0u)), std::nullopt);
  const Status announced = proxy_->announce_change();
  // Wine's WinINet refuses the two options that Windows takes; there the
  // failure must at least be the one the caller reports.
  const bool under_wine = reg("query HKCU\\Software\\Wine").find("ERROR") == std::string::npos;
  if (!under_wine) {
    EXPECT_TRUE(announced) << announced.error().message;
  } else if (!announced) {
    EXPECT_EQ(announced.error().message, "failed to notify Windows about proxy settings change");
  }
}

// The trust of a place a core may come from, by owner and DACL: the user's
// own temporary files are trusted; a folder every user may write (the
// host's /tmp as Wine shows it: Everyone may write) is not.
TEST_F(WindowsSystemProxy, TheTrustOfAPlaceComesFromItsOwnerAndDacl) {
  test::TempDir dir;
  test::write_all(dir / "core.exe", "bytes");
  EXPECT_TRUE(writable_only_by_owner(dir / "core.exe"));
  EXPECT_TRUE(writable_only_by_owner(dir.path()));
  const bool under_wine = reg("query HKCU\\Software\\Wine").find("ERROR") == std::string::npos;
  if (!under_wine) GTEST_SKIP() << "the shared folder of this case is Wine's view of the host";
  EXPECT_FALSE(writable_only_by_owner("Z:\\tmp"));
  EXPECT_FALSE(writable_only_by_owner(dir / "missing.exe"));
  // An elevated program takes no program from a place its own user can
  // change (under UAC that user's plain processes could); Wine shows every
  // file as its user's own, and starts this test elevated.
  if (query_process_elevated()) {
    EXPECT_FALSE(path_trusted(dir / "core.exe"));
  }
  EXPECT_FALSE(path_trusted("Z:\\tmp"));
  EXPECT_TRUE(is_own_folder(dir.path()));
  EXPECT_FALSE(is_own_folder(dir / "core.exe"));
}

// IP Helper's tables: the interfaces, and default routes only through
// interfaces of that list.
TEST(WindowsNetworkInterfaces, DefaultRoutesGoThroughListedInterfaces) {
  const auto interfaces = make_network_interfaces();
  const auto all = interfaces->list();
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_FALSE(all->empty());
  std::set<std::string> names;
  for (const NetworkInterface& link : *all) {
    EXPECT_NE(link.index, 0u);
    EXPECT_FALSE(link.name.empty());
    names.insert(link.name);
  }
  const auto routes = interfaces->default_routes();
  ASSERT_TRUE(routes) << routes.error().message;
  for (const DefaultRouteInterfaceSnapshot& route : *routes) EXPECT_TRUE(names.contains(route.alias)) << route.alias;
}

// The route question of a connection through IP Helper: an alias Windows
// does not know is unavailable; a known one whose addresses do not include
// the local end is outside; loopback's own address over loopback is inside.
TEST(WindowsNetworkInterfaces, TheRouteOfAConnectionByAliasAddressAndBestInterface) {
  const auto interfaces = make_network_interfaces();
  const auto loopback = *net::parse_ip_address("127.0.0.1");
  EXPECT_EQ(interfaces->connection_route("TovraNoSuchAdapter", loopback, loopback), InterfaceRoute::unavailable);

  const auto all = interfaces->list();
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_FALSE(all->empty());
  const auto unassigned = *net::parse_ip_address("192.0.2.123");
  for (const NetworkInterface& link : *all) {
    SCOPED_TRACE(link.name);
    EXPECT_EQ(interfaces->connection_route(link.name, unassigned, loopback), InterfaceRoute::outside);
  }
  // Windows' "Software Loopback Interface 1". Wine lists the host's links
  // ("lo") and answers the host's default interface as the best one even
  // for 127.0.0.1, so there the check stops here.
  const auto lo = std::find_if(all->begin(), all->end(), [](const NetworkInterface& link) {
    return link.description.find("Loopback") != std::string::npos;
  });
  if (lo != all->end()) {
    EXPECT_EQ(interfaces->connection_route(lo->name, loopback, loopback), InterfaceRoute::inside) << lo->name;
  }
}

// One interface's addresses and routes through IP Helper's tables: an
// alias Windows does not know is missing; the loopback interface (Windows'
// or, under Wine, the host's "lo") holds 127.0.0.1; an interface that holds
// a default route lists it among its routes.
TEST(WindowsNetworkInterfaces, OneInterfacesAddressesAndRoutesByAlias) {
  const auto interfaces = make_network_interfaces();
  const auto none = interfaces->interface_addresses("TovraNoSuchAdapter");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, msg::kInterfaceMissing);
  const auto no_routes = interfaces->interface_routes("TovraNoSuchAdapter");
  ASSERT_FALSE(no_routes);
  EXPECT_EQ(no_routes.error().message, msg::kInterfaceMissing);

  const auto all = interfaces->list();
  ASSERT_TRUE(all) << all.error().message;
  const auto loopback = *net::parse_ip_address("127.0.0.1");
  bool seen = false;
  for (const NetworkInterface& link : *all) {
    SCOPED_TRACE(link.name);
    const auto addresses = interfaces->interface_addresses(link.name);
    ASSERT_TRUE(addresses) << addresses.error().message;
    seen = seen || std::find(addresses->begin(), addresses->end(), loopback) != addresses->end();
  }
  EXPECT_TRUE(seen) << "no interface holds 127.0.0.1";

  const auto defaults = interfaces->default_routes();
  ASSERT_TRUE(defaults) << defaults.error().message;
  for (const DefaultRouteInterfaceSnapshot& route : *defaults) {
    SCOPED_TRACE(route.alias);
    const auto routes = interfaces->interface_routes(route.alias);
    ASSERT_TRUE(routes) << routes.error().message;
    EXPECT_TRUE(std::any_of(routes->begin(), routes->end(), [](const net::IpPrefix& p) { return p.prefix_length == 0; }));
  }
}

}  // namespace

}  // namespace tovra::platform
