/*
 * Runs state transactions against real files in a temporary folder and checks that a change either
 * reaches the disk with the journal gone or leaves the former bytes in place. A test builds a
 * state through the fixture, plants or alters files, calls `persist_state_transaction` or
 * `recover_state_transaction`, and compares snapshots taken before and after. The hook given to
 * the state runs at the journal steps: tests use it to read the journal while it still exists, to
 * fail at a chosen point, or both. Several tests persist the same state repeatedly, because what
 * was last written decides which files the next call journals. The last tests cover the journal's
 * text form alone, without files.
 */
#include "desktop/state/store/state_transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/json/reader.h"
#include "desktop/state/store/durable.h"
#include "tests/support/protect_env.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"

namespace tovra::state {
namespace {

namespace fs = std::filesystem;
using test::server;

// Compared in full by the tests. This one stands for journal text that cannot be read or that
// gives a second name it may not give; `kUnsupported` stands for text that reads well but has a
// version or an empty list that replay does not accept.
constexpr std::string_view kCorrupt = "runtime transaction journal is corrupt; automatic overwrite was blocked";
constexpr std::string_view kUnsupported = "runtime transaction journal has an unsupported format";
// A prefix: the path and the system error follow it. It holds no characters special to a regular
// expression, so the capture test can paste it into a pattern as it is.
constexpr std::string_view kCapture = "failed to capture persistent file before transaction: ";

// The journal as it stood when the transaction had just written it, and
// each entry's former content as the journal kept it: in its own text or
// under the second name it gives (read then).
struct JournalProbe {
  // Stays empty when no journal was written or when its text did not parse, so tests assert on it
  // before they look inside.
  std::optional<RuntimeTransactionJournal> seen;
  // Runs parallel to `seen->previous`: same length, same order, and no value where the file did
  // not exist. It has to be filled inside the hook, since the second names are gone once the
  // transaction ends.
  std::vector<std::optional<std::string>> former;
  // Counts the calls for every step, not just JournalWritten, so zero shows that the transaction
  // ended before its first step.
  int hook_calls = 0;
};

class StateTransaction : public testing::Test {
 protected:
  // Must be declared before `config`, whose initializer uses it. Members are destroyed in reverse
  // order, so the config scope also ends before the folder object does.
  test::TempDir dir;
  test::ScopedConfigHome config{dir / "config"};

  // A state over `base` with servers a and b, b selected.
  static std::unique_ptr<TovraAppState> make_state(const fs::path& base, JournalStepHook hook = {}) {
    // Made up front because tests list the folder, and `directory_iterator` throws when it does
    // not exist.
    fs::create_directories(base);
    AppStateData data = initial_runtime_state();
    data.servers = {server("a"), server("b")};
    data.selected_server_id = "b";
    // This theme and the title below are markers: `write_old_files` uses "nova" instead, so a
    // check on the theme can tell new settings from old ones.
    data.settings.theme = "frost";
    data.subscription.title = "New title";
    // The hook is fixed from here on. A test that needs other behaviour in a later transaction
    // lets its hook capture a flag by reference and flips that.
    return std::make_unique<TovraAppState>(AppPaths::under(base), std::move(data), std::move(hook));
  }

  // Reads the journal at JournalWritten into `probe`.
  static JournalStepHook probing(JournalProbe& probe, const fs::path& journal_file) {
    // The probe is captured by reference and must outlive the state. The path is copied, because
    // callers pass a member of a temporary `AppPaths`.
    return [&probe, journal_file](JournalStep step, std::size_t) -> Status {
      ++probe.hook_calls;
      if (step == JournalStep::JournalWritten) {
        auto parsed = parse_transaction_journal(test::read_all(journal_file));
        // Text that does not parse leaves an earlier value in place, which is one reason why tests
        // reset the probe between two transactions.
        if (parsed) probe.seen = *parsed;
        probe.former.clear();
        // The conditional yields a temporary vector, which the range-for keeps alive for the whole
        // loop. A journal that did not parse gives an empty one, so `former` ends up empty too.
        for (const RuntimeFileJournalEntry& e : parsed ? parsed->previous : std::vector<RuntimeFileJournalEntry>{}) {
          const fs::path kept = journal_file.parent_path() / e.kept_as;
          // An entry names a second file or holds the content itself. With an empty `kept_as` the
          // path above is just the folder, and it is not read.
          probe.former.push_back(e.kept_as.empty() ? e.previous : std::optional(test::read_all(kept)));
        }
      }
      return ok();
    };
  }
};

using Files = test::StateFiles;

// The four state files and the journal: content, or absent.
Files snapshot(const AppPaths& p) { return test::state_files(p, /*with_journal=*/true); }

// A temporary file of a write, or a second name of a former file, left in
// the folder.
bool has_leftover_file(const fs::path& folder) {
  // Does not descend into subfolders, so a test with files in two folders has to ask once for
  // each.
  for (const auto& entry : fs::directory_iterator(folder)) {
    // `extension()` takes the part from the last dot, so `.settings.json.<identifier>.previous`
    // counts as `.previous`.
    if (entry.path().extension() == ".pending" || entry.path().extension() == ".previous") return true;
  }
  return false;
}

// Old contents as an earlier run left them; `subscription.json` never existed.
void write_old_files(const AppPaths& p) {
  TovraSettings old = default_settings();
  old.theme = "nova";
  old.selected_server_id = "z";
  old.socks_password = "old-password";
  // Serializing the same settings again would not give the same bytes, as protection varies them.
  // Tests therefore compare with a snapshot of what was planted here instead of building the text
  // anew.
  test::write_all(p.settings_file, *serialize_settings(old));
  test::write_all(p.servers_file, *serialize_servers({server("z")}));
  // The line end is deliberate input: a transaction writes the identifier without one, so a
  // rollback that rewrote the value instead of restoring the bytes would show.
  test::write_all(p.hwid_file, "old-device-identifier-0001\n");
}

TEST_F(StateTransaction, FirstRunJournalsEveryFileAsAbsentAndLeavesNoJournal) {
  struct Case {
    const char* name;
    std::optional<std::string> hwid;
    // The order matters: it is the order of the journal's entries, and the injected failure test
    // counts the written files by the same positions.
    std::vector<StateFileKind> kinds;
  } cases[] = {
      {"without identifier", std::nullopt,
       {StateFileKind::Settings, StateFileKind::Servers, StateFileKind::Subscription}},
      {"with identifier", "0f8fad5b-d9cb-469f-a165-70867728950e",
       {StateFileKind::Settings, StateFileKind::Servers, StateFileKind::Subscription, StateFileKind::Hwid}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as a folder name, so no case sees files of another.
    const fs::path base = dir / c.name;
    JournalProbe probe;
    auto state = make_state(base, probing(probe, AppPaths::under(base).transaction_journal_file));
    auto done = persist_state_transaction(*state, c.hwid);
    ASSERT_TRUE(done) << done.error().message;

    ASSERT_TRUE(probe.seen);
    // No former file is kept under a second name here, so the journal has version 1. A rewrite,
    // which does keep such names, is expected to have version 2.
    EXPECT_EQ(probe.seen->version, 1u);
    std::vector<StateFileKind> kinds;
    for (const auto& e : probe.seen->previous) {
      kinds.push_back(e.kind);
      // No former content means the file did not exist, which tells a replay to delete it.
      EXPECT_FALSE(e.previous);
    }
    EXPECT_EQ(kinds, c.kinds);

    const Files files = snapshot(state->paths);
    EXPECT_FALSE(files.at("runtime-transaction.json"));
    // A missing file becomes an empty text, so it fails the assertion below instead of throwing.
    auto settings = parse_settings_json(files.at("settings.json").value_or(""));
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->theme, "frost");
    auto servers = parse_servers_json(files.at("servers.json").value_or(""));
    ASSERT_TRUE(servers);
    ASSERT_EQ(servers->size(), 2u);
    // Looks at the second server to show that both the order of the list and the protected part of
    // a record survive the round trip.
    EXPECT_EQ((*servers)[1].raw, server("b").raw);
    auto subscription = parse_subscription_meta_json(files.at("subscription.json").value_or(""));
    ASSERT_TRUE(subscription);
    EXPECT_EQ(subscription->title, "New title");
    // Without an identifier both sides are empty, so this also checks that no device.hwid was
    // created.
    EXPECT_EQ(files.at("device.hwid"), c.hwid);  // exact bytes, no line end
    EXPECT_FALSE(has_leftover_file(base));
  }
}

TEST_F(StateTransaction, NoStateFileChangesBeforeTheJournalIsInPlace) {
  const fs::path base = dir / "data";
  // Optional so that a hook that never reached the step is told apart from one that saw no files.
  std::optional<Files> at_journal;
  auto state = make_state(base, [&](JournalStep step, std::size_t) -> Status {
    // Taken without the journal, which exists at this moment and would make the snapshot differ
    // from `before`.
    if (step == JournalStep::JournalWritten) at_journal = test::state_files(AppPaths::under(base));
    return ok();
  });
  write_old_files(state->paths);
  const Files before = test::state_files(state->paths);
  ASSERT_TRUE(persist_state_transaction(*state, "0f8fad5b-d9cb-469f-a165-70867728950e"));
  ASSERT_TRUE(at_journal);
  EXPECT_EQ(*at_journal, before);
  // Guards the check above: a transaction that wrote nothing at all would pass that one as well.
  EXPECT_NE(test::state_files(state->paths), before);
  EXPECT_FALSE(has_leftover_file(base));
}

TEST_F(StateTransaction, WithoutIdentifierDeviceHwidIsNeverTouched) {
  // A folder in its place would fail any read or write of it.
  const fs::path base = dir / "data";
  test::write_all(base / "device.hwid" / "inside", "keep");
  JournalProbe probe;
  auto state = make_state(base, probing(probe, AppPaths::under(base).transaction_journal_file));
  auto done = persist_state_transaction(*state, std::nullopt);
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_TRUE(probe.seen);
  // The kind must not appear even as an absent entry, since a replay of such an entry would delete
  // the file.
  for (const auto& e : probe.seen->previous) EXPECT_NE(e.kind, StateFileKind::Hwid);
  EXPECT_EQ(test::read_all(base / "device.hwid" / "inside"), "keep");
}

TEST_F(StateTransaction, SettingsCarryTheSelectedServerOfTheState) {
  struct Case {
    const char* name;
    // The state's own field is the source. With no value, settings.json gets an empty string, not
    // a missing selection carried over from elsewhere.
    std::optional<std::string> selected;
    const char* written;
  } cases[] = {{"selected", "b", "b"}, {"none selected", std::nullopt, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = make_state(dir / c.name);
    state->data.with([&](AppStateData& d) {
      // A value neither case expects, so if the old field were written unchanged both cases would
      // fail.
      d.settings.selected_server_id = "stale";
      d.selected_server_id = c.selected;
    });
    ASSERT_TRUE(persist_state_transaction(*state, std::nullopt));
    auto settings = parse_settings_json(test::read_all(state->paths.settings_file));
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->selected_server_id, c.written);
    // The transaction also puts the selection into the settings held in memory, so the state and
    // the file agree afterwards.
    EXPECT_EQ(state->data.with([](AppStateData& d) { return d.settings.selected_server_id; }), c.written);
  }
}

TEST_F(StateTransaction, AnInjectedFailureRollsEveryFileBackToItsOldBytes) {
  struct Point {
    const char* name;
    JournalStep step;
    // For FileWritten this is the position of the file just written, 0 to 3. For FilesWritten it
    // is the number of files, which is 4 here because an identifier is given and all four records
    // are new.
    std::size_t index;
  } points[] = {
      {"after journal", JournalStep::JournalWritten, 0},   {"after settings", JournalStep::FileWritten, 0},
      {"after servers", JournalStep::FileWritten, 1},      {"after subscription", JournalStep::FileWritten, 2},
      {"after identifier", JournalStep::FileWritten, 3},   {"after all files", JournalStep::FilesWritten, 4},
  };
  // The two rounds undo in different ways: with old files three are put back and subscription.json
  // is deleted; on a first run all four are deleted.
  for (const bool had_files : {true, false}) {
    for (const Point& p : points) {
      SCOPED_TRACE(std::string(p.name) + (had_files ? ", old files" : ", first run"));
      const fs::path base = dir / (std::string(p.name) + (had_files ? "-old" : "-new"));
      auto state = make_state(base, [&](JournalStep step, std::size_t index) -> Status {
        // Both step and index must match; with the step alone, the four FileWritten points would
        // all fail at the first file.
        if (step == p.step && index == p.index) return fail("injected");
        return ok();
      });
      if (had_files) write_old_files(state->paths);
      const Files before = snapshot(state->paths);

      auto done = persist_state_transaction(*state, "0f8fad5b-d9cb-469f-a165-70867728950e");
      ASSERT_FALSE(done);
      // The suffix is part of the contract: it tells the caller that the old files are back on
      // disk.
      EXPECT_EQ(done.error().message, "injected; durable rollback succeeded");
      // The snapshot includes the journal, so this also shows that a successful rollback removes
      // it.
      EXPECT_EQ(snapshot(state->paths), before);
      EXPECT_FALSE(has_leftover_file(base));
    }
  }
}

TEST_F(StateTransaction, AFailureAfterTheJournalIsGoneClaimsNoRollback) {
  // Once the journal is deleted the transaction has taken effect.
  auto state = make_state(dir / "data", [](JournalStep step, std::size_t) -> Status {
    if (step == JournalStep::JournalDeleted) return fail("injected");
    return ok();
  });
  write_old_files(state->paths);
  auto done = persist_state_transaction(*state, std::nullopt);
  ASSERT_FALSE(done);
  // No rollback suffix, because none was tried: with the journal gone there is no record left to
  // roll back from.
  EXPECT_EQ(done.error().message, "injected");
  const Files files = snapshot(state->paths);
  EXPECT_FALSE(files.at("runtime-transaction.json"));
  auto settings = parse_settings_json(files.at("settings.json").value_or(""));
  ASSERT_TRUE(settings);
  // The new settings stay on disk although the call returned an error. A caller can't conclude
  // from the error alone that the old files are back.
  EXPECT_EQ(settings->theme, "frost");
}

TEST_F(StateTransaction, AFailedRollbackKeepsTheJournalForTheNextStart) {
  // Filled in after the state exists. The hook holds a reference and first runs during the persist
  // call, by which time the path is set.
  fs::path servers_file;
  auto state = make_state(dir / "data", [&](JournalStep step, std::size_t index) -> Status {
    // Index 0 means that settings.json has just been replaced and servers.json has not been
    // written yet, so the obstacle meets the rollback and not the forward write.
    if (step == JournalStep::FileWritten && index == 0) {
      // servers.json did not exist; a non-empty folder there cannot be removed.
      test::write_all(servers_file / "obstacle", "x");
      return fail("injected");
    }
    return ok();
  });
  servers_file = state->paths.servers_file;
  test::write_all(state->paths.settings_file, "{\"theme\": \"nova\"}");
  const std::string old_settings = test::read_all(state->paths.settings_file);

  auto done = persist_state_transaction(*state, std::nullopt);
  ASSERT_FALSE(done);
  // Matches the whole message but leaves the system's text and number open, since they differ
  // between platforms.
  EXPECT_TRUE(std::regex_match(done.error().message,
                               std::regex(R"(injected; durable rollback failed: .+ \(os error \d+\))")))
      << done.error().message;
  // The journal holds the record that the old state can be restored from, so a rollback that did
  // not finish must leave it behind.
  ASSERT_TRUE(fs::exists(state->paths.transaction_journal_file));

  // With the obstacle gone, the next recovery finishes the rollback.
  fs::remove_all(servers_file);
  auto replayed = recover_state_transaction(*state);
  ASSERT_TRUE(replayed) << replayed.error().message;
  // True says that a journal was found and replayed; without one, recovery succeeds with false.
  EXPECT_TRUE(*replayed);
  EXPECT_EQ(test::read_all(state->paths.settings_file), old_settings);
  EXPECT_FALSE(fs::exists(state->paths.servers_file));
  EXPECT_FALSE(fs::exists(state->paths.subscription_file));
  EXPECT_FALSE(fs::exists(state->paths.transaction_journal_file));
}

TEST_F(StateTransaction, ALeftOverJournalIsReplayedBeforeTheNextTransaction) {
  const fs::path base = dir / "data";
  JournalProbe probe;
  auto state = make_state(base, probing(probe, AppPaths::under(base).transaction_journal_file));
  // Stands for a run that stopped in the middle: the file holds new content while the journal
  // below still has the old.
  test::write_all(state->paths.settings_file, "half-written new settings");
  test::write_all(state->paths.transaction_journal_file,
                  serialize_transaction_journal({1, {{StateFileKind::Settings, "old settings"}}}));

  ASSERT_TRUE(persist_state_transaction(*state, std::nullopt));
  ASSERT_TRUE(probe.seen);
  // Guards the two accesses at position 0 below, as `former` has the same length as this list.
  ASSERT_FALSE(probe.seen->previous.empty());
  EXPECT_EQ(probe.seen->previous[0].kind, StateFileKind::Settings);
  // Proves the order of work. Had the new transaction captured the file before replaying, its
  // journal would hold "half-written new settings".
  EXPECT_EQ(probe.former[0], "old settings");
}

constexpr std::string_view kHwid = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The form of a second name: a dot, the state file's own name, a dot, an identifier and
// `.previous`. Fixed identifiers let the tests plant the file and name it in a journal.
constexpr const char* kKeptSettings = ".settings.json.0f8fad5b-d9cb-469f-a165-70867728950e.previous";
constexpr const char* kKeptServers = ".servers.json.1b4e28ba-2fa1-11d2-883f-0016d3cca427.previous";

TEST_F(StateTransaction, AJournalThatCannotBeUsedBlocksEveryTransaction) {
  RuntimeTransactionJournal real{1, {{StateFileKind::Settings, "{\n  \"theme\": \"nova\"\n}"},
                                     {StateFileKind::Servers, std::nullopt}}};
  // A well-formed journal whose first half serves as the cut-off case; half of it lacks the
  // closing brackets and so cannot be read.
  const std::string real_text = serialize_transaction_journal(real);
  struct Case {
    const char* name;
    std::string journal;
    // The empty list and version 3 pass the reader and are refused afterwards, hence
    // `kUnsupported`. The others are refused by the reader or for the second name they give, hence
    // `kCorrupt`.
    std::string_view error;
  } cases[] = {
      {"empty list", R"({"version":1,"previous":[]})", kUnsupported},
      {"version 3", R"({"version":3,"previous":[{"kind":"settings","previous":"x"}]})", kUnsupported},
      {"version 3 positional", R"([3,[["hwid",null]]])", kUnsupported},
      {"cut off", real_text.substr(0, real_text.size() / 2), kCorrupt},
      {"empty file", "", kCorrupt},
      {"missing list", R"({"version":1})", kCorrupt},
      {"unknown kind", R"({"version":1,"previous":[{"kind":"config"}]})", kCorrupt},
      {"not UTF-8", "{\"version\":1,\"previous\":[{\"kind\":\"settings\",\"previous\":\"\xff\"}]}", kCorrupt},
      // A second name is one of this program's, for the entry's own file.
      {"kept name of another file", std::string(R"({"version":2,"previous":[{"kind":"servers","kept_as":")") + kKeptSettings + "\"}]}",
       kCorrupt},
      {"kept name outside the folder", R"({"version":2,"previous":[{"kind":"settings","kept_as":"../settings.json"}]})",
       kCorrupt},
      {"kept name of a state file", R"({"version":2,"previous":[{"kind":"settings","kept_as":"servers.json"}]})",
       kCorrupt},
      {"kept and held", std::string(R"({"version":2,"previous":[{"kind":"settings","previous":"x","kept_as":")") + kKeptSettings +
       "\"}]}", kCorrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = make_state(dir / c.name);
    test::write_all(state->paths.settings_file, "settings the user had");
    test::write_all(state->paths.transaction_journal_file, c.journal);
    // Exists on disk so that the journals that name it are refused for the entry itself and not
    // because the file is missing.
    test::write_all(dir / c.name / kKeptSettings, "kept settings");
    const Files before = snapshot(state->paths);

    auto replayed = recover_state_transaction(*state);
    ASSERT_FALSE(replayed);
    EXPECT_EQ(replayed.error().message, c.error);
    // Twice, because the first refusal must not remove or replace the journal: a second attempt
    // would then go through and overwrite the user's files.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto done = persist_state_transaction(*state, std::nullopt);
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message, c.error);
    }
    EXPECT_EQ(snapshot(state->paths), before);
    // A journal that cannot be used cannot say which second names it holds. The sweep of unheld
    // names must therefore not run, or it could delete the last copy of a former file.
    EXPECT_EQ(test::read_all(dir / c.name / kKeptSettings), "kept settings");
  }
}

TEST_F(StateTransaction, ReplayDeletesFilesThatDidNotExistAndRestoresTheOthers) {
  auto state = make_state(dir / "data");
  // With no journal there is nothing to do, and that counts as success, not as an error.
  auto nothing = recover_state_transaction(*state);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);

  test::write_all(state->paths.settings_file, "new settings");
  test::write_all(state->paths.servers_file, "new servers");
  // Not named in the journal below, so the replay has to leave it alone.
  test::write_all(state->paths.subscription_file, "untouched");
  // A missing `previous` and a null one both mean that the file did not exist. device.hwid is
  // absent already, so deleting a file that is not there must count as done.
  test::write_all(state->paths.transaction_journal_file,
                  R"({"version":1,"previous":[{"kind":"settings"},{"kind":"hwid","previous":null},)"
                  R"({"kind":"servers","previous":"old \"servers\"\n"}]})");
  auto replayed = recover_state_transaction(*state);
  ASSERT_TRUE(replayed) << replayed.error().message;
  EXPECT_TRUE(*replayed);
  const Files files = snapshot(state->paths);
  EXPECT_FALSE(files.at("settings.json"));
  EXPECT_FALSE(files.at("device.hwid"));
  EXPECT_EQ(files.at("servers.json"), "old \"servers\"\n");
  EXPECT_EQ(files.at("subscription.json"), "untouched");
  EXPECT_FALSE(files.at("runtime-transaction.json"));
}

// The journal of this program's rewrites: former files kept under second
// names, put back by a rename each. A name already gone was put back
// before; names that no journal holds are swept, other files stay.
TEST_F(StateTransaction, ReplayPutsKeptFilesBackAndSweepsNamesNoJournalHolds) {
  auto state = make_state(dir / "data");
  const fs::path base = dir / "data";
  const std::string stray = ".subscription.json.6ba7b810-9dad-41d1-80b4-00c04fd430c8.previous";
  // Each misses one part of the form: the first ends in `.pending`, the second is for a file that
  // is not a state file, the third lacks the leading dot and the identifier.
  const std::string others[] = {".servers.json.0f8fad5b-d9cb-469f-a165-70867728950e.pending",
                                ".notes.json.0f8fad5b-d9cb-469f-a165-70867728950e.previous", "settings.json.previous"};
  test::write_all(state->paths.settings_file, "new settings");
  test::write_all(state->paths.servers_file, "new servers");
  test::write_all(state->paths.hwid_file, "new identifier");
  // Only the second name for servers.json is planted. The one for settings.json, also named in the
  // journal, is left out on purpose to stand for a replay that was cut after its first rename.
  test::write_all(base / kKeptServers, "old servers");
  test::write_all(base / stray, "left by a cut");
  for (const std::string& name : others) test::write_all(base / name, "not the journal's");
  // One journal with all the forms an entry can take: two kept names, an absent file and content
  // held in the text. Each entry must be handled by its own form, not by the version.
  test::write_all(state->paths.transaction_journal_file,
                  std::string(R"({"version":2,"previous":[{"kind":"servers","kept_as":")") + kKeptServers +
                      R"("},{"kind":"settings","kept_as":")" + kKeptSettings +
                      R"("},{"kind":"subscription"},{"kind":"hwid","previous":"old identifier"}]})");

  auto replayed = recover_state_transaction(*state);
  ASSERT_TRUE(replayed) << replayed.error().message;
  EXPECT_TRUE(*replayed);
  const Files files = snapshot(state->paths);
  EXPECT_EQ(files.at("servers.json"), "old servers");
  EXPECT_EQ(files.at("settings.json"), "new settings") << "its second name was gone: it was back already";
  EXPECT_FALSE(files.at("subscription.json"));
  EXPECT_EQ(files.at("device.hwid"), "old identifier");
  EXPECT_FALSE(files.at("runtime-transaction.json"));
  // The second name is used up by the rename, so it must not remain as a further copy.
  EXPECT_FALSE(fs::exists(base / kKeptServers));
  EXPECT_FALSE(fs::exists(base / stray));
  for (const std::string& name : others) EXPECT_TRUE(fs::exists(base / name)) << name;

  // Without a journal, a start sweeps the names a cut left all the same.
  test::write_all(base / stray, "left by a cut");
  auto nothing = recover_state_transaction(*state);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  EXPECT_FALSE(fs::exists(base / stray));

  // A second name that is not a plain file is not moved into place: a link
  // (a folder where the test system makes no links).
#ifdef _WIN32
  fs::create_directory(base / kKeptServers);
#else
  // The link points at nothing. A check that follows links would find no file there and take the
  // entry for one already put back.
  fs::create_symlink(base / "elsewhere", base / kKeptServers);
#endif
  // The well-formed name passes the check on names, so the refusal below comes from what lies on
  // disk under it.
  test::write_all(state->paths.transaction_journal_file,
                  std::string(R"({"version":2,"previous":[{"kind":"servers","kept_as":")") + kKeptServers + "\"}]}");
  auto refused = recover_state_transaction(*state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kCorrupt);
  // The refusal must come before servers.json is touched, so the content from the first replay is
  // still there.
  EXPECT_EQ(test::read_all(state->paths.servers_file), "old servers");
}

// A rewrite journals each former file by a second name, not its bytes: the
// journal stays small however long the list, and the name holds the old
// bytes until the journal is gone.
TEST_F(StateTransaction, ARewriteKeepsTheFormerFilesUnderSecondNames) {
  const fs::path base = dir / "data";
  JournalProbe probe;
  auto state = make_state(base, probing(probe, AppPaths::under(base).transaction_journal_file));
  std::vector<TovraServer> many;
  // Enough servers to make servers.json far larger than the journal may become.
  for (int i = 0; i < 300; ++i) many.push_back(server("s" + std::to_string(i)));
  state->data.with([&](AppStateData& d) { d.servers = many; });
  // The first transaction finds no files and so has nothing to keep; the rewrite below is the one
  // under test.
  ASSERT_TRUE(persist_state_transaction(*state, std::string(kHwid)));
  const Files before = snapshot(state->paths);
  // Makes the size limit on the journal meaningful: with more than 30000 bytes in the list alone,
  // a journal under 1024 bytes cannot contain it.
  ASSERT_GT(before.at("servers.json")->size(), 30000u);

  // Drops the first transaction's journal and counts so that the checks below can only see the
  // rewrite.
  probe = {};
  state->data.with([](AppStateData& d) {
    d.settings.theme = "nova";
    d.servers = {server("c")};
  });
  auto done = persist_state_transaction(*state, "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_TRUE(probe.seen);
  EXPECT_EQ(probe.seen->version, 2u);
  // In journal order. subscription.json is missing because its record did not change.
  const char* const names[] = {"settings.json", "servers.json", "device.hwid"};
  ASSERT_EQ(probe.seen->previous.size(), std::size(names));
  for (std::size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(names[i]);
    // Empty although the file existed. In an entry with a second name this does not mean absent,
    // so a reader has to look at `kept_as` as well.
    EXPECT_FALSE(probe.seen->previous[i].previous);
    EXPECT_TRUE(probe.seen->previous[i].kept_as.starts_with(std::string(".") + names[i] + "."));
    // `former` was read through the second name while the hook ran, so it shows that the old bytes
    // were there after the journal was written.
    EXPECT_EQ(probe.former[i], before.at(names[i]));
  }
  EXPECT_LT(serialize_transaction_journal(*probe.seen).size(), 1024u);
  EXPECT_FALSE(has_leftover_file(base));
  EXPECT_EQ(*parse_servers_json(test::read_all(state->paths.servers_file)), std::vector<TovraServer>{server("c")});
}

// Where a state file has no second name beside the journal, its former
// bytes go into the journal as before, and a failure puts them back.
TEST_F(StateTransaction, AFormerFileWithoutASecondNameIsHeldInTheJournal) {
  const fs::path base = dir / "data";
  JournalProbe probe;
  // Takes the journal's path directly: it stays in the base folder while servers.json moves to
  // another one.
  const JournalStepHook probe_hook = probing(probe, base / "runtime-transaction.json");
  bool fail_next = false;
  AppPaths paths = AppPaths::under(base);
  // The second name must lie beside the journal. A state file in a different folder has none
  // there, which brings in the fallback.
  paths.servers_file = base / "lists" / "servers.json";
  fs::create_directories(base / "lists");
  AppStateData data = initial_runtime_state();
  data.servers = {server("a")};
  // Built by hand because `make_state` derives all paths from one folder.
  TovraAppState state(paths, std::move(data), [&](JournalStep step, std::size_t index) -> Status {
    // The probe goes first so that the journal is recorded also in the run that fails.
    TOVRA_TRY(probe_hook(step, index));
    // At this step both files have been replaced, so the rollback has to use both forms of entry:
    // a rename for settings.json and the bytes in the journal for servers.json.
    if (fail_next && step == JournalStep::FilesWritten) return fail("injected");
    return ok();
  });
  ASSERT_TRUE(persist_state_transaction(state, std::nullopt));
  const Files before = snapshot(state.paths);

  state.data.with([](AppStateData& d) {
    d.settings.theme = "frost";
    d.servers = {server("b")};
  });
  fail_next = true;
  probe = {};
  ASSERT_FALSE(persist_state_transaction(state, std::nullopt));
  ASSERT_TRUE(probe.seen);
  ASSERT_EQ(probe.seen->previous.size(), 2u);
  EXPECT_EQ(probe.seen->previous[0].kind, StateFileKind::Settings);
  EXPECT_FALSE(probe.seen->previous[0].kept_as.empty());
  // Compares the whole entry, which also checks that `kept_as` is empty.
  EXPECT_EQ(probe.seen->previous[1], (RuntimeFileJournalEntry{StateFileKind::Servers, before.at("servers.json")}));
  EXPECT_EQ(snapshot(state.paths), before);
  EXPECT_FALSE(has_leftover_file(base));
  EXPECT_FALSE(has_leftover_file(base / "lists"));
}

TEST_F(StateTransaction, AFileThatCannotBeCapturedStopsBeforeAnythingIsWritten) {
  const fs::path base = dir / "data";
  JournalProbe probe;
  auto state = make_state(base, probing(probe, AppPaths::under(base).transaction_journal_file));
  test::write_all(state->paths.subscription_file, "old subscription");
  // Makes settings.json a folder, which exists but cannot be read as a file. That must not be
  // taken for an absent file, or a rollback would delete it.
  test::write_all(state->paths.settings_file / "inside", "x");
  const Files before = snapshot(state->paths);

  auto done = persist_state_transaction(*state, "0f8fad5b-d9cb-469f-a165-70867728950e");
  ASSERT_FALSE(done);
  const std::string& error = done.error().message;
  EXPECT_TRUE(std::regex_match(error, std::regex(std::string(kCapture) + R"(.+ \(os error \d+\))"))) << error;
  // Capturing comes before the journal is written, so no step was reached and there is nothing to
  // roll back.
  EXPECT_EQ(probe.hook_calls, 0);
  EXPECT_EQ(snapshot(state->paths), before);
}

TEST_F(StateTransaction, BytesThatAreNotUtf8AreJournalledAndPutBackExactly) {
  // The length is given because the text contains a zero byte, where a plain conversion would
  // stop. The 8 bytes written and the literal's own terminator make 9.
  const std::string damaged = std::string("\xff\xfe old\0\x80", 9);
  for (const char* file : {"settings.json", "servers.json", "device.hwid"}) {
    SCOPED_TRACE(file);
    // The folder bears the name of the file it will contain, which keeps the three rounds apart.
    const fs::path base = dir / file;
    auto state = make_state(base, [](JournalStep step, std::size_t) -> Status {
      // The explicit `Status` gives both branches one type, as `fail` and `ok` need not return the
      // same.
      return step == JournalStep::FilesWritten ? Status(fail("injected")) : ok();
    });
    test::write_all(base / file, damaged);
    const Files before = snapshot(state->paths);

    auto done = persist_state_transaction(*state, "0f8fad5b-d9cb-469f-a165-70867728950e");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "injected; durable rollback succeeded");
    EXPECT_EQ(snapshot(state->paths), before);
    EXPECT_EQ(test::read_all(base / file), damaged);
  }
}

TEST_F(StateTransaction, ABlockedFileIsNeitherCapturedNorWrittenUntilTheUserReplacesIt) {
  const fs::path base = dir / "data";
  bool fail_next = false;
  JournalProbe probe;
  const JournalStepHook probe_hook = probing(probe, AppPaths::under(base).transaction_journal_file);
  auto state = make_state(base, [&](JournalStep step, std::size_t index) -> Status {
    TOVRA_TRY(probe_hook(step, index));
    if (fail_next && step == JournalStep::FilesWritten) return fail("injected");
    return ok();
  });
  const std::string damaged = "{\"theme\": 5}";
  test::write_all(state->paths.settings_file, damaged);
  // Set by hand here. It marks a file that must not be overwritten with what the state holds.
  state->data.with([](AppStateData& d) { d.overwrite_blocked.settings = true; });

  // A blocked file is skipped, not reported: the transaction succeeds and the other files are
  // written.
  ASSERT_TRUE(persist_state_transaction(*state, std::nullopt));
  ASSERT_TRUE(probe.seen);
  // servers.json and subscription.json. No identifier is given, and the blocked settings.json must
  // be left out of the journal too, since a replay acts on what the journal lists.
  ASSERT_EQ(probe.seen->previous.size(), 2u);
  EXPECT_EQ(probe.seen->previous[0].kind, StateFileKind::Servers);
  EXPECT_EQ(test::read_all(state->paths.settings_file), damaged);

  // A replacement that fails leaves the file and the block.
  fail_next = true;
  // Lifts the block for the named file in this one call. The flag in the state is still set while
  // the transaction runs.
  auto failed = persist_state_transaction(*state, std::nullopt, UserReplacement{.settings = true});
  ASSERT_FALSE(failed);
  EXPECT_EQ(test::read_all(state->paths.settings_file), damaged);
  // The flag may be cleared only after the write has taken effect. Cleared earlier, the next
  // ordinary transaction would overwrite the damaged file after this failure.
  EXPECT_TRUE(state->data.with([](AppStateData& d) { return d.overwrite_blocked.settings; }));

  fail_next = false;
  ASSERT_TRUE(persist_state_transaction(*state, std::nullopt, UserReplacement{.settings = true}));
  auto replaced = parse_settings_json(test::read_all(state->paths.settings_file));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->theme, "frost");
  EXPECT_FALSE(state->data.with([](AppStateData& d) { return d.overwrite_blocked.settings; }));
}

// servers.json unreadable at start-up holds the server the selection
// names: settings written meanwhile keep that selection, until the user
// replaces the list.
TEST_F(StateTransaction, SettingsWrittenWhileTheServerListIsBlockedKeepTheStoredSelection) {
  auto state = make_state(dir / "data");
  const std::string damaged = "[{\"id\": 5}]";
  test::write_all(state->paths.servers_file, damaged);
  // The state after a start that could not read the list: no servers, no selection, but the
  // identifier from settings.json is still known.
  state->data.with([](AppStateData& d) {
    d.overwrite_blocked.servers = true;
    d.servers = std::vector<TovraServer>{};
    d.selected_server_id.reset();
    d.settings.selected_server_id = "srv-7";
  });
  // Two rounds, because a first write that cleared the selection in memory would not lose it on
  // disk until the second.
  for (const char* theme : {"frost", "dark"}) {
    SCOPED_TRACE(theme);
    state->data.with([&](AppStateData& d) { d.settings.theme = theme; });
    ASSERT_TRUE(persist_state_transaction(*state, std::nullopt));
    auto written = parse_settings_json(test::read_all(state->paths.settings_file));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->theme, theme);
    // Without the block, a state with no selection writes an empty string here. That would lose
    // the user's choice while the list it refers to is merely unreadable.
    EXPECT_EQ(written->selected_server_id, "srv-7");
    EXPECT_EQ(test::read_all(state->paths.servers_file), damaged);
  }
  // A list the user puts in its place brings its own selection.
  state->data.with([](AppStateData& d) {
    d.servers = std::vector<TovraServer>{test::server("srv-1")};
    d.selected_server_id = "srv-1";
  });
  // With the list replaced, the state's selection counts again, so "srv-1" takes the place of the
  // stored "srv-7".
  ASSERT_TRUE(persist_state_transaction(*state, std::nullopt, UserReplacement{.servers = true}));
  EXPECT_EQ(parse_settings_json(test::read_all(state->paths.settings_file))->selected_server_id, "srv-1");
}


// The kinds a transaction journalled, in order; empty when it wrote no
// journal (then it touched no file either).
std::vector<StateFileKind> journalled(const JournalProbe& probe) {
  std::vector<StateFileKind> kinds;
  // Speaks of the latest transaction only if the probe was reset before it; otherwise the kinds of
  // an earlier journal come back.
  if (probe.seen) {
    for (const auto& e : probe.seen->previous) kinds.push_back(e.kind);
  }
  return kinds;
}

const char* file_name(StateFileKind kind) {
  switch (kind) {
    case StateFileKind::Settings: return "settings.json";
    case StateFileKind::Servers: return "servers.json";
    case StateFileKind::Subscription: return "subscription.json";
    // Leaves the switch for the return below, so every path returns a name. There is no default,
    // which lets compilers that check enum switches point out a newly added kind.
    case StateFileKind::Hwid: break;
  }
  return "device.hwid";
}

TEST_F(StateTransaction, OnlyFilesWhoseRecordChangedSinceTheirLastWriteAreJournalledAndWritten) {
  using K = StateFileKind;
  struct Case {
    const char* name;
    std::function<void(AppStateData&)> change;
    std::optional<std::string> hwid;
    // The kinds expected in the journal, in its order. An empty list means more than an empty
    // journal: no step may be reached at all.
    std::vector<StateFileKind> written;
  };
  // Starting from a state already on disk. Changing the selection from b to a rewrites
  // settings.json alone, as the selection is stored there. An equal list installed anew writes
  // nothing, so the content decides and not whether the list was assigned.
  const std::vector<Case> cases = {
      {"nothing changed", [](AppStateData&) {}, std::string(kHwid), {}},
      {"identifier not given", [](AppStateData&) {}, std::nullopt, {}},
      {"theme", [](AppStateData& d) { d.settings.theme = "nova"; }, std::string(kHwid), {K::Settings}},
      {"selection", [](AppStateData& d) { d.selected_server_id = "a"; }, std::string(kHwid), {K::Settings}},
      {"an equal list installed anew", [](AppStateData& d) { d.servers = d.servers.to_vector(); },
       std::string(kHwid), {}},
      {"a ping stored",
       [](AppStateData& d) {
         std::vector<TovraServer> list = d.servers.to_vector();
         list[1].ping = 80;
         d.servers = std::move(list);
       },
       std::string(kHwid), {K::Servers}},
      {"subscription title", [](AppStateData& d) { d.subscription.title = "Other"; }, std::string(kHwid),
       {K::Subscription}},
      {"another identifier", [](AppStateData&) {}, "1b4e28ba-2fa1-11d2-883f-0016d3cca427", {K::Hwid}},
      {"everything", [](AppStateData& d) {
         d.settings.theme = "nova";
         d.servers = {server("c")};
         d.subscription.title = "Other";
       },
       "1b4e28ba-2fa1-11d2-883f-0016d3cca427", {K::Settings, K::Servers, K::Subscription, K::Hwid}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = dir / c.name;
    JournalProbe probe;
    auto state = make_state(base, probing(probe, AppPaths::under(base).transaction_journal_file));
    // Brings all four files to disk once, so that what the next call writes comes from the change
    // alone.
    ASSERT_TRUE(persist_state_transaction(*state, std::string(kHwid)));
    const Files before = snapshot(state->paths);
    probe = {};

    state->data.with(c.change);
    auto done = persist_state_transaction(*state, c.hwid);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(journalled(probe), c.written);
    if (c.written.empty()) {
      // Shows that not even a journal was written; an empty list of kinds alone could also come
      // from a journal that did not parse.
      EXPECT_EQ(probe.hook_calls, 0);
    }

    const Files after = snapshot(state->paths);
    EXPECT_FALSE(after.at("runtime-transaction.json"));
    // Protection gives every write of servers.json and settings.json new
    // bytes, so equal bytes show the file was not written.
    for (const K kind : {K::Settings, K::Servers, K::Subscription, K::Hwid}) {
      const bool written = std::ranges::find(c.written, kind) != c.written.end();
      if (!written) {
        EXPECT_EQ(after.at(file_name(kind)), before.at(file_name(kind))) << file_name(kind);
      }
    }
    // Checks the other direction: whatever was skipped or written, the files together must match
    // the state.
    const AppStateData d = state->data.copy();
    EXPECT_EQ(*parse_servers_json(after.at("servers.json").value_or("")), d.servers);
    EXPECT_EQ(parse_settings_json(after.at("settings.json").value_or(""))->theme, d.settings.theme);
    EXPECT_EQ(parse_subscription_meta_json(after.at("subscription.json").value_or(""))->title, d.subscription.title);
    // When no identifier is passed, the file keeps the one from the first transaction.
    EXPECT_EQ(after.at("device.hwid"), c.hwid.value_or(std::string(kHwid)));
  }
}

TEST_F(StateTransaction, AFileChangedOnDiskSinceItsLastWriteIsWrittenAgain) {
  struct Tampering {
    const char* name;
    std::function<void(const fs::path&)> apply;
  };
  // The added space leaves the JSON records equal, so a check of the parsed content would miss it.
  // The file's bytes have to be compared with those last written.
  const Tampering tamperings[] = {
      {"removed", [](const fs::path& f) { fs::remove(f); }},
      {"other bytes", [](const fs::path& f) { test::write_all(f, test::read_all(f) + " "); }},
      {"emptied", [](const fs::path& f) { test::write_all(f, ""); }},
  };
  for (const StateFileKind kind :
       {StateFileKind::Settings, StateFileKind::Servers, StateFileKind::Subscription, StateFileKind::Hwid}) {
    for (const Tampering& t : tamperings) {
      SCOPED_TRACE(std::string(file_name(kind)) + " " + t.name);
      const fs::path base = dir / (std::string(file_name(kind)) + "-" + t.name);
      JournalProbe probe;
      auto state = make_state(base, probing(probe, AppPaths::under(base).transaction_journal_file));
      ASSERT_TRUE(persist_state_transaction(*state, std::string(kHwid)));
      const Files written = snapshot(state->paths);
      // The state in memory does not change, so the disk alone must cause the next write.
      t.apply(base / file_name(kind));
      probe = {};

      ASSERT_TRUE(persist_state_transaction(*state, std::string(kHwid)));
      // Exactly the altered file: its neighbours still match what was last written and are left
      // alone.
      EXPECT_EQ(journalled(probe), std::vector<StateFileKind>{kind});
      const Files after = snapshot(state->paths);
      // settings.json and servers.json get new protected bytes at each write, so they are compared
      // by content. The other two come out the same and can be compared by bytes.
      if (kind == StateFileKind::Settings) {
        EXPECT_EQ(*parse_settings_json(after.at("settings.json").value_or("")), state->data.copy().settings);
      } else if (kind == StateFileKind::Servers) {
        EXPECT_EQ(*parse_servers_json(after.at("servers.json").value_or("")), state->data.copy().servers);
      } else {
        EXPECT_EQ(after.at(file_name(kind)), written.at(file_name(kind)));
      }
    }
  }
}

// The stored "raw" text of each record of servers.json.
std::vector<std::string> stored_raws(const fs::path& servers_file) {
  return test::stored_raws(test::read_all(servers_file));
}

TEST_F(StateTransaction, ARewrittenListKeepsTheSealedTextsOfItsUnchangedServers) {
  auto state = make_state(dir / "data");
  ASSERT_TRUE(persist_state_transaction(*state, std::nullopt));
  const std::vector<std::string> first = stored_raws(state->paths.servers_file);
  ASSERT_EQ(first.size(), 2u);

  // b moves to the front, a gets a new secret, c is new.
  TovraServer changed_a = server("a");
  changed_a.raw = *json::parse(R"({"type":"vless","uuid":"another-secret-a"})");
  state->data.with([&](AppStateData& d) { d.servers = {server("b"), changed_a, server("c")}; });
  ASSERT_TRUE(persist_state_transaction(*state, std::nullopt));
  const std::vector<std::string> second = stored_raws(state->paths.servers_file);
  ASSERT_EQ(second.size(), 3u);
  // b was second in the old list and is first in the new one, yet its sealed text is the same. The
  // text follows the server, not its position.
  EXPECT_EQ(second[0], first[1]);
  // The secret of a changed, so its old sealed text must not be reused although the record is
  // still for a.
  EXPECT_NE(second[1], first[0]);
  EXPECT_EQ(*parse_servers_json(test::read_all(state->paths.servers_file)), state->data.copy().servers);

  // Someone swaps the sealed texts of b and c in the file: neither is taken
  // over from those bytes by the next write.
  std::string text = test::read_all(state->paths.servers_file);
  // Equal lengths matter below: replacing one text must not shift the position already found for
  // the other.
  ASSERT_EQ(second[0].size(), second[2].size());
  const std::size_t b_at = text.find(second[0]);
  // Both positions are found before anything is replaced. After the first replacement the text of
  // c would also stand at b's place, and a search would find that one.
  const std::size_t c_at = text.find(second[2]);
  text.replace(b_at, second[0].size(), second[2]);
  text.replace(c_at, second[2].size(), second[0]);
  test::write_all(state->paths.servers_file, text);
  // Drops a server as well, so the list has to be rewritten whatever is found on disk.
  state->data.with([&](AppStateData& d) { d.servers = {server("b"), server("c")}; });
  ASSERT_TRUE(persist_state_transaction(*state, std::nullopt));
  const std::vector<std::string> third = stored_raws(state->paths.servers_file);
  ASSERT_EQ(third.size(), 2u);
  // After the swap, b's record on disk held the sealed text of c. Had the write reused texts by
  // what the file says, that text would appear here.
  EXPECT_NE(third[0], second[2]);
  EXPECT_NE(third[1], second[0]);
  EXPECT_EQ(*parse_servers_json(test::read_all(state->paths.servers_file)), state->data.copy().servers);
}

TEST_F(StateTransaction, AFailedWriteLeavesTheFilesAsLastWrittenForTheNextTransaction) {
  const fs::path base = dir / "data";
  bool fail_next = false;
  JournalProbe probe;
  const JournalStepHook probe_hook = probing(probe, AppPaths::under(base).transaction_journal_file);
  auto state = make_state(base, [&](JournalStep step, std::size_t index) -> Status {
    TOVRA_TRY(probe_hook(step, index));
    if (fail_next && step == JournalStep::FilesWritten) return fail("injected");
    return ok();
  });
  ASSERT_TRUE(persist_state_transaction(*state, std::nullopt));
  const ServerList first = state->data.copy().servers;
  const Files first_files = snapshot(state->paths);

  // A new list whose write is rolled back: the file holds the first list.
  state->data.with([](AppStateData& d) { d.servers = {server("c")}; });
  fail_next = true;
  probe = {};
  ASSERT_FALSE(persist_state_transaction(*state, std::nullopt));
  // The attempt got as far as the journal, and for this one file, so the failure comes after a
  // real rewrite.
  EXPECT_EQ(journalled(probe), std::vector<StateFileKind>{StateFileKind::Servers});
  EXPECT_EQ(snapshot(state->paths), first_files);

  // So the new list is still written, and once the first one is back in
  // the state, that is written again in turn.
  fail_next = false;
  probe = {};
  ASSERT_TRUE(persist_state_transaction(*state, std::nullopt));
  // The failed attempt must not count as written. If it did, the list with c would look unchanged
  // and would never reach the disk.
  EXPECT_EQ(journalled(probe), std::vector<StateFileKind>{StateFileKind::Servers});
  EXPECT_EQ(*parse_servers_json(test::read_all(state->paths.servers_file)), std::vector<TovraServer>{server("c")});
  // The first list was on disk before, but c has replaced it since. What counts is the last
  // successful write, not whether a list was ever written.
  state->data.with([&](AppStateData& d) { d.servers = first; });
  probe = {};
  ASSERT_TRUE(persist_state_transaction(*state, std::nullopt));
  EXPECT_EQ(journalled(probe), std::vector<StateFileKind>{StateFileKind::Servers});
  EXPECT_EQ(*parse_servers_json(test::read_all(state->paths.servers_file)), first);

  // The list that failed is back in the state with the first list's bytes
  // still on disk after a rolled-back write: nothing to write.
  state->data.with([](AppStateData& d) { d.servers = {server("c")}; });
  fail_next = true;
  ASSERT_FALSE(persist_state_transaction(*state, std::nullopt));
  state->data.with([&](AppStateData& d) { d.servers = first; });
  fail_next = false;
  probe = {};
  ASSERT_TRUE(persist_state_transaction(*state, std::nullopt));
  // Had the failed write been recorded as the last one, the first list would look changed here and
  // be written again for nothing.
  EXPECT_EQ(probe.hook_calls, 0);
}

TEST(TransactionJournal, ReadingRules) {
  using E = RuntimeFileJournalEntry;
  // Keys may come in any order, unknown ones are ignored and unknown versions are still read, as
  // their refusal is left to recovery. A repeated key, an unknown kind or text after the end is
  // refused. Null is allowed for `previous` but not for `kept_as`, and the positional form takes
  // no second name. The version must fit 32 bits without sign: 4294967296 is one too large.
  struct Case {
    const char* text;
    std::optional<RuntimeTransactionJournal> expected;  // absent: refused
  } cases[] = {
      {R"({"version":1,"previous":[{"kind":"hwid","previous":"x"}]})", RuntimeTransactionJournal{1, {E{StateFileKind::Hwid, "x"}}}},
      {R"({"previous":[{"kind":"servers"}],"version":7,"extra":{"a":[1,{"b":null}]}})",
       RuntimeTransactionJournal{7, {E{StateFileKind::Servers, std::nullopt}}}},
      {R"({"version":1,"previous":[{"previous":null,"kind":"subscription","more":1}]})",
       RuntimeTransactionJournal{1, {E{StateFileKind::Subscription, std::nullopt}}}},
      {R"([1,[["servers","x"],["settings"],{"kind":"hwid"}]])",
       RuntimeTransactionJournal{1, {E{StateFileKind::Servers, "x"}, E{StateFileKind::Settings, std::nullopt},
                                     E{StateFileKind::Hwid, std::nullopt}}}},
      {" {\"version\":1,\"previous\":[]} \n", RuntimeTransactionJournal{1, {}}},
      {R"({"version":1,"previous":[{"kind":"hwid","previous_base64":"/wA="}]})",
       RuntimeTransactionJournal{1, {E{StateFileKind::Hwid, std::string("\xff\0", 2)}}}},
      {R"({"version":1,"previous":[{"kind":"hwid","previous":"x","previous_base64":null}]})",
       RuntimeTransactionJournal{1, {E{StateFileKind::Hwid, "x"}}}},
      {R"({"version":1,"previous":[{"kind":"hwid","previous_base64":"not base64"}]})", std::nullopt},
      {R"({"version":2,"previous":[{"kind":"servers","kept_as":".servers.json.x.previous"}]})",
       RuntimeTransactionJournal{2, {E{StateFileKind::Servers, std::nullopt, ".servers.json.x.previous"}}}},
      {R"({"version":2,"previous":[{"kind":"servers","kept_as":null}]})", std::nullopt},
      {R"([2,[["servers",null,null,".servers.json.x.previous"]]])", std::nullopt},
      {R"({"previous":[]})", std::nullopt},
      {R"({"version":1})", std::nullopt},
      {R"([1])", std::nullopt},
      {R"([1,[],3])", std::nullopt},
      {R"({"version":1,"previous":[{"previous":"x"}]})", std::nullopt},
      {R"({"version":1,"previous":[[]]})", std::nullopt},
      {R"({"version":1,"previous":[{"kind":"Settings"}]})", std::nullopt},
      {R"({"version":1,"previous":[{"kind":3}]})", std::nullopt},
      {R"({"version":1,"previous":[{"kind":"hwid","previous":5}]})", std::nullopt},
      {R"({"version":1,"version":1,"previous":[]})", std::nullopt},
      {R"({"version":1,"previous":[{"kind":"hwid","kind":"hwid"}]})", std::nullopt},
      {R"({"version":-1,"previous":[]})", std::nullopt},
      {R"({"version":4294967296,"previous":[]})", std::nullopt},
      {R"({"version":1,"previous":{}})", std::nullopt},
      {R"({"version":1,"previous":[]} x)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_transaction_journal(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed) << parsed.error().message;
      EXPECT_EQ(*parsed, *c.expected);
    } else {
      // Here the reason does not matter, just that no journal is returned.
      EXPECT_FALSE(parsed);
    }
  }
}

TEST(TransactionJournal, WrittenIndentedInKeyOrderAndReadBack) {
  // The first content is JSON text itself and holds a backslash, a `u` and four digits as plain
  // characters. Writing must double that backslash, or reading back would give one accented letter
  // instead.
  const RuntimeTransactionJournal journal{2,
                                          {{StateFileKind::Settings, "{\n  \"a\": \"\\u00e9\"\n}"},
                                           {StateFileKind::Hwid, std::nullopt},
                                           {StateFileKind::Servers, std::nullopt, kKeptServers}}};
  const std::string text = serialize_transaction_journal(journal);
  // Pins the exact text. An absent file is written as an explicit null, while an entry with a
  // second name has no `previous` key at all.
  EXPECT_EQ(text,
            "{\n"
            "  \"version\": 2,\n"
            "  \"previous\": [\n"
            "    {\n"
            "      \"kind\": \"settings\",\n"
            "      \"previous\": \"{\\n  \\\"a\\\": \\\"\\\\u00e9\\\"\\n}\"\n"
            "    },\n"
            "    {\n"
            "      \"kind\": \"hwid\",\n"
            "      \"previous\": null\n"
            "    },\n"
            "    {\n"
            "      \"kind\": \"servers\",\n"
            "      \"kept_as\": \".servers.json.1b4e28ba-2fa1-11d2-883f-0016d3cca427.previous\"\n"
            "    }\n"
            "  ]\n"
            "}");
  auto back = parse_transaction_journal(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, journal);
}

TEST(TransactionJournal, BytesThatAreNotUtf8AreWrittenInBase64) {
  // The byte 0xff never occurs in UTF-8, so the content cannot stand in a JSON string as it is.
  const RuntimeTransactionJournal journal{1, {{StateFileKind::Settings, std::string("{\xff}")}}};
  const std::string text = serialize_transaction_journal(journal);
  // The key tells the reader to decode: three bytes become four characters, with no padding.
  EXPECT_NE(text.find("\"previous_base64\": \"e/99\""), std::string::npos) << text;
  auto back = parse_transaction_journal(text);
  ASSERT_TRUE(back) << back.error().message;
  // The entry read back equals the original, so the choice of encoding exists in the text alone
  // and code that uses entries need not know of it.
  EXPECT_EQ(*back, journal);
}

}  // namespace
}  // namespace tovra::state
