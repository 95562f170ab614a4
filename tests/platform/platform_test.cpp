#include "platform/platform.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text/text.h"
#include "platform/single_instance.h"
#include "tests/support/protect_env.h"

namespace fs = std::filesystem;
using namespace tovra::platform;

namespace {

// A fresh folder per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tovra-platform-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets or unsets environment variables for one scope and puts them back.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::string> names) {
    for (auto& name : names) {
      const char* value = std::getenv(name.c_str());
      saved_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) set(name, value);
  }
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spill(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string random_text(std::size_t size) {
  std::string out(size, '\0');
  EXPECT_TRUE(random_bytes(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size())));
  return out;
}

// ---- errors -----------------------------------------------------------------

TEST(OsErrorText, SystemMessageFollowedByTheCode) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  const std::string unknown = os_error_text(98765);
  EXPECT_TRUE(unknown.ends_with(" (os error 98765)")) << unknown;
  EXPECT_GT(unknown.size(), std::string(" (os error 98765)").size()) << "no message text";
}

TEST(OsErrorText, LastOsErrorIsTheFailedCallsErrno) {
  ASSERT_LT(::access("/nonexistent-tovra-folder/file", F_OK), 0);
  EXPECT_EQ(last_os_error(), ENOENT);
}

// ---- files ------------------------------------------------------------------

TEST(WriteFileFlushed, CreatesThenTruncatesOnOverwrite) {
  TempDir dir;
  const fs::path file = dir.path() / "state.json";
  ASSERT_TRUE(write_file_flushed(file, "a longer first content"));
  EXPECT_EQ(slurp(file), "a longer first content");
  ASSERT_TRUE(write_file_flushed(file, "short"));
  EXPECT_EQ(slurp(file), "short");
  ASSERT_TRUE(write_file_flushed(file, ""));
  EXPECT_EQ(fs::file_size(file), 0u);
}

TEST(WriteFileFlushed, LargeBinaryContentSurvivesTheRoundTrip) {
  TempDir dir;
  const fs::path file = dir.path() / "big.bin";
  const std::string bytes = random_text(5 * 1024 * 1024 + 7);
  ASSERT_TRUE(write_file_flushed(file, bytes));
  const auto back = read_file(file);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_TRUE(*back == bytes);
}

TEST(WriteFileFlushed, ModeIs0644LessTheUmask) {
  struct Case {
    mode_t umask_value;
    mode_t expected;
  };
  for (const Case c : {Case{022, 0644}, Case{077, 0600}, Case{0, 0644}}) {
    SCOPED_TRACE(c.umask_value);
    TempDir dir;
    const mode_t old = ::umask(c.umask_value);
    const auto written = write_file_flushed(dir.path() / "f", "x");
    ::umask(old);
    ASSERT_TRUE(written);
    EXPECT_EQ(mode_of(dir.path() / "f"), c.expected);
  }
}

TEST(WriteFileFlushed, MissingFolderGivesTheOsErrorText) {
  TempDir dir;
  const auto written = write_file_flushed(dir.path() / "missing" / "f", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "No such file or directory (os error 2)");
}

// A new file is only ever a new file: what stands at its name (a file, a
// link to somewhere else, a dangling link) is neither replaced nor written
// through.
TEST(WriteNewFile, NeverReplacesOrFollowsWhatStandsAtItsName) {
  TempDir dir;
  const fs::path fresh = dir.path() / "fresh";
  ASSERT_TRUE(write_new_file(fresh, "bytes", FileAccess::OwnerOnly));
  EXPECT_EQ(slurp(fresh), "bytes");
  EXPECT_EQ(mode_of(fresh), 0600u);

  const fs::path elsewhere = dir.path() / "elsewhere";
  ASSERT_TRUE(write_file_flushed(elsewhere, "keep"));
  fs::create_symlink(elsewhere, dir.path() / "link");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  for (const char* name : {"fresh", "link", "dangling"}) {
    SCOPED_TRACE(name);
    const auto written = write_new_file(dir.path() / name, "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().step, NewFileFailure::Step::Create);
    EXPECT_EQ(written.error().text, "File exists (os error 17)");
  }
  EXPECT_EQ(slurp(fresh), "bytes");
  EXPECT_EQ(slurp(elsewhere), "keep");
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

// Names in `dir` other than `keep`.
std::vector<std::string> names_besides(const fs::path& dir, std::initializer_list<std::string_view> keep) {
  std::vector<std::string> out;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) out.push_back(name);
  }
  return out;
}

TEST(WriteFileReplacing, PutsTheBytesInPlaceWithoutWritingThroughWhatWasPlanted) {
  TempDir dir;
  const fs::path elsewhere = dir.path() / "elsewhere";
  ASSERT_TRUE(write_file_flushed(elsewhere, "keep"));
  const fs::path target = dir.path() / "record";
  ASSERT_TRUE(write_file_flushed(target, "old"));
  // A link planted at the name writers used to stage at leads to another
  // file, which must not change.
  fs::create_symlink(elsewhere, dir.path() / "record.next");
  ASSERT_TRUE(write_file_replacing(target, "new", FileAccess::OwnerOnly));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(slurp(elsewhere), "keep");
  EXPECT_EQ(names_besides(dir.path(), {"elsewhere", "record", "record.next"}), std::vector<std::string>{});

  // A link at the target itself is replaced, not written through.
  const fs::path linked = dir.path() / "linked";
  fs::create_symlink(elsewhere, linked);
  ASSERT_TRUE(write_file_replacing(linked, "own"));
  EXPECT_FALSE(fs::is_symlink(linked));
  EXPECT_EQ(slurp(linked), "own");
  EXPECT_EQ(slurp(elsewhere), "keep");
}

TEST(WriteFileReplacing, AFailedStepLeavesTheOldFileAndNoNewOne) {
  TempDir dir;
  const fs::path target = dir.path() / "digests";
  ASSERT_TRUE(write_file_flushed(target, "old"));
  fs::path handed;
  const tovra::Status refused = write_file_replacing(target, "new", FileAccess::OwnerOnly, [&](const fs::path& next) -> tovra::Status {
    handed = next;
    EXPECT_EQ(slurp(next), "new");
    return tovra::fail("not executable");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "not executable");
  EXPECT_EQ(handed.parent_path(), dir.path());
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(names_besides(dir.path(), {"digests"}), std::vector<std::string>{});

  // A folder that is not there: the create fails and says why.
  const tovra::Status missing = write_file_replacing(dir.path() / "gone" / "file", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

TEST(ReadFile, MissingFileIsAnError) {
  TempDir dir;
  const auto read = read_file(dir.path() / "nope");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "No such file or directory (os error 2)");
}

TEST(ReadFile, ReadsFilesThatReportSizeZero) {
  // /proc files have st_size 0 but do have content.
  const auto read = read_file("/proc/self/status");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_NE(read->find("Pid:"), std::string::npos);
}

TEST(ReadRegularFileTail, TheEndOfARegularFileAndNothingElse) {
  TempDir dir;
  const fs::path file = dir.path() / "app.log";
  std::ofstream(file) << "0123456789";
  const auto whole = read_regular_file_tail(file, 100);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->bytes, "0123456789");
  EXPECT_FALSE(whole->cut);
  const auto end = read_regular_file_tail(file, 4);
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_EQ(end->bytes, "6789");
  EXPECT_TRUE(end->cut);

  // A link is refused unless it may be followed.
  fs::create_symlink(file, dir.path() / "link.log");
  EXPECT_EQ(read_regular_file_tail(dir.path() / "link.log", 100).error().message, os_error_text(ELOOP));
  const auto followed = read_regular_file_tail(dir.path() / "link.log", 100, LinkAtEnd::Follow);
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->bytes, "0123456789");

  // A FIFO with no writer is refused at once, a folder too.
  const fs::path fifo = dir.path() / "fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const LinkAtEnd links : {LinkAtEnd::Refuse, LinkAtEnd::Follow}) {
    EXPECT_EQ(read_regular_file_tail(fifo, 100, links).error().message, "not a regular file");
    EXPECT_EQ(read_regular_file_tail(dir.path(), 100, links).error().message, "not a regular file");
  }
  EXPECT_FALSE(read_regular_file_tail(dir.path() / "missing.log", 100));
}

TEST(ReplaceFileDurable, ReplacesAnExistingTargetAndRemovesTheSource) {
  TempDir dir;
  const fs::path from = dir.path() / "state.json.tmp";
  const fs::path to = dir.path() / "state.json";
  spill(to, "old");
  spill(from, "new");
  const auto replaced = replace_file_durable(from, to);
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ(slurp(to), "new");
  EXPECT_FALSE(fs::exists(from));
}

TEST(ReplaceFileDurable, MovesToANewName) {
  TempDir dir;
  spill(dir.path() / "a", "content");
  ASSERT_TRUE(replace_file_durable(dir.path() / "a", dir.path() / "b"));
  EXPECT_EQ(slurp(dir.path() / "b"), "content");
}

TEST(ReplaceFileDurable, FailedMoveLeavesBothSidesAlone) {
  TempDir dir;
  const fs::path from = dir.path() / "new";
  spill(from, "new");

  // The target is a folder with content: rename(2) refuses it.
  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);
  spill(folder / "inside", "old");
  auto replaced = replace_file_durable(from, folder);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message, os_error_text(EISDIR));
  EXPECT_EQ(slurp(from), "new");
  EXPECT_EQ(slurp(folder / "inside"), "old");

  // The source is missing: the old target stays as it was.
  const fs::path target = dir.path() / "target";
  spill(target, "old");
  replaced = replace_file_durable(dir.path() / "missing", target);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message, "No such file or directory (os error 2)");
  EXPECT_EQ(slurp(target), "old");
}

// ---- time and randomness ----------------------------------------------------

TEST(PreciseSystemTime, MatchesTheSystemClockOnTheFiletimeScale) {
  using namespace std::chrono;
  const auto since_1970 = duration_cast<duration<std::int64_t, std::ratio<1, 10'000'000>>>(
      system_clock::now().time_since_epoch());
  const std::int64_t expected = since_1970.count() + 116444736000000000;
  const std::int64_t got = precise_system_time_filetime();
  // Sanity, not timing: the scale and epoch are right when within a minute.
  EXPECT_LT(std::llabs(got - expected), 60LL * 10'000'000) << got << " vs " << expected;
}

TEST(RandomBytes, FillsTheWholeBufferWithFreshBytes) {
  std::array<std::uint8_t, 32> a{};
  std::array<std::uint8_t, 32> b{};
  ASSERT_TRUE(random_bytes(a));
  ASSERT_TRUE(random_bytes(b));
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<std::uint8_t, 32>{}));

  // Older kernels return at most 32 MiB - 1 per call; the tail must be filled too.
  std::vector<std::uint8_t> big(34 * 1024 * 1024, 0);
  ASSERT_TRUE(random_bytes(big));
  EXPECT_FALSE(std::all_of(big.end() - 64, big.end(), [](std::uint8_t v) { return v == 0; }));

  EXPECT_TRUE(random_bytes(std::span<std::uint8_t>()));
}

// ---- process and user -------------------------------------------------------

TEST(ProcessElevated, FollowsTheEffectiveUserEachCall) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop and regain the effective user";
  EXPECT_TRUE(query_process_elevated());
  ASSERT_EQ(::seteuid(65534), 0);
  const bool while_nobody = query_process_elevated();
  ASSERT_EQ(::seteuid(0), 0);
  EXPECT_FALSE(while_nobody);
  EXPECT_TRUE(query_process_elevated());
}

// Sets the calling thread's effective capabilities, keeping the permitted
// and inheritable sets.
bool set_effective_capabilities(std::uint64_t mask) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[0].effective = static_cast<std::uint32_t>(mask);
  data[1].effective = static_cast<std::uint32_t>(mask >> 32);
  return ::syscall(SYS_capset, &header, data) == 0;
}

TEST(ProcessElevated, WithoutRootOnlyEffectiveNetAdminCounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold capabilities as another user";
  // Leaving effective root clears the effective set and keeps the permitted
  // one, from which each case raises its own set.
  ASSERT_EQ(::seteuid(65534), 0);
  const struct {
    std::uint64_t effective;
    bool expected;
  } cases[] = {
      {0, false},
      {std::uint64_t{1} << CAP_NET_RAW, false},
      {std::uint64_t{1} << CAP_SYS_ADMIN, false},
      {std::uint64_t{1} << CAP_NET_ADMIN, true},
      {(std::uint64_t{1} << CAP_NET_ADMIN) | (std::uint64_t{1} << CAP_NET_RAW), true},
  };
  std::vector<int> answers;
  for (const auto& c : cases) {
    answers.push_back(set_effective_capabilities(c.effective) ? (query_process_elevated() ? 1 : 0) : -1);
  }
  ASSERT_EQ(::seteuid(0), 0);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i], cases[i].expected ? 1 : 0);
  }
  EXPECT_TRUE(query_process_elevated());
}

TEST(UserLocaleName, MapsPosixLocaleVariables) {
  struct Case {
    std::optional<std::string> lc_all, lc_messages, lang;
    std::string expected;
  };
  const std::optional<std::string> unset;
  const std::vector<Case> cases = {
      {unset, unset, "en_US.UTF-8", "en-US"},
      {unset, unset, "de_DE", "de-DE"},
      {unset, unset, "fr", "fr"},
      {unset, unset, "sr_RS.UTF-8@latin", "sr-RS"},
      {unset, unset, "es_419.UTF-8", "es-419"},
      {unset, unset, "EN_us", "en-US"},
      {unset, unset, "C", ""},
      {unset, unset, "C.UTF-8", ""},
      {unset, unset, "POSIX", ""},
      {unset, unset, "", ""},
      {unset, unset, "not a locale", ""},
      {unset, unset, unset, ""},
      {"pt_BR.UTF-8", "ja_JP", "en_US.UTF-8", "pt-BR"},
      {unset, "ja_JP.eucJP", "en_US.UTF-8", "ja-JP"},
      {"", "", "en_GB.UTF-8", "en-GB"},
      {"C", unset, "en_US.UTF-8", ""},
  };
  const EnvGuard guard({"LC_ALL", "LC_MESSAGES", "LANG"});
  for (const auto& c : cases) {
    SCOPED_TRACE("LC_ALL=" + c.lc_all.value_or("<unset>") + " LC_MESSAGES=" +
                 c.lc_messages.value_or("<unset>") + " LANG=" + c.lang.value_or("<unset>"));
    EnvGuard::set("LC_ALL", c.lc_all);
    EnvGuard::set("LC_MESSAGES", c.lc_messages);
    EnvGuard::set("LANG", c.lang);
    EXPECT_EQ(user_locale_name(), c.expected);
  }
}

TEST(CurrentExecutablePath, IsThisTestProgram) {
  const auto path = current_executable_path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->is_absolute()) << *path;
  EXPECT_TRUE(fs::is_regular_file(*path)) << *path;
  EXPECT_TRUE(fs::equivalent(*path, "/proc/self/exe")) << *path;
}

TEST(GetEnv, DistinguishesEmptyFromUnset) {
  const EnvGuard guard({"TOVRA_TEST_VARIABLE"});
  ::setenv("TOVRA_TEST_VARIABLE", "value", 1);
  EXPECT_EQ(get_env("TOVRA_TEST_VARIABLE"), "value");
  ::setenv("TOVRA_TEST_VARIABLE", "", 1);
  EXPECT_EQ(get_env("TOVRA_TEST_VARIABLE"), "");
  ::unsetenv("TOVRA_TEST_VARIABLE");
  EXPECT_EQ(get_env("TOVRA_TEST_VARIABLE"), std::nullopt);
}

// ---- digests ----------------------------------------------------------------

TEST(Sha256, KnownDigests) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& [input, digest] : cases) {
    SCOPED_TRACE(input);
    const std::string got = sha256(input);
    EXPECT_EQ(got.size(), 32u);
    EXPECT_EQ(tovra::text::hex_lower(got), digest);
  }
}

// ---- protection of secrets --------------------------------------------------

// Points HOME at a fresh folder (XDG_CONFIG_HOME unset), so each test gets a
// user key of its own.
class ProtectTest : public ::testing::Test {
 protected:
  ProtectTest() { use_home(home_.path()); }

  static void use_home(const fs::path& home) {
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  fs::path key_folder() const { return home_.path() / ".config" / "tovra-protect"; }
  fs::path key_file() const { return key_folder() / "user.key"; }

  EnvGuard env_{{"HOME", "XDG_CONFIG_HOME"}};
  TempDir home_;
};

constexpr std::string_view kRefused = "protected data could not be decrypted";

TEST_F(ProtectTest, RoundTripsEmptyBinaryAndLargeData) {
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
  for (const std::string& plain : {std::string(), all_bytes, random_text(3 * 1024 * 1024 + 1)}) {
    SCOPED_TRACE(plain.size());
    const auto blob = protect_for_user(plain);
    ASSERT_TRUE(blob) << blob.error().message;
    EXPECT_EQ(blob->size(), plain.size() + 32);
    if (plain.size() >= 16) {
      EXPECT_EQ(blob->find(plain.substr(0, 16)), std::string::npos) << "plain text in the blob";
    }
    const auto back = unprotect_for_user(*blob);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_TRUE(*back == plain);
  }
}

TEST_F(ProtectTest, SamePlainTextGivesDifferentBlobs) {
  const auto a = protect_for_user("secret");
  const auto b = protect_for_user("secret");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST_F(ProtectTest, RefusesChangedOrCutBlobs) {
  const auto blob = protect_for_user("a secret worth keeping");
  ASSERT_TRUE(blob) << blob.error().message;
  // magic 0..3, nonce 4..15, cipher text 16..37, tag 38..53
  for (const std::size_t at : {std::size_t{0}, std::size_t{3}, std::size_t{4}, std::size_t{15},
                               std::size_t{16}, std::size_t{30}, blob->size() - 16, blob->size() - 1}) {
    SCOPED_TRACE(at);
    std::string changed = *blob;
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    const auto back = unprotect_for_user(changed);
    ASSERT_FALSE(back);
    EXPECT_TRUE(back.error().message.starts_with(kRefused)) << back.error().message;
  }
  for (const std::size_t keep : {std::size_t{0}, std::size_t{31}, blob->size() - 1}) {
    SCOPED_TRACE(keep);
    const auto back = unprotect_for_user(blob->substr(0, keep));
    ASSERT_FALSE(back);
    EXPECT_TRUE(back.error().message.starts_with(kRefused)) << back.error().message;
  }
  const auto extended = unprotect_for_user(*blob + "x");
  ASSERT_FALSE(extended);
  EXPECT_TRUE(extended.error().message.starts_with(kRefused));
}

TEST_F(ProtectTest, BlobOfAnotherUserIsRefused) {
  const auto blob = protect_for_user("mine");
  ASSERT_TRUE(blob) << blob.error().message;

  TempDir other_home;
  use_home(other_home.path());
  const auto back = unprotect_for_user(*blob);
  ASSERT_FALSE(back);
  EXPECT_TRUE(back.error().message.starts_with(kRefused)) << back.error().message;
  EXPECT_TRUE(fs::exists(other_home.path() / ".config" / "tovra-protect" / "user.key"));

  use_home(home_.path());
  const auto again = unprotect_for_user(*blob);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, "mine");
}

TEST_F(ProtectTest, KeyIsOwnerOnlyAndStable) {
  const auto blob = protect_for_user("x");
  ASSERT_TRUE(blob) << blob.error().message;
  EXPECT_EQ(mode_of(key_folder()), 0700u);
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(fs::file_size(key_file()), 32u);
  const std::string key = slurp(key_file());
  ASSERT_TRUE(protect_for_user("y"));
  EXPECT_EQ(slurp(key_file()), key);
  // Nothing left over from creating it.
  EXPECT_EQ(std::distance(fs::directory_iterator(key_folder()), fs::directory_iterator()), 1);
}

TEST_F(ProtectTest, XdgConfigHomeTakesPrecedence) {
  TempDir config;
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  ASSERT_TRUE(protect_for_user("x"));
  EXPECT_TRUE(fs::exists(config.path() / "tovra-protect" / "user.key"));
  EXPECT_FALSE(fs::exists(key_file()));
}

TEST_F(ProtectTest, RefusesAnUnsafeOrDamagedKeyFile) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    std::size_t size;
    const char* expected_text;
  };
  const uid_t me = ::geteuid();
  const std::vector<Case> cases = {
      {"group and others can read", 0644, me, 32, "accessible by group or others (mode 0644)"},
      {"group can read", 0640, me, 32, "accessible by group or others (mode 0640)"},
      {"another owner", 0600, me + 4242, 32, "not owned by the current user"},
      {"too short", 0600, me, 31, "damaged"},
      {"too long", 0600, me, 33, "damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    use_home(home.path());
    const fs::path folder = home.path() / ".config" / "tovra-protect";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path key = folder / "user.key";
    spill(key, std::string(c.size, 'k'));
    ASSERT_EQ(::chmod(key.c_str(), c.mode), 0);
    if (c.owner != me) {
      if (me != 0) continue;  // only root can give a file away
      ASSERT_EQ(::chown(key.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    }

    const auto blob = protect_for_user("x");
    ASSERT_FALSE(blob);
    EXPECT_NE(blob.error().message.find(key.string()), std::string::npos) << blob.error().message;
    EXPECT_NE(blob.error().message.find(c.expected_text), std::string::npos) << blob.error().message;
    const auto back = unprotect_for_user(std::string(64, '\0').replace(0, 4, "TVP\x01"));
    ASSERT_FALSE(back);
    // The unsafe file is left for the user to look at, not replaced.
    EXPECT_EQ(slurp(key), std::string(c.size, 'k'));
  }
}

TEST_F(ProtectTest, ProcessesRacingToCreateTheKeyEndWithOne) {
  constexpr int kProcesses = 8;
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  struct Child {
    pid_t pid;
    int out;
  };
  std::vector<Child> children;
  for (int i = 0; i < kProcesses; ++i) {
    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(start[1]);
      ::close(result[0]);
      char go;
      (void)!::read(start[0], &go, 1);  // wait until the parent lets all go
      const auto blob = protect_for_user("raced");
      if (!blob) ::_exit(1);
      (void)!::write(result[1], blob->data(), blob->size());
      ::_exit(0);
    }
    ::close(result[1]);
    children.push_back({pid, result[0]});
  }
  ::close(start[0]);
  ::close(start[1]);  // releases every child at once

  std::vector<std::string> blobs;
  for (const auto& child : children) {
    std::string blob;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(child.out, buffer, sizeof buffer)) > 0) blob.append(buffer, static_cast<std::size_t>(n));
    ::close(child.out);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    blobs.push_back(blob);
  }
  for (const auto& blob : blobs) {
    const auto back = unprotect_for_user(blob);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, "raced");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(key_folder()), fs::directory_iterator()), 1);
}

// Without a runtime folder the single-instance lock lives in a folder of the
// user's own cache (never the shared temporary folder, where anyone could
// plant the file), closed to others under any umask, also when an earlier
// run left it open.
TEST(SingleInstanceLockPosix, WithoutRuntimeFolderTheLockIsInAnOwnerOnlyFolder) {
  TempDir dir;
  const fs::path folder = dir.path() / "cache" / "tovra-desktop";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::all);
  tovra::test::ScopedEnvVar runtime("XDG_RUNTIME_DIR", nullptr);
  tovra::test::ScopedEnvVar cache("XDG_CACHE_HOME", (dir.path() / "cache").string());
  const mode_t old = ::umask(002);
  auto held = tovra::platform::try_single_instance_lock("TovraTestLockPosix");
  ::umask(old);
  ASSERT_TRUE(held) << held.error().message;
  ASSERT_NE(*held, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_regular_file(folder / "TovraTestLockPosix.lock"));
  auto second = tovra::platform::try_single_instance_lock("TovraTestLockPosix");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, nullptr);
}

// A report to the maker says it comes from Linux, in the distribution's own
// words, whatever the environment's OS variable claims.
TEST(PosixSystemDescription, NamesLinuxAndTheDistribution) {
  const tovra::platform::SystemDescription system = tovra::platform::describe_system("Windows_NT");
  EXPECT_EQ(system.platform, "linux");
  EXPECT_EQ(system.device_model, "Linux Desktop");
  std::ifstream release("/etc/os-release");
  std::string expected = "Linux";
  for (std::string line; std::getline(release, line);) {
    if (line.starts_with("PRETTY_NAME=\"")) expected = line.substr(13, line.size() - 14);
  }
  EXPECT_EQ(system.os_version, expected);
}

}  // namespace
