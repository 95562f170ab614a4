// The back end as the interface sees it: commands go to the tovra-harness
// program as JSON lines and replies come back the same way.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "common/json/reader.h"
#include "common/json/value.h"
#include "desktop/servers/config_import.h"
#include "desktop/state/records/proxy_lease_record.h"
#include "desktop/state/records/server.h"
#include "desktop/state/records/settings.h"
#include "tests/support/desktop_handler_sandbox.h"
#include "tests/support/gsettings_sandbox.h"
#include "tests/support/harness_process.h"
#include "tests/support/protect_env.h"
#include "tests/support/temp_dir.h"

// POSIX leaves this declaration to the program. run_verb passes it on, so the child starts with
// the environment of the test process.
extern char** environ;

namespace tovra {
namespace {

namespace fs = std::filesystem;

// The harness program of this build on a data folder.
class HarnessProcess : public test::HarnessProcess {
 public:
  explicit HarnessProcess(const fs::path& data_dir) : test::HarnessProcess(TOVRA_HARNESS_PATH, data_dir) {}
};

// Without an error text the whole reply is returned in a marker, so that a comparison fails with
// the reply in its message instead of dereferencing null.
std::string error_of(const json::Value& reply) {
  const std::string* text = reply.get_string("err");
  return text ? *text : "(no error: " + json::to_compact(reply) + ")";
}

// The result points into `reply`, so it must not outlive it; callers that pass a temporary copy
// the value within the same statement. A missing "ok" records a failure but does not stop the
// test, and the static value keeps the reference valid.
const json::Value& ok_of(const json::Value& reply) {
  static const json::Value missing;
  const json::Value* value = reply.get("ok");
  EXPECT_NE(value, nullptr) << json::to_compact(reply);
  return value ? *value : missing;
}

// Every file of the data folder but the logs, with its bytes.
std::map<fs::path, std::string> state_files(const fs::path& base) {
  // Keyed by the path relative to the folder, so two maps are equal only if the same files exist
  // with the same bytes.
  std::map<fs::path, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(base)) {
    if (!entry.is_regular_file()) continue;
    const fs::path relative = fs::relative(entry.path(), base);
    // Compares the first part of the path: "logs/core-err.log" begins with "logs" and is left out,
    // as logs may change while the state does not.
    if (*relative.begin() == "logs") continue;
    files[relative] = test::read_all(entry.path());
  }
  return files;
}

// One run of `tovra-harness ARGS...` in folder `cwd` (the test's own when
// empty): its exit status and both outputs.
struct ImportRun {
  // Stays -1 when no child could be started, which no finished run can give.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Starts the program with its outputs on two pipes, reads both until they end and then reaps the
// child. Trouble on the way is recorded as a test failure, and the run is returned with what was
// gathered so far.
ImportRun run_verb(std::vector<std::string> args, const fs::path& cwd = {}) {
  ImportRun run;
  int out[2];
  int err[2];
  // Close-on-exec keeps the original descriptors out of the child; the copies made on its standard
  // output and error do not inherit the flag and stay open.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << errno;
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // Changes the folder in the child only; the test process keeps its own.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::string program = TOVRA_HARNESS_PATH;
  // argv points into `program` and the strings of `args`, so neither may change before the spawn.
  // Taking `args` by value gives the writable characters that char* asks for.
  std::vector<char*> argv{program.data()};
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number itself and does not report through errno, hence the value
  // printed below.
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The write ends are closed in this process next, on success and failure alike: while one stayed
  // open here, the reads below would never see the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn " << program << ": " << spawned;
    ::close(out[0]);
    ::close(err[0]);
    return run;
  }
  // Both pipes are drained together so that neither can fill up and stall the child.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  // Same index as `fds`: 0 is the child's standard output, 1 its standard error.
  std::string* sinks[2] = {&run.out, &run.err};
  int open_pipes = 2;
  while (open_pipes > 0) {
    // The limit is on silence, not on the whole run: whenever output arrives, the next poll starts
    // with the full time again.
    const int ready = ::poll(fds, 2, test::kHangGuardMs);
    if (ready < 0 && errno == EINTR) continue;
    // Zero means the time ran out; a negative value here is an error other than an interrupting
    // signal.
    if (ready <= 0) {
      ADD_FAILURE() << "the harness wrote nothing for " << test::kHangGuardMs << " ms";
      ::kill(pid, SIGKILL);
      // The pipes still open are closed after the loop, and the killed child is still reaped, so
      // no zombie is left.
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A pipe that was already closed has a negative descriptor. A hang-up without data sets
      // revents too, and then the read returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so this one is neither waited for nor closed a second
        // time below.
        fds[i].fd = -1;
        --open_pipes;
      } else {
        sinks[i]->append(chunk, static_cast<std::size_t>(n));
      }
    }
  }
  // Finds something to close only when the loop was left early.
  for (const pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int status = 0;
  // Repeated when a signal interrupts the wait; otherwise `status` would be read without the child
  // having been reaped.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The shell's convention for a child ended by a signal: SIGKILL is 9, so a harness killed by the
  // guard above gives 137.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

ImportRun run_import(const fs::path& file) { return run_verb({"--import", file.string()}); }

fs::path import_fixture(std::string_view name) { return fs::path(TOVRA_FIXTURE_DIR) / "import" / name; }

class HarnessTest : public ::testing::Test {
 protected:
  // Writing to a harness that has already exited raises SIGPIPE, which would end the whole test
  // program; ignored, the write fails with an error instead. The settings sandbox has to be there
  // before the first harness is started.
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    // The harnesses started here set the system proxy in a keyfile store of
    // their own, never in the desktop's real settings.
    test::GSettingsSandbox::instance();
  }

  // Saves settings with two fields changed; returns the reply.
  json::Value save_changed_settings(HarnessProcess& harness) {
    // A copy, since the reply it comes from is gone at the end of this statement.
    json::Value snapshot = ok_of(harness.request("get_snapshot"));
    // The full record is sent back with two fields changed and without a settingsVersion, so it is
    // saved as a whole.
    json::Value settings = *snapshot.get("settings");
    settings.as_object().set("welcome_seen", true);
    settings.as_object().set("start_minimized", true);
    json::Object args;
    args.set("settings", settings);
    return harness.request("save_settings", json::to_compact(args));
  }

  // Declared before the members that build their paths from it.
  test::TempDir dir;
  test::ScopedConfigHome home{dir / "config-home"};  // inherited by the harness
  // Only a path: a test that needs something in the folder before the harness starts puts it there
  // itself.
  fs::path data = dir / "data";
};

TEST_F(HarnessTest, SaveSettingsRepliesWithSnapshotAndWritesTheFile) {
  HarnessProcess harness(data);
  const json::Value reply = save_changed_settings(harness);
  const json::Value& snapshot = ok_of(reply);
  ASSERT_TRUE(snapshot.is_object()) << json::to_compact(reply);
  EXPECT_EQ(*snapshot.get("settings")->get("welcome_seen"), json::Value(true));
  // A fixed text that has to be changed together with the program's version.
  EXPECT_EQ(*snapshot.get("version"), json::Value("0.4.15"));

  // Reads the file itself, so a reply that only echoed the request would not be enough.
  auto stored = state::parse_settings_json(test::read_all(data / "settings.json"));
  ASSERT_TRUE(stored.has_value()) << stored.error().message;
  EXPECT_TRUE(stored->welcome_seen);
  EXPECT_TRUE(stored->start_minimized);

  // The next snapshot shows the stored settings.
  EXPECT_EQ(*ok_of(harness.request("get_snapshot")).get("settings"), *snapshot.get("settings"));
}

// Two pages open on the same snapshot; each saves what its user changed,
// naming the version it was made from.
TEST_F(HarnessTest, ASaveFromAnOlderSnapshotKeepsWhatWasSavedSince) {
  HarnessProcess harness(data);
  const json::Value seen = ok_of(harness.request("get_snapshot"));
  const json::Value& seen_settings = *seen.get("settings");
  const std::uint64_t seen_version = seen.get("settings_version")->as_unsigned();
  // Sends just the given fields. Without a version the settingsVersion key is left out altogether,
  // which is how the last part of this test differs from the first two saves.
  const auto save = [&](json::Object changed, std::optional<std::uint64_t> version) {
    json::Object args;
    args.set("settings", std::move(changed));
    if (version) args.set("settingsVersion", *version);
    return ok_of(harness.request("save_settings", json::to_compact(args)));
  };

  const json::Value first = save(json::Object{{"theme", "frost"}, {"proxy_port", 3080}}, seen_version);
  const std::uint64_t first_version = first.get("settings_version")->as_unsigned();
  // The version must really have moved on, or the second save below would not be made from an
  // older snapshot.
  ASSERT_GT(first_version, seen_version);
  // The second page still shows the snapshot before the first one's save.
  const json::Value second = save(json::Object{{"start_minimized", true}}, seen_version);
  // Theme and port come from the first save and start_minimized from the second, although the
  // second named the version before the first: fields it did not send are not set back.
  const json::Value& merged = *second.get("settings");
  EXPECT_EQ(*merged.get("theme"), json::Value("frost"));
  EXPECT_EQ(*merged.get("proxy_port"), json::Value(3080));
  EXPECT_EQ(*merged.get("start_minimized"), json::Value(true));
  // A merged save raises the version as well, so a page can tell that its snapshot is out of date.
  EXPECT_GT(second.get("settings_version")->as_unsigned(), first_version);
  auto stored = state::parse_settings_json(test::read_all(data / "settings.json"));
  ASSERT_TRUE(stored.has_value()) << stored.error().message;
  EXPECT_EQ(stored->theme, "frost");
  EXPECT_EQ(stored->proxy_port, 3080);
  EXPECT_TRUE(stored->start_minimized);

  // A whole record without a version, as older callers send, is written as
  // it came.
  json::Object whole = seen_settings.as_object();
  // This copy still has the theme and start_minimized of the first snapshot. With no version there
  // is nothing to merge against, so both go back to those values and "frost" is lost, as the
  // checks below expect.
  whole.set("welcome_seen", true);
  const json::Value older = save(std::move(whole), std::nullopt);
  const json::Value& written = *older.get("settings");
  EXPECT_EQ(*written.get("theme"), *seen_settings.get("theme"));
  EXPECT_EQ(*written.get("start_minimized"), *seen_settings.get("start_minimized"));
  EXPECT_EQ(*written.get("welcome_seen"), json::Value(true));
}

// The texts are compared whole, so changing the wording of a rejection in the back end means
// changing it here too.
TEST_F(HarnessTest, RejectionsCarryTheirTexts) {
  HarnessProcess harness(data);
  // Between them the cases cover an unknown server, an unknown command, a connect that is rolled
  // back, a missing argument and an argument of the wrong type.
  struct Case {
    std::string_view cmd;
    std::string_view args;
    std::string_view error;
  };
  const Case cases[] = {
      {"select_server", R"({"serverId":"no-such-server"})", "server not found"},
      {"foo", "{}", "Command foo not found"},
      {"connect", R"({"serverId":"a"})", "server not selected; rollback succeeded"},
      {"select_server", "{}",
       "invalid args `serverId` for command `select_server`: command select_server missing required key serverId"},
      {"select_server", R"({"serverId":1})",
       "invalid args `serverId` for command `select_server`: invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + std::string(c.args));
    EXPECT_EQ(error_of(harness.request(c.cmd, c.args)), c.error);
  }
  // The refused connect above must not have left an entry in the history.
  EXPECT_EQ(ok_of(harness.request("get_connection_history")), json::Value(json::Array{}));
  // A command with nothing to return still answers with "ok", holding null; ok_of tells that apart
  // from a reply without the key.
  EXPECT_EQ(ok_of(harness.request("clear_connection_history")), json::Value(nullptr));

  harness.send("this is not json");
  const auto line = harness.read_line();
  ASSERT_TRUE(line.has_value());
  // Only the start is compared, as the rest is the reason the line could not be read.
  EXPECT_TRUE(line->starts_with(R"({"err":"bad request: )")) << *line;
}

// A hand-added server has to survive the commands that deal with the subscription, both in the
// reply and in servers.json.
TEST_F(HarnessTest, AddedLinksAreStoredAndClearingTheSubscriptionKeepsThem) {
  HarnessProcess harness(data);
  const json::Value added = harness.request(
      "add_link", R"({"link":"vless://0b6c1d52-aaaa-4bbb-8ccc-123456789abc@a.example.net:443?security=tls#A"})");
  const json::Value& snapshot = ok_of(added);
  ASSERT_TRUE(snapshot.is_object()) << json::to_compact(added);
  // No select_server was sent: the first server added to an empty list gets the id manual-1 and
  // becomes the selected one.
  EXPECT_EQ(*snapshot.get("selected_server_id"), json::Value("manual-1"));
  EXPECT_NE(test::read_all(data / "servers.json").find("manual-1"), std::string::npos);

  // A comment line is text without a server in it, which is an error and not an import of zero
  // servers.
  EXPECT_EQ(error_of(harness.request("add_link", R"({"link":"# nothing here"})")),
            "Поддерживаемые серверы не найдены.");
  EXPECT_EQ(error_of(harness.request("refresh_subscription_now")), "Подписка не добавлена.");

  // The server was added by hand: it is not the provider's to take away.
  const json::Value cleared = harness.request("clear_subscription");
  ASSERT_TRUE(ok_of(cleared).is_object()) << json::to_compact(cleared);
  EXPECT_EQ(*ok_of(cleared).get("selected_server_id"), json::Value("manual-1"));
  EXPECT_NE(test::read_all(data / "servers.json").find("manual-1"), std::string::npos);
}

TEST_F(HarnessTest, BrokenBackupLeavesFilesAndStateAsTheyWere) {
  HarnessProcess harness(data);
  // Saves changed settings first, so that there is a file and a state that a half-done restore
  // could damage.
  ASSERT_NE(save_changed_settings(harness).get("ok"), nullptr);
  const auto files_before = state_files(data);
  ASSERT_TRUE(files_before.contains("settings.json"));
  const json::Value snapshot_before = ok_of(harness.request("get_snapshot"));

  // Three ways to be wrong: JSON that breaks off, a valid object of another kind, and valid JSON
  // that is not an object.
  for (std::string_view text : {R"({"kind":"tovra-desktop-backup","settings":)", R"({"kind":"something-else"})",
                                R"([1,2,3])"}) {
    SCOPED_TRACE(text);
    json::Object args;
    args.set("text", std::string(text));
    const json::Value reply = harness.request("restore_backup_from_json", json::to_compact(args));
    EXPECT_EQ(reply.get("ok"), nullptr);
    EXPECT_FALSE(error_of(reply).empty());
  }
  // Equal maps also mean that no file was added, such as a temporary one left by a restore given
  // up halfway.
  EXPECT_EQ(state_files(data), files_before);
  EXPECT_EQ(ok_of(harness.request("get_snapshot")), snapshot_before);
}

TEST_F(HarnessTest, EndOfInputWaitsForRunningCommands) {
  HarnessProcess harness(data);
  json::Value snapshot = ok_of(harness.request("get_snapshot"));
  json::Object args;
  args.set("settings", *snapshot.get("settings"));
  // start() does not wait for the answer; the number it returns is what reply_to needs to find the
  // reply belonging to this command.
  const std::uint64_t save = harness.start("save_settings", json::to_compact(args));
  const std::uint64_t select = harness.start("select_server", R"({"serverId":"x"})");
  // The input ends before either reply has been read, so both commands may still be running at
  // this point.
  harness.close_input();
  EXPECT_NE(harness.reply_to(save).get("ok"), nullptr);
  EXPECT_EQ(error_of(harness.reply_to(select)), "server not found");
  // After the two replies the output ends: nothing more is written, and the program then leaves
  // with status 0.
  EXPECT_EQ(harness.read_line(), std::nullopt);
  EXPECT_EQ(harness.exit_code(), 0);
}

// A lease file found at start means the proxy settings are still those of an earlier run. The
// harness must put back the original ones recorded in it and then delete the file.
TEST_F(HarnessTest, ProxyLeftUnderALeaseIsWrittenBackAtStart) {
  fs::create_directories(data);
  state::WindowsProxyLeaseJournal lease;
  // The original proxy was switched off but had an address, so both facts have to come back: mode
  // 'none' and the old host and port.
  lease.original.enabled = 0;
  lease.original.server = "old-proxy:8080";
  test::write_all(data / "windows-proxy-lease.json", state::serialize_windows_proxy_lease(lease));
  // The desktop's proxy settings as the lease left them, in the keyfile
  // store of the harness's config home.
  const fs::path keyfile = dir / "config-home" / "glib-2.0" / "settings" / "keyfile";
  // Values are in GVariant text form: strings carry their own single quotes and numbers are bare.
  // They must be in place before the harness starts, because the write-back happens at its start.
  test::GSettingsSandbox::write_keyfile_user_values(
      keyfile, {{"mode", "'manual'"}, {"http.host", "'127.0.0.1'"}, {"http.port", "2080"}, {"ignore-hosts", "['localhost']"}});

  HarnessProcess harness(data);
  // The answer shows that the harness is up and serving, so the lease must have been dealt with by
  // now.
  ASSERT_NE(harness.request("get_snapshot").get("ok"), nullptr);
  EXPECT_FALSE(fs::exists(data / "windows-proxy-lease.json"));
  // "old-proxy:8080" is split into host 'old-proxy' and port 8080 and written for all four
  // protocols.
  std::map<std::string, std::string> expected{{"mode", "'none'"}};
  for (const char* protocol : {"http", "https", "ftp", "socks"}) {
    expected[std::string(protocol) + ".host"] = "'old-proxy'";
    expected[std::string(protocol) + ".port"] = "8080";
  }
  // The whole map is compared, so ignore-hosts, set by the lease and not part of the original,
  // must be gone as well.
  EXPECT_EQ(test::GSettingsSandbox::keyfile_user_values(keyfile), expected);
}

TEST(HarnessImportVerb, PrintsTheImportedServersAsOneJsonArray) {
  const ImportRun run = run_import(import_fixture("subscription_base64.txt"));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  ASSERT_TRUE(run.out.ends_with("\n")) << run.out;
  // The first newline is also the last character, so the output is exactly one line.
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "more than one line: " << run.out;
  const auto printed = json::parse(run.out);
  ASSERT_TRUE(printed.has_value()) << printed.error().message << ": " << run.out;
  const auto expected = json::parse(test::read_all(import_fixture("subscription_base64.expected.json")));
  ASSERT_TRUE(expected.has_value()) << expected.error().message;
  // Compared as parsed values, so spacing in the expected file does not matter.
  EXPECT_EQ(*printed, *expected) << run.out;
}

// Servers of a provider's document are printed as servers.json holds them:
// the document once, beside the servers that name it.
TEST(HarnessImportVerb, PrintsProviderServersBesideTheirDocuments) {
  for (const char* fixture : {"sing_box_client.json", "xray_client.json"}) {
    SCOPED_TRACE(fixture);
    const ImportRun run = run_import(import_fixture(fixture));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "not one line: " << run.out;
    const auto printed = json::parse(run.out);
    ASSERT_TRUE(printed.has_value()) << printed.error().message;
    const json::Value* documents = printed->get("provider_documents");
    ASSERT_TRUE(documents != nullptr && documents->is_object()) << run.out;
    // One document for the whole list, however many servers refer to it.
    EXPECT_EQ(documents->as_object().size(), 1u);
    // Read back as the program reads servers.json: every server has the
    // document the import made.
    const auto stored = state::parse_servers_json(run.out);
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
    // The same fixture imported in this process gives the values that the printed text must lead
    // back to.
    const auto imported = servers::import_config_text(test::read_all(import_fixture(fixture)));
    ASSERT_TRUE(imported.has_value()) << imported.error().message;
    ASSERT_EQ(stored->size(), imported->size());
    for (std::size_t i = 0; i < stored->size(); ++i) {
      // Must stop the test when false, since the next checks dereference the document.
      ASSERT_TRUE((*stored)[i].document) << i;
      EXPECT_EQ((*stored)[i].document->root, (*imported)[i].document->root) << i;
      EXPECT_EQ((*stored)[i].raw, (*imported)[i].raw) << i;
    }
  }
}

// The usage is asked for, never a data folder of that name made.
TEST(HarnessImportVerb, HelpPrintsTheUsageAndMakesNoFolder) {
  // The runs happen inside this empty folder, so an option mistaken for a relative data folder
  // would show up here as a new entry.
  test::TempDir dir;
  for (const char* option : {"--help", "-h"}) {
    SCOPED_TRACE(option);
    const ImportRun run = run_verb({option}, dir.path());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with("usage: tovra-harness ")) << run.out;
    EXPECT_EQ(run.err, "");
  }
  // An option that is not known also gets the usage, but on standard error and with status 2, so a
  // script can tell it from a request for help.
  const ImportRun unknown = run_verb({"--no-such-option"}, dir.path());
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_TRUE(unknown.err.starts_with("usage: tovra-harness ")) << unknown.err;
  // Checked once after all three runs, the unknown option included.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(HarnessImportVerb, RefusedTextGoesToStandardErrorWithStatusOne) {
  const ImportRun run = run_import(import_fixture("wireguard_hook.conf"));
  EXPECT_EQ(run.exit_code, 1);
  // Nothing goes to standard output on failure, so a caller reading it cannot take part of a
  // result for the whole.
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "WireGuard hook commands are not allowed\n");
}

TEST(HarnessImportVerb, MissingFileIsAnErrorWithStatusOne) {
  test::TempDir dir;
  const ImportRun run = run_import(dir / "no-such-file.txt");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  // Only that there is a message is checked; its wording is left open here.
  EXPECT_FALSE(run.err.empty());
}


// The tool commands of the logs, per-application and settings pages, as the
// page reaches them: the logs read and cleared, a support bundle that holds
// none of the secrets put into the settings and servers, the program scan
// over the desktop entries and PATH of a test desktop, and addresses handed
// to that desktop's handler.
class HarnessToolsTest : public HarnessTest {
 protected:
  // Runs after all members are built, so the test desktop already exists when its entry is
  // written. The entry names the tool without a folder, which makes the scan look it up in the
  // one-folder PATH.
  HarnessToolsTest() {
    fs::create_directories(bin);
    test::write_all(bin / "tovra-test-tool", "#!/bin/sh\n");
    // A scan of PATH looks for programs, so the file needs its execute bit; it is never run here.
    fs::permissions(bin / "tovra-test-tool", fs::perms::owner_all);
    test::write_all(dir / "desktop/share/applications/tovra-test-editor.desktop",
                    "[Desktop Entry]\nType=Application\nName=Test Editor\nExec=tovra-test-tool %F\n");
  }
  // Settings with these changes saved through the page's command.
  json::Value save_settings_with(const std::function<void(json::Object&)>& change, HarnessProcess& harness) {
    // The change is made on a copy of the current settings, so each field the callback does not
    // touch is sent back as it was.
    json::Value settings = *ok_of(harness.request("get_snapshot")).get("settings");
    change(settings.as_object());
    json::Object args;
    args.set("settings", settings);
    return harness.request("save_settings", json::to_compact(args));
  }

  fs::path bin = dir / "bin";
  // The test desktop (only its own handler and entries) and a PATH of one
  // folder, for the harness started by each test.
  test::DesktopHandlerSandbox desktop{dir / "desktop"};
  // Uses `bin`, which therefore has to be declared above. It replaces PATH for the test process
  // too, so programs there can no longer be found by bare name.
  test::ScopedEnvVar path{"PATH", bin.string()};
};

TEST_F(HarnessToolsTest, LogsAreReadClearedAndExportedWithoutSecrets) {
  const std::string hwid = "device-9f8e7d6c5b4a3210-secret";
  // Put in place before the harness starts, so that it uses this device id and the search for it
  // below means something.
  test::write_all(data / "device.hwid", hwid);
  HarnessProcess harness(data);
  const json::Value saved = save_settings_with(
      [](json::Object& s) {
        s.set("subscription_url", "https://provider.example.com/sub/tok-5e6f7a8b");
        s.set("socks_password", "socks-pass-1a2b3c");
      },
      harness);
  ASSERT_NE(saved.get("ok"), nullptr) << json::to_compact(saved);
  const json::Value added = harness.request(
      "add_link", R"({"link":"vless://7c1d52aa-aaaa-4bbb-8ccc-123456789abc@hidden-node.example.net:443?security=tls#Mine"})");
  ASSERT_NE(added.get("ok"), nullptr) << json::to_compact(added);
  // Two lines of different fate: the error has to stay in the bundle with its host replaced, while
  // the host of the second line must not appear there.
  test::write_all(data / "logs" / "core-err.log",
                  "+0000 2026-01-01 00:00:00 ERROR [1 0ms] dial tcp hidden-node.example.net:443: refused\n"
                  "+0000 2026-01-01 00:00:01 INFO [2 0ms] inbound connection to private.example.org:443\n");

  const std::string logs = ok_of(harness.request("read_logs")).as_string();
  EXPECT_TRUE(logs.starts_with("--- tovra.log ---\n")) << logs;
  // The heading is followed directly by the first line of the file.
  EXPECT_NE(logs.find("--- core-err.log ---\n+0000 2026-01-01 00:00:00 ERROR"), std::string::npos) << logs;

  const json::Value exported = harness.request("export_support_bundle");
  const fs::path bundle = ok_of(exported).as_string();
  EXPECT_EQ(bundle, data / "logs" / "tovra-support-bundle.txt");
  const std::string text = test::read_all(bundle);
  EXPECT_TRUE(text.starts_with("TOVRA SUPPORT BUNDLE (REDACTED)\n")) << text;
  EXPECT_NE(text.find("\"selectedServer\": \"Mine\""), std::string::npos) << text;
  // "hidden-node.example.net:443" has become "[redacted-host]", port included, and the text around
  // it is kept so that the error remains useful.
  EXPECT_NE(text.find("ERROR [1 0ms] dial tcp [redacted-host]: refused"), std::string::npos) << text;
  // The server's id and host are searched for by their first part only, "7c1d52aa" and
  // "hidden-node", so a shortened form would be caught too.
  for (const std::string_view secret : {std::string_view(hwid), std::string_view("tok-5e6f7a8b"),
                                        std::string_view("socks-pass-1a2b3c"), std::string_view("7c1d52aa"),
                                        std::string_view("hidden-node"), std::string_view("private.example.org")}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }

  EXPECT_EQ(ok_of(harness.request("clear_logs")), json::Value(nullptr));
  // Clearing empties the logs but the headings stay, also for core-out.log, which this test never
  // wrote.
  EXPECT_EQ(ok_of(harness.request("read_logs")),
            json::Value("--- tovra.log ---\n--- core-err.log ---\n--- core-out.log ---\n"));
}

TEST_F(HarnessToolsTest, ScanFindsTheDesktopsProgramsAndMarksTheirRules) {
  const std::string tool = (bin / "tovra-test-tool").string();
  HarnessProcess harness(data);
  const json::Value saved = save_settings_with(
      [&](json::Object& s) {
        // The rule points at the tool's full path, which is what ties it to the program found by
        // the scan.
        json::Object rule;
        rule.set("name", "Tool");
        rule.set("path", tool);
        rule.set("mode", "direct");
        s.set("app_rules", json::Array{json::Value(std::move(rule))});
      },
      harness);
  ASSERT_NE(saved.get("ok"), nullptr) << json::to_compact(saved);

  const json::Value apps = ok_of(harness.request("scan_apps"));
  ASSERT_TRUE(apps.is_array()) << json::to_compact(apps);
  // Found by its desktop entry first (so with its name), again in PATH, and
  // listed once; running programs are listed too (the harness itself).
  std::vector<json::Value> found;
  bool harness_listed = false;
  for (const json::Value& app : apps.as_array()) {
    if (*app.get_string("path") == tool) found.push_back(app);
    // Only the end of the path is compared, since the folder depends on where the build lies.
    if (app.get_string("path")->ends_with("/tovra-harness")) harness_listed = true;
  }
  json::Object expected;
  expected.set("mode", "direct");
  expected.set("name", "Test Editor");
  expected.set("path", tool);
  expected.set("selected", true);
  // Compares the complete list, which checks three things at once: one entry only, the name from
  // the desktop entry instead of the file name, and the mode and selection taken from the rule.
  EXPECT_EQ(found, std::vector<json::Value>{json::Value(std::move(expected))}) << json::to_compact(apps);
  EXPECT_TRUE(harness_listed) << json::to_compact(apps);
}

TEST_F(HarnessToolsTest, AddressesAndTheLogsFolderReachTheDesktopsHandler) {
  HarnessProcess harness(data);
  // The address is brought to its normal form before it is handed over: blanks trimmed, scheme and
  // host in lower case, the default port 443 dropped and the path "/" added.
  EXPECT_EQ(ok_of(harness.request("open_external_url", R"({"url":" HTTPS://Example.COM:443 "})")), json::Value(nullptr));
  // The delimiter x is needed because the text itself contains )" after alert(1), which would end
  // a plain raw string.
  EXPECT_EQ(error_of(harness.request("open_external_url", R"x({"url":"javascript:alert(1)"})x")), "unsupported url scheme");
  EXPECT_EQ(ok_of(harness.request("open_logs")), json::Value(nullptr));
  const auto launches = desktop.launches(2);
  // Three requests but two launches: the refused address never reached the handler.
  ASSERT_EQ(launches.size(), 2u);
  // A set, so that the order in which the two launches were recorded does not matter.
  std::set<std::string> opened;
  for (const auto& args : launches) {
    ASSERT_EQ(args.size(), 1u);
    opened.insert(args[0].starts_with("file://") ? args[0].substr(7) : args[0]);
  }
  EXPECT_EQ(opened, (std::set<std::string>{"https://example.com/", (data / "logs").string()}));
}

}  // namespace
}  // namespace tovra
