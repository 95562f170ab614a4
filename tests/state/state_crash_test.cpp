// A process killed between two steps of a journalled write, or in the middle
// of replaying one, must leave files that the next start turns into either
// the old or the new state, never a mix. Needs fork and SIGKILL.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json/reader.h"
#include "desktop/state/store/state_transaction.h"
#include "tests/support/killed_in_child.h"
#include "tests/support/protect_env.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"

namespace {
// Renames left before the process kills itself; negative: never. Every
// durable write ends in exactly one rename, so this stops a replay after a
// chosen number of files.
std::atomic<int> g_renames_until_kill{-1};
// Set: the file system has no hard links, as FAT has none.
std::atomic<bool> g_no_hard_links{false};
}  // namespace

// Stand in for the C library's renameat (the state writer renames inside
// its folder's descriptor) and rename in this test program only.
extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  const int result = static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, 0));
  if (result == 0 && g_renames_until_kill.load() > 0 && --g_renames_until_kill == 0) ::raise(SIGKILL);
  return result;
}
extern "C" int rename(const char* from, const char* to) noexcept { return renameat(AT_FDCWD, from, AT_FDCWD, to); }
extern "C" int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) noexcept {
  if (g_no_hard_links.load()) {
    errno = EPERM;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_linkat, from_dir, from, to_dir, to, flags));
}

namespace tovra::state {
namespace {

namespace fs = std::filesystem;

using Files = std::map<std::string, std::optional<std::string>>;

const char* const kStateFiles[] = {"settings.json", "servers.json", "subscription.json", "device.hwid"};

Files read_state_files(const fs::path& folder) { return test::state_files(AppPaths::under(folder)); }

// A second name of a former file left in the folder.
bool has_kept_name(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".previous") return true;
  }
  return false;
}

TovraServer server(const std::string& id) {
  TovraServer s = test::bare_server(id, "trojan");
  s.raw = *json::parse(R"({"type":"trojan","password":"secret-)" + id + R"("})");
  return s;
}

AppStateData new_state() {
  AppStateData d = initial_runtime_state();
  d.servers = {server("n1"), server("n2")};
  d.selected_server_id = "n2";
  d.settings.theme = "frost";
  d.subscription.title = "New";
  return d;
}

class StateCrash : public testing::Test {
 protected:
  test::TempDir dir;
  test::ScopedConfigHome config{dir / "config"};

  // The recovery step of the next start over `base` (the loading that
  // follows it may migrate settings.json, which is a write of its own).
  static bool next_start(const fs::path& base) {
    TovraAppState state(AppPaths::under(base));
    auto recovered = recover_state_transaction(state);
    EXPECT_TRUE(recovered) << recovered.error().message;
    return recovered.value_or(false);
  }
};

struct Point {
  const char* name;
  JournalStep step;
  std::size_t index;
};
const Point kPoints[] = {
    {"journal written", JournalStep::JournalWritten, 0}, {"settings written", JournalStep::FileWritten, 0},
    {"servers written", JournalStep::FileWritten, 1},    {"subscription written", JournalStep::FileWritten, 2},
    {"identifier written", JournalStep::FileWritten, 3}, {"all files written", JournalStep::FilesWritten, 4},
    {"journal deleted", JournalStep::JournalDeleted, 4},
};

// With hard links the former files are kept under second names; without
// them their bytes are in the journal.
TEST_F(StateCrash, AKilledTransactionLeavesTheOldOrTheNewStateAfterTheNextStart) {
  for (const bool links : {true, false}) {
    for (const bool had_files : {true, false}) {
      for (const Point& p : kPoints) {
        SCOPED_TRACE(std::string(p.name) + (had_files ? ", old files" : ", first run") +
                     (links ? "" : ", no hard links"));
        const fs::path base =
            dir / (std::string(p.name) + (had_files ? "-old" : "-first") + (links ? "" : "-nolinks"));
        const fs::path expected_new = base.string() + "-written";
        fs::create_directories(base);
        fs::create_directories(expected_new);
        if (had_files) {
          TovraSettings old = default_settings();
          old.theme = "nova";
          old.socks_password = "old-password";
          old.settings_schema_version = 3;
          test::write_all(base / "settings.json", *serialize_settings(old));
          test::write_all(base / "servers.json", *serialize_servers({server("o1")}));
          test::write_all(base / "subscription.json", "{\n  \"title\": \"Old\"\n}");
          test::write_all(base / "device.hwid", "old-device-identifier-0001");
        }
        const Files old_files = read_state_files(base);

        const bool killed = test::killed_in_child([&] {
          g_no_hard_links = !links;
          // Each file is copied aside once written: protection makes the new
          // bytes different on every write.
          TovraAppState state(AppPaths::under(base), new_state(), [&](JournalStep step, std::size_t index) -> Status {
            if (step == JournalStep::FileWritten) {
              const char* name = kStateFiles[index];
              fs::copy_file(base / name, expected_new / name, fs::copy_options::overwrite_existing);
            }
            if (step == p.step && index == p.index) ::raise(SIGKILL);
            return ok();
          });
          (void)persist_state_transaction(state, "0f8fad5b-d9cb-469f-a165-70867728950e");
        });
        ASSERT_TRUE(killed);
        if (had_files && p.step == JournalStep::JournalWritten) {
          // The journal left names the former files, or holds them.
          auto journal = parse_transaction_journal(test::read_all(base / "runtime-transaction.json"));
          ASSERT_TRUE(journal);
          EXPECT_EQ(journal->version, links ? 2u : 1u);
          EXPECT_EQ(has_kept_name(base), links);
        }

        const bool recovered = next_start(base);
        const Files after = read_state_files(base);
        const Files new_files = read_state_files(expected_new);
        EXPECT_FALSE(fs::exists(base / "runtime-transaction.json"));
        EXPECT_FALSE(has_kept_name(base));
        const bool all_old = after == old_files;
        const bool all_new = after == new_files && new_files.at("device.hwid").has_value();
        EXPECT_TRUE(all_old || all_new);
        // The journal is gone only once every file is new.
        EXPECT_EQ(all_new, p.step == JournalStep::JournalDeleted);
        EXPECT_EQ(recovered, !all_new);
      }
    }
  }
}

TEST_F(StateCrash, AKilledTransactionNeverTouchesTheFilesItLeftOut) {
  // Only settings.json and subscription.json change: two files written.
  const Point points[] = {
      {"journal written", JournalStep::JournalWritten, 0}, {"settings written", JournalStep::FileWritten, 0},
      {"subscription written", JournalStep::FileWritten, 1}, {"all files written", JournalStep::FilesWritten, 2},
      {"journal deleted", JournalStep::JournalDeleted, 2},
  };
  const std::string hwid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const Point& p : points) {
    SCOPED_TRACE(p.name);
    const fs::path base = dir / p.name;
    fs::create_directories(base);
    std::optional<Point> kill_at;
    // The first write happens here; the child inherits what it remembers.
    TovraAppState state(AppPaths::under(base), new_state(), [&](JournalStep step, std::size_t index) -> Status {
      if (kill_at && step == kill_at->step && index == kill_at->index) ::raise(SIGKILL);
      return ok();
    });
    ASSERT_TRUE(persist_state_transaction(state, hwid));
    const Files old_files = read_state_files(base);

    const bool killed = test::killed_in_child([&] {
      state.data.with([](AppStateData& d) {
        d.settings.theme = "nova";
        d.subscription.title = "Newer";
      });
      kill_at = p;
      (void)persist_state_transaction(state, hwid);
    });
    ASSERT_TRUE(killed);

    next_start(base);
    const Files after = read_state_files(base);
    EXPECT_EQ(after.at("servers.json"), old_files.at("servers.json"));
    EXPECT_EQ(after.at("device.hwid"), old_files.at("device.hwid"));
    const auto settings = parse_settings_json(after.at("settings.json").value_or(""));
    const auto subscription = parse_subscription_meta_json(after.at("subscription.json").value_or(""));
    ASSERT_TRUE(settings && subscription);
    const bool settings_new = settings->theme == "nova";
    EXPECT_EQ(subscription->title == "Newer", settings_new);
    EXPECT_EQ(settings_new, p.step == JournalStep::JournalDeleted);
    if (!settings_new) {
      EXPECT_EQ(after, old_files);
    }
  }
}

TEST_F(StateCrash, AKilledReplayIsFinishedByTheNextStart) {
  const Files old_files = {{"settings.json", "{\n  \"theme\": \"nova\"\n}"},
                           {"servers.json", "[]"},
                           {"subscription.json", std::nullopt},
                           {"device.hwid", "old-device-identifier-0001"}};
  const StateFileKind kinds[] = {StateFileKind::Settings, StateFileKind::Servers, StateFileKind::Subscription,
                                 StateFileKind::Hwid};
  // The journal as written before second names (the bytes in it), and as
  // written now: each former file under a second name beside it.
  RuntimeTransactionJournal held{1, {}};
  RuntimeTransactionJournal kept{2, {}};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::optional<std::string>& former = old_files.at(kStateFiles[i]);
    held.previous.push_back({kinds[i], former});
    const std::string name = std::string(".") + kStateFiles[i] + ".0f8fad5b-d9cb-469f-a165-70867728950e.previous";
    kept.previous.push_back({kinds[i], std::nullopt, former ? name : std::string()});
  }

  // The replay puts three files back; stop it after the first and the second.
  for (const RuntimeTransactionJournal* journal : {&held, &kept}) {
    for (const int renames : {1, 2}) {
      SCOPED_TRACE("version " + std::to_string(journal->version) + ", killed after " + std::to_string(renames) +
                   " restored file(s)");
      const fs::path base = dir / ("replay-" + std::to_string(journal->version) + "-" + std::to_string(renames));
      for (const char* name : kStateFiles) test::write_all(base / name, std::string("new ") + name);
      for (std::size_t i = 0; i < 4; ++i) {
        const RuntimeFileJournalEntry& e = journal->previous[i];
        if (!e.kept_as.empty()) test::write_all(base / e.kept_as, *old_files.at(kStateFiles[i]));
      }
      test::write_all(base / "runtime-transaction.json", serialize_transaction_journal(*journal));

      const bool killed = test::killed_in_child([&] {
        g_renames_until_kill = renames;
        TovraAppState state(AppPaths::under(base));
        (void)recover_state_transaction(state);
      });
      ASSERT_TRUE(killed);
      // Half restored, and the journal still says how to finish.
      const Files between = read_state_files(base);
      EXPECT_NE(between, old_files);
      ASSERT_TRUE(fs::exists(base / "runtime-transaction.json"));

      EXPECT_TRUE(next_start(base));
      EXPECT_EQ(read_state_files(base), old_files);
      EXPECT_FALSE(fs::exists(base / "runtime-transaction.json"));
      EXPECT_FALSE(has_kept_name(base));
    }
  }
}

}  // namespace
}  // namespace tovra::state
