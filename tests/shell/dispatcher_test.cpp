/*
 * Runs commands through the dispatcher against a fake application, real state in a temporary
 * folder and lookups that fail, then checks the replies, the thread they arrive on and what they
 * leave on disk. A call passes a name and parsed JSON arguments to the dispatcher, whose callback
 * fills a shared record; the helper then waits for the worker pool to go idle, so the record is
 * complete when a test reads it. Tests for throwing or misdeclared bodies build a second
 * dispatcher over their own table but share the same state and fakes. The last test needs none of
 * this and calls the diagnostics builder directly.
 */
#include "desktop/shell/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/json/reader.h"
#include "desktop/shell/diagnostics.h"
#include "desktop/state/ports/app_handle.h"
#include "desktop/state/store/connection_history.h"
#include "desktop/state/store/snapshot.h"
#include "tests/support/fake_desktop_tools.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/protect_env.h"
#include "tests/support/temp_dir.h"

namespace tovra::shell {
namespace {

namespace fs = std::filesystem;
using state::TovraAppState;

// What one dispatched command produced. The callback may write it from a worker, so the record
// stays at a fixed heap address and must outlive the reply.
struct Outcome {
  // A count rather than a flag, so that a command replying twice shows as 2 and fails the check
  // for exactly 1.
  std::atomic<int> replies{0};
  std::optional<CommandReply> reply;
  // Taken as soon as the dispatch call returns. True is a sure sign for a synchronous command; for
  // an asynchronous one it may be either, since a quick worker can finish first.
  bool replied_before_return = false;
  std::thread::id reply_thread;
  std::atomic<bool> replied{false};
};

// Members are built in the order declared and destroyed in reverse: the folder comes first because
// the state's paths lie in it, and the dispatcher last because it refers to the application, the
// state and the desktop services.
class DispatcherTest : public ::testing::Test {
 protected:
  // Several tests read the log from this folder or write into it directly, so it has to exist
  // before any command runs.
  DispatcherTest() { fs::create_directories(state.paths.logs_dir); }

  std::unique_ptr<Outcome> call(std::string_view name, std::string_view args_json = "{}") {
    return call_on(dispatcher, name, args_json);
  }
  // Dispatches one command and returns its finished record. Malformed argument text fails the test
  // but still goes on with an empty object, so the call always has something to pass.
  std::unique_ptr<Outcome> call_on(Dispatcher& d, std::string_view name, std::string_view args_json = "{}") {
    auto args = json::parse(args_json);
    EXPECT_TRUE(args.has_value()) << args_json;
    auto outcome = std::make_unique<Outcome>();
    Outcome& o = *outcome;
    // The callback holds a reference into the heap record. That is sound because the wait below
    // lets pending workers finish before the pointer is handed to the caller.
    d.dispatch_command(name, args.value_or(json::Object{}), [&o](CommandReply reply) {
      o.reply = std::move(reply);
      o.reply_thread = std::this_thread::get_id();
      o.replied = true;
      ++o.replies;
    });
    // Must be read before the wait; after it, asynchronous replies would have arrived too and the
    // two kinds could not be told apart.
    o.replied_before_return = o.replied;
    fake.pool.wait_idle();
    EXPECT_EQ(o.replies, 1) << name;
    return outcome;
  }

  CommandReply reply_of(std::string_view name, std::string_view args_json = "{}") {
    const auto outcome = call(name, args_json);
    EXPECT_TRUE(outcome->reply.has_value()) << name;
    return outcome->reply.value_or(fail("no reply"));
  }

  test::TempDir dir;
  test::ScopedConfigHome home{dir / "config-home"};
  TovraAppState state{state::AppPaths::under(dir / "data")};
  test::FakeApp fake;
  state::AppHandle& app = fake.handle;
  // No command of these tests may reach the network: every lookup fails.
  static subscriptions::DownloadEnvironment offline() {
    // Every host lookup returns an error, so commands that download something still run to a
    // reply, but that reply is a failure.
    subscriptions::DownloadEnvironment env;
    env.resolve = [](std::string_view, std::uint16_t) -> Result<std::vector<std::string>> { return fail("offline"); };
    return env;
  }
  // Nothing these tests run opens anything on the machine or scans it.
  test::FakeDesktopTools desktop;
  // Uses the application's real command table; the tests that need other bodies construct their
  // own dispatcher instead.
  Dispatcher dispatcher{app, state, command_table(), desktop.services(offline())};
};

TEST_F(DispatcherTest, RegisteredCommandsRunWhereTheTableSays) {
  struct Expected {
    std::string_view name;
    Runs runs;
  };
  // Written out by hand, so adding, removing or renaming a command means changing this list too.
  // get_snapshot is the one entry expected to answer on the calling thread.
  const Expected expected[] = {
      {"get_snapshot", Runs::Sync},
      {"connect", Runs::Async},
      {"disconnect", Runs::Async},
      {"save_settings", Runs::Async},
      {"select_server", Runs::Async},
      {"export_backup", Runs::Async},
      {"set_launch_at_login", Runs::Async},
      {"export_diagnostics", Runs::Async},
      {"get_connection_history", Runs::Async},
      {"clear_connection_history", Runs::Async},
      {"export_routing_profile", Runs::Async},
      {"import_routing_profile_from_json", Runs::Async},
      {"restore_backup_from_json", Runs::Async},
      {"apply_routing_preset", Runs::Async},
      {"fetch_subscription", Runs::Async},
      {"refresh_subscription_now", Runs::Async},
      {"clear_subscription", Runs::Async},
      {"add_link", Runs::Async},
      {"resolve_provider_background", Runs::Async},
      {"resolve_logo_image", Runs::Async},
      {"relaunch_admin", Runs::Async},
      {"fetch_recommendations", Runs::Async},
      {"track_recommendation_event", Runs::Async},
      {"read_logs", Runs::Async},
      {"clear_logs", Runs::Async},
      {"open_logs", Runs::Async},
      {"open_config", Runs::Async},
      {"open_project_channel", Runs::Async},
      {"open_external_url", Runs::Async},
      {"export_support_bundle", Runs::Async},
      {"prepare_support_report", Runs::Async},
      {"send_support_report", Runs::Async},
      {"scan_apps", Runs::Async},
      {"ensure_connection", Runs::Async},
      {"refresh_runtime_stats", Runs::Async},
      {"validate_selected_config", Runs::Async},
      {"connection_health", Runs::Async},
      {"check_ip", Runs::Async},
      {"ping_server", Runs::Async},
      {"ping_all_servers", Runs::Async},
  };
  // Comparing sets of names catches both a command missing from the table and one missing from the
  // list, whatever their order.
  std::set<std::string_view> registered;
  for (const CommandEntry& entry : command_table()) registered.insert(entry.name);
  std::set<std::string_view> wanted;
  for (const Expected& e : expected) wanted.insert(e.name);
  EXPECT_EQ(registered, wanted);

  // Without arguments: bodies that take some are stopped by their decoding,
  // which for an asynchronous command happens on a worker too.
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    const auto outcome = call(e.name);
    ASSERT_TRUE(outcome->reply.has_value());
    // The mode is judged by the thread that replied, not by the table's own field, so an entry
    // marked one way but run the other would fail.
    if (e.runs == Runs::Sync) {
      EXPECT_TRUE(outcome->replied_before_return);
      EXPECT_EQ(outcome->reply_thread, std::this_thread::get_id());
    } else {
      // Whether the reply beat the return is not checked here, because a fast worker could make it
      // go either way.
      EXPECT_NE(outcome->reply_thread, std::this_thread::get_id());
    }
  }
}

// A command that runs a core (here the configuration check) waits on a
// worker while the start-up work still holds the gate: the window's thread
// is free at once, and the answer comes once the gate opens.
TEST_F(DispatcherTest, TheConfigurationCheckAnswersFromAWorkerAfterTheStartUpWork) {
  // Closed before the dispatch, so the worker finds the gate shut when it gets to the check.
  state.startup_work.close();
  std::atomic<bool> replied{false};
  std::thread::id reply_thread;
  // Dispatched directly and not through the helper, which waits for the pool to go idle: with the
  // gate still closed that wait would never end.
  dispatcher.dispatch_command("validate_selected_config", json::Object{}, [&](CommandReply) {
    reply_thread = std::this_thread::get_id();
    replied = true;
  });
  EXPECT_FALSE(replied) << "the window's thread did not wait for the check";
  // Gives the worker time to pick the command up, so that the missing reply below comes from the
  // gate and not from a worker that has yet to start.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(replied) << "no check before the start-up work has ended";
  // Has to come before the wait for the pool, since the worker cannot finish until the gate opens.
  state.startup_work.open();
  fake.pool.wait_idle();
  EXPECT_TRUE(replied);
  EXPECT_NE(reply_thread, std::this_thread::get_id());
}

// Names are matched exactly: a change of case, a space at either end or an empty name all miss.
// The reply comes at once on the calling thread, and the runtime is never touched.
TEST_F(DispatcherTest, NamesOutsideTheTableGetTheNotFoundReply) {
  for (std::string_view name : {"Connect", "disconnect ", "Get_snapshot", "GET_SNAPSHOT", "get_snapshot ",
                                " get_snapshot", "", "foo"}) {
    SCOPED_TRACE(std::string("[") + std::string(name) + "]");
    const auto outcome = call(name, R"({"serverId":"a"})");
    EXPECT_TRUE(outcome->replied_before_return);
    EXPECT_EQ(outcome->reply, CommandReply(fail(command_not_found_text(name))));
  }
  EXPECT_TRUE(fake.runtime.calls().empty());
  // Two spaces before "not found": one belongs to the name, the other to the message. The name is
  // quoted back as it came, untrimmed.
  EXPECT_EQ(command_not_found_text("get_snapshot "), "Command get_snapshot  not found");
}

// One body throws a standard exception, the other a plain int, which carries no text. Both callers
// get the same general reply naming the command; the detail goes to the log alone, as "table
// broken" for the first and "unknown exception" for the second.
TEST_F(DispatcherTest, ABodyThatThrowsGetsOneErrorReplyAndALogLine) {
  // Static, so the entries outlive the dispatcher built over them.
  static const CommandEntry kThrowing[] = {
      {"sync_throw", Runs::Sync,
       [](CommandContext&, const CommandArgs&) -> CommandReply { throw std::runtime_error("table broken"); }},
      {"async_throw", Runs::Async, [](CommandContext&, const CommandArgs&) -> CommandReply { throw 42; }},
  };
  Dispatcher throwing(app, state, kThrowing);
  const auto sync = call_on(throwing, "sync_throw");
  EXPECT_TRUE(sync->replied_before_return);
  EXPECT_EQ(sync->reply, CommandReply(fail("Command sync_throw failed with an internal error")));
  const auto async = call_on(throwing, "async_throw");
  EXPECT_NE(async->reply_thread, std::this_thread::get_id());
  EXPECT_EQ(async->reply, CommandReply(fail("Command async_throw failed with an internal error")));

  const std::string log = test::read_all(state.paths.logs_dir / "tovra.log");
  EXPECT_NE(log.find(" command sync_throw threw an exception: table broken\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" command async_throw threw an exception: unknown exception\n"), std::string::npos) << log;
  // The table's own commands still answer afterwards.
  EXPECT_EQ(call_on(throwing, "get_snapshot")->reply, CommandReply(fail(command_not_found_text("get_snapshot"))));
}

// An entry lists the argument keys its body may read. Reading another one is refused with a reply
// naming the command and the key, so a table entry cannot fall out of step with its body
// unnoticed.
TEST_F(DispatcherTest, ABodyReadingAnUndeclaredKeyIsRefused) {
  static const CommandEntry kTable[] = {
      {"declared", Runs::Sync,
       [](CommandContext&, const CommandArgs& args) -> CommandReply {
         TOVRA_ASSIGN(const std::optional<std::string> a, args.optional_text("a"));
         TOVRA_ASSIGN(const std::optional<bool> b, args.optional_boolean("b"));
         // With a "x" and b true this gives "x+"; with neither key sent it would give "-".
         return std::string(a.value_or("-")) + (b.value_or(false) ? "+" : "");
       },
       {"a", "b"}},
      {"undeclared", Runs::Sync,
       [](CommandContext&, const CommandArgs& args) -> CommandReply {
         TOVRA_ASSIGN(const std::string a, args.text("a"));
         // The read of a succeeds because it is declared, so the refusal arises here and the
         // concatenation is never reached.
         TOVRA_ASSIGN(const std::string c, args.text("c"));
         return a + c;
       },
       {"a"}},
  };
  Dispatcher table(app, state, kTable);
  EXPECT_EQ(call_on(table, "declared", R"({"a":"x","b":true})")->reply, CommandReply("x+"));
  // The refusal comes whether or not the caller sent the key.
  for (const char* args : {R"({"a":"x","c":"y"})", R"({"a":"x"})"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(call_on(table, "undeclared", args)->reply,
              CommandReply(fail("command undeclared reads argument c, which its table entry does not declare")));
  }
}

TEST_F(DispatcherTest, TheFirstSnapshotServedIsLoggedOnce) {
  // Two servers, so the count in the expected log line is a real one and not zero.
  state.data.with([](state::AppStateData& d) {
    state::TovraServer a, b;
    a.id = "srv-1";
    b.id = "srv-2";
    d.servers = {a, b};
  });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(reply_of("get_snapshot"));
  const std::string log = test::read_all(state.paths.logs_dir / "tovra.log");
  const std::string line = " first snapshot served to the interface (2 servers)\n";
  const std::size_t at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  // Searching again from one character past the first hit finds any second copy that the later two
  // calls might have logged.
  EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
}

// Each bad argument must stop the call before its body acts, with a message naming the argument,
// the command and the reason. A wrong type, a null and a missing key give different reasons, and a
// key in the wrong case, such as serverid, counts as missing.
TEST_F(DispatcherTest, ArgumentDecodingFailuresStopTheCall) {
  // Taken from the settings reader itself for the same value 7, so the unversioned case follows
  // that reader's wording instead of repeating it.
  const std::string settings_reason = state::read_settings_value(json::Value(7)).error().message;
  struct Case {
    std::string_view name;
    std::string_view args;
    std::string error;
  };
  const Case cases[] = {
      {"select_server", R"({"serverId":5})",
       "invalid args `serverId` for command `select_server`: invalid type: integer `5`, expected a string"},
      {"select_server", R"({"serverId":null})",
       "invalid args `serverId` for command `select_server`: invalid type: null, expected a string"},
      {"select_server", R"({"serverid":"a"})",
       "invalid args `serverId` for command `select_server`: command select_server missing required key serverId"},
      {"set_launch_at_login", "{}",
       "invalid args `enabled` for command `set_launch_at_login`: command set_launch_at_login missing required key "
       "enabled"},
      {"set_launch_at_login", R"({"enabled":"yes"})",
       "invalid args `enabled` for command `set_launch_at_login`: invalid type: string \"yes\", expected a boolean"},
      {"import_routing_profile_from_json", R"({"text":[1]})",
       "invalid args `text` for command `import_routing_profile_from_json`: invalid type: sequence, expected a "
       "string"},
      {"apply_routing_preset", R"({"preset":false})",
       "invalid args `preset` for command `apply_routing_preset`: invalid type: boolean `false`, expected a "
       "string"},
      {"save_settings", "{}",
       "invalid args `settings` for command `save_settings`: command save_settings missing required key settings"},
      {"save_settings", R"({"settings":7})", "invalid args `settings` for command `save_settings`: " + settings_reason},
      // With a version, `settings` holds some keys; each must be of its kind.
      {"save_settings", R"({"settings":7,"settingsVersion":1})",
       "invalid args `settings` for command `save_settings`: invalid type: integer `7`, expected an object"},
      {"save_settings", R"({"settings":{"theme":"frost","proxy_port":"x"},"settingsVersion":1})",
       "invalid args `settings` for command `save_settings`: invalid type: string \"x\", expected u16"},
      {"save_settings", R"({"settings":{},"settingsVersion":"1"})",
       "invalid args `settingsVersion` for command `save_settings`: invalid type: string \"1\", expected a whole "
       "number"},
      {"save_settings", R"({"settings":{},"settingsVersion":-1})",
       "invalid args `settingsVersion` for command `save_settings`: invalid type: integer `-1`, expected a whole "
       "number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::string(c.args));
    const CommandReply reply = reply_of(c.name, c.args);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message, c.error);
  }
  EXPECT_TRUE(fake.launch_at_login.calls().empty()) << "a body ran despite bad arguments";
  // One refused save paired a theme with a proxy_port of the wrong type. The theme still being the
  // default shows that the good half was not kept either.
  EXPECT_EQ(state.data.copy().settings.theme, state::default_settings().theme) << "a refused save was written";
}

TEST_F(DispatcherTest, ExtraArgumentKeysAreIgnored) {
  const CommandReply plain = reply_of("get_snapshot");
  // The serverId of 5 would be refused by select_server; here the body does not ask for it, so its
  // type is never looked at.
  const CommandReply extra = reply_of("get_snapshot", R"({"serverId":5,"x":[1,2]})");
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(*extra, *plain);
  // The reply is the JSON text of a snapshot built straight from the state, with nothing wrapped
  // around it.
  EXPECT_EQ(*plain, state::snapshot_json(state::build_snapshot(app, state)));

  const CommandReply launch = reply_of("set_launch_at_login", R"({"enabled":true,"serverId":1})");
  ASSERT_TRUE(launch.has_value()) << launch.error().message;
  // A command with nothing to return still answers with JSON, the text null, which differs from an
  // error reply.
  EXPECT_EQ(*launch, "null");
  EXPECT_EQ(fake.launch_at_login.calls(), std::vector<bool>{true});
}

// A missing history file and an unreadable one both read as an empty list, not as an error.
// Entries come back in the order they were appended, and clearing brings back the empty list.
TEST_F(DispatcherTest, ConnectionHistoryReadsAndClears) {
  EXPECT_EQ(reply_of("get_connection_history"), CommandReply("[]"));

  test::write_all(state.paths.history_file, "{ damaged");
  EXPECT_EQ(reply_of("get_connection_history"), CommandReply("[]"));
  // Removes the damaged text so that the appends below start from no file.
  fs::remove(state.paths.history_file);

  state::ConnectionHistoryEntry first;
  first.time = "1718000000.000";
  first.event = "connected";
  first.server_id = "s1";
  first.mode = "tun";
  state::ConnectionHistoryEntry second = first;
  second.event = "disconnected";
  second.download_bytes = 42;
  state::append_connection_history(state, first);
  state::append_connection_history(state, second);
  EXPECT_EQ(reply_of("get_connection_history"), CommandReply(state::connection_history_json({first, second})));

  EXPECT_EQ(reply_of("clear_connection_history"), CommandReply("null"));
  EXPECT_EQ(reply_of("get_connection_history"), CommandReply("[]"));
}

// Puts the id into the name and the address as well, so a later search for "alpha", "Name of" or
// "example.net" detects a leak of any of these fields.
state::TovraServer server_with(std::string id, std::string protocol) {
  state::TovraServer server;
  server.id = id;
  server.name = "Name of " + id;
  server.address = id + ".example.net";
  server.protocol = std::move(protocol);
  return server;
}

TEST_F(DispatcherTest, ExportDiagnosticsWritesTheSmallDocument) {
  state.data.with([](state::AppStateData& d) {
    // Chosen for the protocol list: "VLESS" and "  vless " fold into one vless, the blank one is
    // dropped, and the result is sorted, giving trojan then vless. The server count is still 4.
    d.servers = {server_with("alpha", "VLESS"), server_with("beta", "  vless "), server_with("gamma", "trojan"),
                 server_with("delta", " ")};
    d.settings.subscription_url = "https://sub.example.org/private-token";
    d.subscription.expire = 1900000000;
  });
  const fs::path file = state.paths.logs_dir / "tovra-diagnostics.json";
  // The export must replace this text. Were it appended instead, the file would no longer parse as
  // one JSON object.
  test::write_all(file, "an older export that is much longer than nothing");

  const CommandReply reply = reply_of("export_diagnostics");
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  // The path comes back as a JSON string, so it has to be parsed before comparing; escaped
  // characters such as Windows backslashes would otherwise differ.
  const auto reply_value = json::parse(*reply);
  ASSERT_TRUE(reply_value && reply_value->is_string());
  EXPECT_EQ(fs::path(reply_value->as_string()), file);

  const std::string text = test::read_all(file);
  const auto doc = json::parse(text);
  ASSERT_TRUE(doc && doc->is_object()) << text;
  EXPECT_EQ(json::to_indented(*doc), text) << "written indented, keys in byte order";

  std::vector<std::string> keys;
  for (const json::Member& m : doc->as_object()) keys.push_back(m.key);
  // The exact list, in order: a new key in the document fails here, which prompts a look at
  // whether it may leave the machine.
  EXPECT_EQ(keys, (std::vector<std::string>{"admin", "connected", "connecting", "connectionMode", "coreReady",
                                            "lastError", "protocols", "routingProfile", "serverCount", "stats",
                                            "subscriptionExpire", "time", "version"}));
  EXPECT_EQ(*doc->get("protocols"), json::Value(json::Array{"trojan", "vless"}));
  EXPECT_EQ(*doc->get("lastError"), json::Value(""));
  EXPECT_EQ(*doc->get("serverCount"), json::Value(4));
  EXPECT_EQ(*doc->get("subscriptionExpire"), json::Value(std::uint64_t{1900000000}));
  EXPECT_EQ(*doc->get("connectionMode"), json::Value("tun"));
  EXPECT_EQ(*doc->get("version"), json::Value("0.4.15"));
  ASSERT_TRUE(doc->get("stats") && doc->get("stats")->is_object());
  EXPECT_EQ(doc->get("stats")->as_object().size(), 14u);
  // Nothing was pinged in this test, so the average is null and not a misleading 0.
  EXPECT_TRUE(doc->get("stats")->get("average_ping")->is_null());

  // The ids, names, addresses and subscription link set above must not appear anywhere in the
  // text, whichever key might carry them.
  for (std::string_view secret : {"alpha", "Name of", "example.net", "sub.example.org", "private-token"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  std::vector<fs::path> logs;
  for (const auto& entry : fs::directory_iterator(state.paths.logs_dir)) logs.push_back(entry.path());
  EXPECT_EQ(std::count(logs.begin(), logs.end(), file), 1);
}

// Of a link inside the error, the scheme and host stay readable while the path and query go, and
// the blanks and newline around the message are trimmed. The builder takes a plain snapshot and a
// time string, so no dispatcher is needed.
TEST(DiagnosticsDocument, LastErrorIsRedactedAndTrimmed) {
  state::AppSnapshot snapshot;
  snapshot.last_error = "  failed to fetch https://sub.example.org/secret/path?token=abc  \n";
  const json::Value doc = diagnostics_document(snapshot, "1.000");
  const std::string* last_error = doc.get_string("lastError");
  ASSERT_NE(last_error, nullptr);
  EXPECT_EQ(last_error->find("secret"), std::string::npos) << *last_error;
  EXPECT_EQ(last_error->find("token=abc"), std::string::npos) << *last_error;
  EXPECT_TRUE(last_error->starts_with("failed to fetch https://sub.example.org")) << *last_error;
  EXPECT_FALSE(last_error->ends_with("\n") || last_error->ends_with(" ")) << *last_error;
  EXPECT_EQ(*doc.get("time"), json::Value("1.000"));
  // The snapshot sets no expiry, and that is written as null rather than as 0, which would read as
  // a date.
  EXPECT_TRUE(doc.get("subscriptionExpire")->is_null());
}

}  // namespace
}  // namespace tovra::shell
