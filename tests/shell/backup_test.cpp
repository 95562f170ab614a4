/*
 * Checks that a backup restores the settings, servers, subscription and device identifier it was
 * made from, and that a refused one changes nothing. The fixture keeps an application state over a
 * temporary folder and a fake runtime that records starts and teardowns. Most tests take the
 * document an export would write now, edit its JSON tree, and pass the text to the full restore or
 * to read_backup_document, which just reads it. They then compare the data record, the state files
 * and the recorded runtime calls. Tests of protected values switch the config home to act as
 * another user.
 */
#include "desktop/shell/backup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/json/reader.h"
#include "desktop/servers/server_identity.h"
#include "desktop/state/records/canonical_json.h"
#include "desktop/state/records/settings_migration.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/protect_env.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"

namespace tovra::shell {
namespace {

using namespace state;

namespace fs = std::filesystem;

// The identifier the fixture writes to disk and expects back. It must stay within the accepted
// length: the tests below refuse 15 characters after trimming and 257 in total.
constexpr std::string_view kHwid = "3f1c2a9e-7b44-4d0e-9a51-0c6d2e8b7f10";

// The host is what makes two of these servers different to the selection tests: the same host
// under another id still counts as the same server, and another host under the same id does not.
TovraServer vless_server(const std::string& id, const std::string& host) {
  TovraServer s = test::outbound_server(id, host);
  s.country_code = "DE";
  s.flag = "de";
  return s;
}

// Dereferences the result unchecked, so pass it just text that is known to be valid JSON.
json::Value parse(std::string_view text) { return *json::parse(text); }

// A server list in the form of a backup's "servers" member.
json::Value servers_value(const std::vector<TovraServer>& servers) {
  // The writer produces text, so the list goes through text and is parsed back into a tree that
  // can be set into a document.
  std::string text;
  write_servers_compact(text, servers);
  return parse(text);
}

// ---- the fixture --------------------------------------------------------------

// The data record as text, for before/after comparisons.
std::string dump(const AppStateData& d) {
  std::string out = json::to_compact(settings_to_value(d.settings));
  write_servers_compact(out, d.servers);
  out += subscription_meta_compact(d.subscription);
  // An absent value becomes "|-" and an empty one "|", so a change from none to an empty text
  // shows up in the comparison.
  for (const auto* o : {&d.selected_server_id, &d.active_server_id, &d.running_connection_settings, &d.last_error}) {
    out += *o ? "|" + **o : std::string("|-");
  }
  // The generation is included so that a refused restore that merely bumped it is noticed. Capital
  // letters stand for true: generation 3, wanting a connection and not connecting, gives "|3Wc".
  out += "|" + std::to_string(d.connection_generation) + (d.wants_connection ? "W" : "w") + (d.connecting ? "C" : "c");
  out += d.core_process ? "|pid " + std::to_string(d.core_process->pid) : std::string("|no core");
  out += d.connected_at_ms ? "|" + std::to_string(*d.connected_at_ms) : std::string("|-");
  return out;
}

// googletest builds a new fixture for each test, so no state or file carries over from one test to
// the next. Loops over cases inside one test share it and must reset what they change.
class Backup : public testing::Test {
 protected:
  Backup() {
    AppStateData data = initial_runtime_state();
    std::vector<TovraServer> servers = {vless_server("srv-1", "a"), vless_server("srv-2", "b")};
    servers[1].order = 1;
    servers[1].ping = 42;
    data.servers = std::move(servers);
    // The selection is held both in the data record and in the settings, and the two are set to
    // the same id here.
    data.selected_server_id = "srv-2";
    data.settings.selected_server_id = "srv-2";
    data.settings.theme = "frost";
    // Runs before the state is built, so the settings that get exported are already migrated and a
    // round trip can be compared text for text.
    migrate_settings(data.settings);
    data.subscription.title = "Provider";
    data.subscription.support_url = "https://support.example.net/";
    data.subscription.expire = 1900000000;
    state = std::make_unique<TovraAppState>(AppPaths::under(dir / "data"), std::move(data));
    // Of the state files, this is the one the constructor writes itself. Tests that need
    // servers.json or settings.json to exist have to restore once first.
    test::write_all(state->paths.hwid_file, std::string(kHwid));
  }

  // The document an export would write now.
  json::Value document() { return backup_document(build_snapshot(app.handle, *state), "1700000000.123"); }
  // Builds the document from the state as it is at the time of the call, then lets edit change the
  // tree before it is turned into text. Call it after the state has been arranged, or the text
  // holds the older data.
  std::string document_text(const std::function<void(json::Object&)>& edit = {}) {
    json::Value doc = document();
    if (edit) edit(doc.as_object());
    return json::to_compact(doc);
  }
  Result<AppSnapshot> restore(const std::string& text) { return restore_backup_from_json(app.handle, *state, text); }

  // Makes the fake runtime look connected to the server at this index, with the current settings.
  // The recorded calls are cleared afterwards, so starts() and teardowns() show what the restore
  // did and not this set-up.
  void connect(std::size_t server_index) {
    const AppStateData d = state->data.copy();
    app.runtime.simulate_running(*state, d.servers[server_index], d.settings);
    app.runtime.clear_calls();
  }

  // Settings, servers, subscription, device identifier and journal: content
  // or absent.
  test::StateFiles files() const { return test::state_files(state->paths, /*with_journal=*/true); }

  // The order of these members matters: config is built from dir, and members are destroyed in
  // reverse, so the state goes first and the folder last.
  test::TempDir dir;
  // Keeps the config home inside the temporary folder. Tests put a second one, "owner", over it
  // for a while to protect a value as another user would.
  test::ScopedConfigHome config{dir / "config"};
  test::FakeApp app;
  std::unique_ptr<TovraAppState> state;
};

// ---- the document -------------------------------------------------------------

TEST_F(Backup, DocumentHoldsTheSnapshotsRecords) {
  const AppSnapshot snapshot = build_snapshot(app.handle, *state);
  const json::Value doc = backup_document(snapshot, "12.345");
  std::vector<std::string> keys;
  for (const json::Member& m : doc.as_object()) keys.push_back(m.key);
  // No server here carries a provider document, so there is no "provider_documents" key among
  // these.
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "hwid", "kind", "servers", "settings", "subscription",
                                            "version"}));
  EXPECT_EQ(*doc.get_string("kind"), "tovra-desktop-backup");
  EXPECT_EQ(*doc.get_string("version"), "0.4.15");
  EXPECT_EQ(*doc.get_string("created_at"), "12.345");
  EXPECT_EQ(*doc.get_string("hwid"), kHwid);
  EXPECT_EQ(*doc.get("settings"), settings_to_value(snapshot.settings));
  EXPECT_EQ(*doc.get("subscription"), subscription_meta_to_value(snapshot.subscription));
  EXPECT_TRUE(doc.get("subscription")->get("upload")->is_null());

  const json::Array& servers = doc.get("servers")->as_array();
  ASSERT_EQ(servers.size(), 2u);
  // A server is written with its full set of keys; values that are not set, such as ping here,
  // appear as null instead of being left out.
  EXPECT_EQ(servers[0].as_object().size(), kServerKeyCount);
  EXPECT_EQ(*servers[0].get_string("id"), "srv-1");
  EXPECT_TRUE(servers[0].get("ping")->is_null());
  EXPECT_TRUE(servers[0].get("provider_route")->is_null());
  EXPECT_TRUE(servers[0].get("provider_rule_set")->is_null());
  EXPECT_EQ(*servers[0].get("raw"), snapshot.servers[0].raw);
  EXPECT_EQ(*servers[1].get("ping"), json::Value(std::uint64_t{42}));
  // The document reads back to the same server records.
  auto read = read_server_value(*doc.get("servers"));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, snapshot.servers);
}

TEST_F(Backup, ExportWritesTheIndentedDocumentInPlaceOfTheLastOne) {
  const fs::path file = state->paths.logs_dir / "tovra-backup.json";
  test::write_all(file, std::string(100000, 'x'));  // an earlier, longer backup
  auto path = export_backup(app.handle, *state);
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(fs::path(*path), file);

  const std::string text = test::read_all(file);
  ASSERT_TRUE(text.starts_with("{\n  \"created_at\": \"")) << text.substr(0, 40);
  // If the file were overwritten without being shortened, the rest of the 100000 x's would follow
  // the document and this would fail.
  EXPECT_EQ(text.back(), '}');
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed) << parsed.error().message;
  // The export takes its own time, so the test reads it back from the file and builds the expected
  // document with it. Everything else in the document comes from the unchanged state.
  const std::string created_at = *parsed->get_string("created_at");
  EXPECT_TRUE(std::regex_match(created_at, std::regex("[0-9]+\\.[0-9]{3}"))) << created_at;
  EXPECT_EQ(text, json::to_indented(backup_document(build_snapshot(app.handle, *state), created_at)));

  // Only the backup itself is left in the folder: no temporary file.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(state->paths.logs_dir)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"tovra-backup.json"});
}

TEST_F(Backup, ExportFailureAnswersWithTheWritersText) {
  // The logs folder cannot be created where a file stands.
  test::write_all(state->paths.logs_dir, "not a folder");
  auto path = export_backup(app.handle, *state);
  ASSERT_FALSE(path);
  EXPECT_FALSE(path.error().message.empty());
  // The failed export must also leave the file that stood in the way as it was.
  EXPECT_EQ(test::read_all(state->paths.logs_dir), "not a folder");
}

TEST_F(Backup, AServerKeptAsStoredIsExportedSoThatTheRestoreKeepsIt) {
  const TovraServer original = vless_server("srv-3", "c");
  std::string stored;
  {
    // The other config home applies just inside this block. The value is protected there, and the
    // fixture's own home is in force again afterwards.
    test::ScopedConfigHome owner(dir / "owner");
    stored = *protect_value(original.raw.text());
  }
  // If the value can be unprotected here too, the case of a foreign user cannot be set up on this
  // system, so the test is skipped instead of failing.
  if (unprotect_value(stored)) GTEST_SKIP() << "this system's protection does not follow XDG_CONFIG_HOME";
  // As start-up loads a server protected by another user.
  state->data.with([&](AppStateData& d) {
    TovraServer kept = original;
    kept.order = 2;
    // raw is null while kept_raw holds the protected text. A restore refuses a null raw, so the
    // export has to write the stored text in its place for the backup to be accepted.
    kept.raw = nullptr;
    kept.kept_raw = KeptProtectedValue{stored, "not this user's"};
    // The list is copied out, extended and assigned back as a whole, inside the callback that has
    // access to the data.
    std::vector<TovraServer> list = d.servers.to_vector();
    list.push_back(kept);
    d.servers = std::move(list);
  });

  auto path = export_backup(app.handle, *state);
  ASSERT_TRUE(path) << path.error().message;
  const std::string text = test::read_all(*path);
  auto restored = restore(text);
  ASSERT_TRUE(restored) << restored.error().message;
  ASSERT_EQ(restored->servers.size(), 3u);
  // The third server's raw in servers.json must be the very text that was protected at the start:
  // not emptied, and not protected a second time.
  EXPECT_EQ(*json::parse(test::read_all(state->paths.servers_file))->as_array()[2].get_string("raw"), stored);
  EXPECT_TRUE(restored->last_error.value_or("").starts_with(
      "backup: the protected details of 1 server(s) could not be unprotected and are kept as stored: "))
      << restored->last_error.value_or("");

  // Its owner gets the details back from the same backup.
  test::ScopedConfigHome owner(dir / "owner");
  // Reading alone is enough here. The value is unprotected while the document is read, under the
  // config home in force at that moment, and the state stays untouched.
  auto read = read_backup_document(text);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->servers[2].raw, original.raw);
}

// A backup holds each provider document once; one written by an earlier
// version (a copy in every server) restores as well, to the same servers.
TEST_F(Backup, ProviderDocumentsAreKeptOnceAndEitherFormRestores) {
  // Three servers with their provider documents inside raw: the first two share one under
  // "_sing_box_root" and the third has another under "_xray_root". Three servers therefore give
  // two documents below.
  const std::vector<TovraServer> earlier = test::inline_document_servers();
  json::Value earlier_doc = document();
  earlier_doc.as_object().set("servers", servers_value(earlier));
  const std::string earlier_text = json::to_compact(earlier_doc);

  auto from_earlier = restore(earlier_text);
  ASSERT_TRUE(from_earlier) << from_earlier.error().message;
  // Taken from the state after the earlier form was restored; this list is what both forms must
  // read back to.
  const std::vector<TovraServer> restored = state->data.copy().servers.to_vector();
  ASSERT_EQ(restored.size(), 3u);
  const json::Value current = document();
  const std::string current_text = json::to_compact(current);
  // One copy of each document, under its digest; none in the servers.
  const json::Value* documents = current.get("provider_documents");
  ASSERT_NE(documents, nullptr);
  ASSERT_EQ(documents->as_object().size(), 2u);
  // The documents are looked up by the digest that the server record holds, and each must equal
  // the copy that was inline before.
  EXPECT_EQ(*documents->get(restored[0].document->digest), *earlier[0].raw.parse().get("_sing_box_root"));
  EXPECT_EQ(*documents->get(restored[2].document->digest), *earlier[2].raw.parse().get("_xray_root"));
  for (const json::Value& s : current.get("servers")->as_array()) {
    EXPECT_FALSE(s.get("raw")->get("_sing_box_root") || s.get("raw")->get("_xray_root"));
  }
  EXPECT_LT(current_text.size(), earlier_text.size());

  for (const std::string* text : {&earlier_text, &current_text}) {
    SCOPED_TRACE(text == &earlier_text ? "earlier form" : "this version's form");
    auto read = read_backup_document(*text);
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_EQ(read->servers.size(), 3u);
    // Compares pointers and not contents: the two servers must share one document object, not hold
    // equal copies.
    EXPECT_EQ(read->servers[0].document.get(), read->servers[1].document.get());
    for (std::size_t i = 0; i < 3; ++i) {
      // server_raw_tree puts the shared document back into the details, so the result must equal
      // the raw of the earlier form with its inline copy.
      EXPECT_EQ(server_raw_tree(read->servers[i]), earlier[i].raw.parse()) << i;
      EXPECT_EQ(read->servers[i].provider_route, earlier[i].provider_route) << i;
    }
    EXPECT_EQ(read->servers, restored);
  }
  // What servers.json now holds reads back to the same list.
  const auto stored = parse_servers_json(test::read_all(state->paths.servers_file));
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(*stored, restored);
}

TEST_F(Backup, ASettingsSecretKeptAsStoredIsExportedSoThatTheRestoreKeepsIt) {
  const std::string url = "https://sub.example.com/token-for-the-owner";
  std::string stored;
  {
    test::ScopedConfigHome owner(dir / "owner");
    stored = *protect_value(url);
  }
  if (unprotect_value(stored)) GTEST_SKIP() << "this system's protection does not follow XDG_CONFIG_HOME";
  // As start-up loads a settings.json protected by another user.
  state->data.with([&](AppStateData& d) {
    // The plain address is empty while the protected text is held beside it. That is how a secret
    // that this user cannot read is represented.
    d.settings.subscription_url.clear();
    d.settings.kept_subscription_url = KeptProtectedValue{stored, "not this user's"};
  });

  auto path = export_backup(app.handle, *state);
  ASSERT_TRUE(path) << path.error().message;
  const std::string text = test::read_all(*path);
  // The address in plain text must not appear in the exported file.
  EXPECT_EQ(text.find(url), std::string::npos);
  auto restored = restore(text);
  ASSERT_TRUE(restored) << restored.error().message;
  // The stored text goes back into settings.json unchanged, so its owner can still unprotect it
  // later.
  EXPECT_EQ(*json::parse(test::read_all(state->paths.settings_file))->get_string("subscription_url"), stored);
  EXPECT_TRUE(restored->last_error.value_or("").starts_with(
      "backup: the protected subscription_url could not be unprotected and is kept as stored: "))
      << restored->last_error.value_or("");

  // Its owner gets the address back from the same backup.
  test::ScopedConfigHome owner(dir / "owner");
  auto read = read_backup_document(text);
  ASSERT_TRUE(read) << read.error().message;
  // For the owner the address is plain again and nothing is kept beside it; a value is in one of
  // the two forms, not in both.
  EXPECT_EQ(read->settings.subscription_url, url);
  EXPECT_FALSE(read->settings.kept_subscription_url);
}

// ---- reading a document -------------------------------------------------------

TEST_F(Backup, AcceptsWhatTheBoundsAllow) {
  // Each edit changes one part of a valid document, and check looks at what was read. These cases
  // stop at read_backup_document, so the state stays the same from case to case.
  struct Case {
    const char* label;
    std::function<void(json::Object&)> edit;
    std::function<void(const RestoredBackup&)> check;
  };
  // Exactly the largest metadata text that is accepted. The refusal test below uses one character
  // more, so the two pin the limit from both sides.
  const std::string mib(kMaxBackupMetadataText, 'm');
  const Case cases[] = {
      {"other kind, no version or time",
       [](json::Object& d) { d.set("kind", "something-else"); d.erase("version"); d.erase("created_at"); },
       [](const RestoredBackup& r) { EXPECT_EQ(r.servers.size(), 2u); }},
      {"ids compared untrimmed",
       [](json::Object& d) {
         json::Array& s = d.find("servers")->as_array();
         // "a" and "a " differ by a trailing blank and count as two ids. A check that trimmed them
         // first would refuse the document as having a duplicate.
         s[0].as_object().set("id", "a");
         s[1].as_object().set("id", "a ");
       },
       [](const RestoredBackup& r) { EXPECT_EQ(r.servers[1].id, "a "); }},
      {"empty raw object", [](json::Object& d) { d.find("servers")->as_array()[0].as_object().set("raw", json::Object{}); },
       [](const RestoredBackup& r) { EXPECT_EQ(r.servers[0].raw.text(), "{}"); }},
      {"metadata text of exactly the limit",
       [&](json::Object& d) { d.find("subscription")->as_object().set("announce", mib); },
       [](const RestoredBackup& r) { EXPECT_EQ(r.subscription.announce.size(), kMaxBackupMetadataText); }},
      {"blank link skips the URL check",
       [](json::Object& d) { d.find("subscription")->as_object().set("support_url", "   "); },
       [](const RestoredBackup& r) { EXPECT_EQ(r.subscription.support_url, "   "); }},
      {"no subscription member", [](json::Object& d) { d.erase("subscription"); },
       [](const RestoredBackup& r) { EXPECT_EQ(r.subscription, SubscriptionMeta{}); }},
      {"identifier that is no string", [](json::Object& d) { d.set("hwid", std::uint64_t{12345678901234567}); },
       [](const RestoredBackup& r) { EXPECT_FALSE(r.hwid); }},
      {"no identifier", [](json::Object& d) { d.erase("hwid"); }, [](const RestoredBackup& r) { EXPECT_FALSE(r.hwid); }},
      {"identifier kept exactly as written", [](json::Object& d) { d.set("hwid", "  0123456789abcdef  "); },
       [](const RestoredBackup& r) { EXPECT_EQ(r.hwid, "  0123456789abcdef  "); }},
      // The servers an import leaves out stay out, the others as they were.
      {"a server on this machine's loopback",
       [](json::Object& d) { d.find("servers")->as_array()[0].as_object().set("address", "127.0.0.1"); },
       [](const RestoredBackup& r) {
         // A failed ASSERT leaves just this lambda, which is enough to keep the next line from
         // indexing an empty list.
         ASSERT_EQ(r.servers.size(), 1u);
         EXPECT_EQ(r.servers[0].id, "srv-2");
       }},
      {"placeholder servers",
       [](json::Object& d) {
         json::Array& s = d.find("servers")->as_array();
         s[0].as_object().set("address", "0.0.0.0");
         s[1].as_object().set("port", std::uint64_t{1});
       },
       [](const RestoredBackup& r) { EXPECT_TRUE(r.servers.empty()); }},
      {"settings by position and normalised",
       [](json::Object& d) { d.set("settings", parse(R"([0, 2, " TUN "])")); },
       [](const RestoredBackup& r) {
         EXPECT_EQ(r.settings.connection_mode, "tun");
         EXPECT_EQ(r.settings.theme, "nova");  // missing members take the settings defaults
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto read = read_backup_document(document_text(c.edit));
    ASSERT_TRUE(read) << read.error().message;
    c.check(*read);
  }
}

TEST(BackupServerBounds, CountAndRecords) {
  std::vector<TovraServer> servers(kMaxBackupServers);
  // Each record has just enough to pass: a unique id, a protocol, an address, a port above 0 and
  // an object as raw. Port 1 is accepted here, although reading a document leaves such a server
  // out; the two checks are separate.
  for (std::size_t i = 0; i < servers.size(); ++i) {
    servers[i].id = std::to_string(i);
    servers[i].protocol = "vless";
    servers[i].address = "h";
    servers[i].port = 1;
    servers[i].raw = json::Value(json::Object{});
  }
  EXPECT_TRUE(validate_backup_servers(servers));
  servers.push_back(servers.back());
  // The copied server gets an id of its own, so the refusal comes from the count and not from the
  // rule on duplicates.
  servers.back().id = "one more";
  auto refused = validate_backup_servers(servers);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "backup contains too many servers");
  EXPECT_TRUE(validate_backup_servers({}));
}

// Every refused restore leaves the data record and the state files exactly as
// they were, and the running connection untouched.
TEST_F(Backup, RefusedRestoresChangeNothing) {
  // Restores once so that the files to compare against really exist; without it, the check would
  // mostly compare absent files with absent files.
  ASSERT_TRUE(restore(document_text()));  // the state files exist
  // With a connection running, a refused restore that stopped or restarted it would show up in the
  // recorded calls and in the dump.
  connect(1);
  const std::string before = dump(state->data.copy());
  const auto files_before = files();

  // Returns an edit that sets one member of the second server. The first stays valid with the id
  // "srv-1", which is what makes the "repeated id" case a duplicate.
  auto server_member = [](const char* key, json::Value v) {
    return [key, v](json::Object& d) { d.find("servers")->as_array()[1].as_object().set(key, v); };
  };
  auto meta_member = [](const char* key, json::Value v) {
    return [key, v](json::Object& d) { d.find("subscription")->as_object().set(key, v); };
  };
  struct Case {
    const char* label;
    std::string text;
    std::string message;  // the start of the answer
  };
  // The texts are built before the loop, from the state as it is now, so each case differs from an
  // accepted document in one respect. The text with a zero byte is given its length, 3, because a
  // plain literal would end at that byte.
  const std::vector<Case> cases = {
      {"not JSON", "{\"settings\":", "EOF while parsing a value at line 1"},
      {"trailing text", document_text() + " []", "trailing characters at line 1"},
      {"array document", "[]", "backup.settings missing"},
      {"no settings", document_text([](json::Object& d) { d.erase("settings"); }), "backup.settings missing"},
      {"null settings", document_text([](json::Object& d) { d.set("settings", nullptr); }),
       "invalid type: null, expected struct TovraSettings"},
      {"bad setting", document_text([](json::Object& d) { d.find("settings")->as_object().set("tun_mtu", "big"); }),
       "invalid type: string \"big\", expected u16"},
      {"no servers", document_text([](json::Object& d) { d.erase("servers"); }), "backup.servers missing"},
      {"servers not a list", document_text([](json::Object& d) { d.set("servers", json::Object{}); }),
       "invalid type: map, expected a sequence"},
      {"bad server member", document_text(server_member("port", 70000)), "invalid value: integer `70000`"},
      {"null subscription", document_text([](json::Object& d) { d.set("subscription", nullptr); }),
       "invalid type: null, expected struct SubscriptionMeta"},
      {"blank id", document_text(server_member("id", " ")), "backup contains an invalid or duplicate server"},
      {"repeated id", document_text(server_member("id", "srv-1")), "backup contains an invalid or duplicate server"},
      {"blank protocol", document_text(server_member("protocol", "\t")), "backup contains an invalid or duplicate server"},
      {"blank address", document_text(server_member("address", "")), "backup contains an invalid or duplicate server"},
      {"port 0", document_text(server_member("port", 0)), "backup contains an invalid or duplicate server"},
      {"null raw", document_text(server_member("raw", nullptr)), "backup contains an invalid or duplicate server"},
      {"string raw", document_text(server_member("raw", "x")), "backup contains an invalid or duplicate server"},
      {"array raw", document_text(server_member("raw", json::Array{})), "backup contains an invalid or duplicate server"},
      {"metadata over the limit", document_text(meta_member("title", std::string(kMaxBackupMetadataText + 1, 't'))),
       "backup subscription metadata is invalid"},
      {"metadata zero byte", document_text(meta_member("premium_features", std::string("a\0b", 3))),
       "backup subscription metadata is invalid"},
      {"web page link", document_text(meta_member("web_page_url", "ftp://example.net/")),
       "subscription web page must use HTTP or HTTPS"},
      {"support link", document_text(meta_member("support_url", " not a url ")), "subscription support is invalid"},
      {"announcement link", document_text(meta_member("announce_url", "https://user:pw@example.net/")),
       "subscription announcement must use HTTP or HTTPS"},
      {"invalid settings", document_text([](json::Object& d) { d.find("settings")->as_object().set("theme", "neon"); }),
       "unsupported theme: neon"},
      {"short identifier", document_text([](json::Object& d) { d.set("hwid", " 0123456789abcde "); }),
       "backup HWID is invalid"},
      {"empty identifier", document_text([](json::Object& d) { d.set("hwid", ""); }), "backup HWID is invalid"},
      {"identifier too long", document_text([](json::Object& d) { d.set("hwid", std::string(257, 'h')); }),
       "backup HWID is invalid"},
      {"identifier with a tab", document_text([](json::Object& d) { d.set("hwid", "0123456789abcdef\tx"); }),
       "backup HWID is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = restore(c.text);
    ASSERT_FALSE(result);
    // Just the start is compared, since some answers go on with details such as the column.
    EXPECT_TRUE(result.error().message.starts_with(c.message)) << result.error().message;
    // The snapshots were taken once, before the loop, so a change left behind by one case would
    // also fail the cases after it.
    EXPECT_EQ(dump(state->data.copy()), before);
    EXPECT_EQ(files(), files_before);
    EXPECT_TRUE(app.runtime.starts().empty());
    EXPECT_TRUE(app.runtime.teardowns().empty());
  }
}

TEST_F(Backup, MalformedDocumentIsRefusedWithoutWaitingForTheOperationLock) {
  // This thread holds the lock and calls restore itself. If the restore took the lock before
  // checking the document, the test would hang here instead of failing.
  std::unique_lock<sync::FifoMutex> busy(state->operation_lock);
  auto result = restore(document_text([](json::Object& d) { d.erase("servers"); }));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "backup.servers missing");
}

TEST_F(Backup, RestoreWaitsForTheOperationLockAndHonoursShutdown) {
  // The document is built before the lock is taken, so the other thread has nothing left to do but
  // restore.
  const std::string text = document_text();
  std::unique_lock<sync::FifoMutex> busy(state->operation_lock);
  auto pending = std::async(std::launch::async, [&] { return restore(text); });
  // Until the restore waits behind this holder (or has ended without the lock).
  while (state->operation_lock.contenders() < 2 &&
         pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    std::this_thread::yield();
  }
  ASSERT_EQ(state->operation_lock.contenders(), 2u);
  // Set while the lock is still held, so the waiting restore is sure to find it once it gets in. A
  // check made just before waiting would miss it.
  state->shutdown_started = true;  // seen once the lock is free
  busy.unlock();
  auto result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "application shutdown is already in progress");
  // The fixture does not write this file, so its presence would mean that the restore went on
  // despite the shutdown.
  EXPECT_FALSE(fs::exists(state->paths.servers_file));
}

// ---- restoring ----------------------------------------------------------------

TEST_F(Backup, RoundTripGivesBackTheState) {
  const AppStateData original = state->data.copy();
  auto exported = export_backup(app.handle, *state);
  ASSERT_TRUE(exported) << exported.error().message;

  // Changes the theme, the server list and the subscription after the export, so that a restore
  // that did nothing could not pass.
  state->data.with([](AppStateData& d) {
    d.settings.theme = "amoled";
    TovraServer kept = d.servers[1];
    test::set_raw_member(kept, "uuid", "rotated");  // still found by name, address and port
    d.servers = {std::move(kept)};
    d.subscription = SubscriptionMeta{};
  });
  test::write_all(state->paths.hwid_file, "another-device-identifier-0001");

  auto snapshot = restore(test::read_all(fs::path(*exported)));
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  const AppStateData restored = state->data.copy();
  EXPECT_EQ(json::to_compact(settings_to_value(restored.settings)),
            json::to_compact(settings_to_value(original.settings)));
  EXPECT_EQ(restored.servers, original.servers);
  EXPECT_EQ(restored.subscription, original.subscription);
  // The one server left in the state differs from the exported one in its uuid, yet the selection
  // must still lead to "srv-2".
  EXPECT_EQ(restored.selected_server_id, "srv-2");
  EXPECT_EQ(test::read_all(state->paths.hwid_file), kHwid);
  EXPECT_EQ(snapshot->hwid, kHwid);
  auto stored_servers = parse_servers_json(test::read_all(state->paths.servers_file));
  ASSERT_TRUE(stored_servers);
  EXPECT_EQ(*stored_servers, original.servers);
  // Nothing was running before the restore, so it must not start a connection.
  EXPECT_TRUE(app.runtime.starts().empty());
}

TEST_F(Backup, IdentifierIsWrittenAsGivenOrLeftAlone) {
  // A backup without an identifier leaves the file on disk as it is, rather than emptying it or
  // making a new identifier.
  ASSERT_TRUE(restore(document_text([](json::Object& d) { d.erase("hwid"); })));
  EXPECT_EQ(test::read_all(state->paths.hwid_file), kHwid);

  // The surrounding blanks are kept in the file but do not count towards the minimum length, as
  // the refused 15-character case shows.
  auto spaced = restore(document_text([](json::Object& d) { d.set("hwid", "  restored-device-identifier  "); }));
  ASSERT_TRUE(spaced) << spaced.error().message;
  EXPECT_EQ(test::read_all(state->paths.hwid_file), "  restored-device-identifier  ");
  EXPECT_EQ(spaced->hwid, "restored-device-identifier");  // read back trimmed, not replaced
}

// An export made while device.hwid could not be written names the device
// "unknown"; its restore keeps the identifier the device has.
TEST_F(Backup, AnExportWithoutAnIdentifierRestores) {
  fs::remove(state->paths.hwid_file);
  fs::create_directories(state->paths.hwid_file / "in-the-way");  // neither readable nor replaceable
  auto exported = export_backup(app.handle, *state);
  ASSERT_TRUE(exported) << exported.error().message;
  const std::string text = test::read_all(fs::path(*exported));
  // "unknown" has 7 characters, fewer than an identifier needs, so the restore has to treat this
  // word apart from the length rule or it would refuse the app's own export.
  ASSERT_EQ(*json::parse(text)->get_string("hwid"), "unknown");

  // The real identifier is put back before the restore, so that writing "unknown" over it would be
  // noticed.
  fs::remove_all(state->paths.hwid_file);
  test::write_all(state->paths.hwid_file, std::string(kHwid));
  auto restored = restore(text);
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(test::read_all(state->paths.hwid_file), kHwid);
  EXPECT_EQ(restored->hwid, kHwid);
  EXPECT_EQ(restored->settings.theme, "frost");
}

// A plain secret that looks like a protected one goes out plain and comes
// back as a value this user cannot unprotect: kept as it stands, shown empty,
// and the restore says so.
TEST_F(Backup, ASecretTheRestoreCannotApplyIsToldToTheUser) {
  state->data.with([](AppStateData& d) {
    d.settings.socks_auth_required = true;
    d.settings.socks_username = "lan-user";
    // The prefix makes this plain password look like a protected value, although nothing was
    // protected.
    d.settings.socks_password = "dpapi:AAAAAAAA";
  });
  auto exported = export_backup(app.handle, *state);
  ASSERT_TRUE(exported) << exported.error().message;
  auto restored = restore(test::read_all(fs::path(*exported)));
  ASSERT_TRUE(restored) << restored.error().message;
  ASSERT_TRUE(restored->last_error.has_value());
  EXPECT_TRUE(restored->last_error->starts_with(
      "backup: the protected socks_password could not be unprotected and is kept as stored: "))
      << *restored->last_error;
  // The snapshot shows an empty password while settings.json keeps the text, so the user's value
  // is not lost.
  EXPECT_EQ(restored->settings.socks_password, "");
  EXPECT_EQ(*json::parse(test::read_all(state->paths.settings_file))->get_string("socks_password"), "dpapi:AAAAAAAA");
}

// Renumbered lists: the selection follows the server, not the position.
TEST_F(Backup, SelectionFollowsTheServerAcrossRenumbering) {
  // selected_before is the id of the server on host "b" before the restore; expected is the id
  // selected afterwards, or none.
  struct Case {
    const char* label;
    std::string selected_before;
    std::vector<TovraServer> restored;
    std::optional<std::string> expected;
  };
  // Same host "b" under a new id and a new name. It must still be recognised, so neither of the
  // two may be part of what identifies a server here.
  TovraServer b_renumbered = vless_server("srv-3", "b");
  b_renumbered.name = "Renamed B";
  // The cases go down the order of choice. The same server under any id comes first. "srv-2" on
  // host "d" is another server behind a numbered id, so the id is not followed and the first
  // server, "srv-1", is taken. An id such as "mine" is not a position and is followed even though
  // the host changed. An empty list selects nothing.
  const Case cases[] = {
      {"same fingerprint, new id", "srv-2", {vless_server("srv-1", "c"), vless_server("srv-2", "d"), b_renumbered},
       "srv-3"},
      {"positional id of another server", "srv-2", {vless_server("srv-1", "c"), vless_server("srv-2", "d")}, "srv-1"},
      {"own id of a changed server", "mine", {vless_server("srv-1", "c"), vless_server("mine", "d")}, "mine"},
      {"empty list", "srv-2", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The restore of the last case replaced the list and the selection, so both are set again
    // before each case.
    state->data.with([&](AppStateData& d) {
      d.servers = {vless_server("srv-1", "a"), vless_server(c.selected_before, "b")};
      d.selected_server_id = c.selected_before;
      d.wants_connection = true;
    });
    auto result = restore(document_text([&](json::Object& d) { d.set("servers", servers_value(c.restored)); }));
    ASSERT_TRUE(result) << result.error().message;
    const AppStateData after = state->data.copy();
    EXPECT_EQ(after.selected_server_id, c.expected);
    // The wish to be connected survives a restore unless no server is left to connect to.
    EXPECT_EQ(after.wants_connection, !c.restored.empty());
    EXPECT_TRUE(app.runtime.starts().empty());
  }
}

TEST_F(Backup, RunningConnectionIsKeptMovedRestartedOrStopped) {
  const auto servers_of = servers_value;
  // The server that will be running, host "b", as it appears in the restored list: under "srv-5"
  // instead of "srv-2".
  TovraServer b_renumbered = vless_server("srv-5", "b");
  // starts lists the ids the restore should start, torn_down tells whether it should stop the
  // connection, and active_after is the active server's id at the end.
  struct Case {
    const char* label;
    json::Value servers;
    bool block_quic;
    std::vector<std::string> starts;  // server ids started
    bool torn_down;
    std::optional<std::string> active_after;
  };
  // The running server is "srv-2" on host "b". If it is in the list with unchanged settings, just
  // its id changes and nothing restarts. If block_quic changes, it is started again. If host "b"
  // is gone, the first server, "srv-1", is started. With an empty list the connection is torn
  // down.
  const Case cases[] = {
      {"same server under a new id", servers_of({vless_server("srv-1", "c"), b_renumbered}), false, {}, false, "srv-5"},
      {"same server, changed connection setting", servers_of({vless_server("srv-1", "c"), b_renumbered}), true,
       {"srv-5"}, false, "srv-5"},
      {"server gone: moves to the new selection", servers_of({vless_server("srv-1", "c"), vless_server("srv-2", "d")}),
       false, {"srv-1"}, false, "srv-1"},
      {"empty list: stopped", json::Value(json::Array{}), false, {}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Sets block_quic to false before connecting, so that true in the document is a real change to
    // a setting of the running connection.
    state->data.with([](AppStateData& d) {
      d.servers = {vless_server("srv-1", "a"), vless_server("srv-2", "b")};
      d.selected_server_id = "srv-2";
      d.settings.block_quic = false;
    });
    connect(1);
    // Taken after connecting, so that it holds the process that must still be there when the
    // connection is kept.
    const auto before = state->data.copy();
    auto result = restore(document_text([&](json::Object& d) {
      d.set("servers", c.servers);
      d.find("settings")->as_object().set("block_quic", c.block_quic);
    }));
    ASSERT_TRUE(result) << result.error().message;
    std::vector<std::string> started;
    for (const auto& s : app.runtime.starts()) started.push_back(s.server_id);
    EXPECT_EQ(started, c.starts);
    // Teardowns are expected just for the empty list; a restart or a move to another server shows
    // up as a start alone.
    EXPECT_EQ(!app.runtime.teardowns().empty(), c.torn_down);
    const AppStateData after = state->data.copy();
    EXPECT_EQ(after.active_server_id, c.active_after);
    EXPECT_EQ(after.runtime_up(), c.active_after.has_value());
    // The case with no start and an active server is the one where the connection is kept: the id
    // changed but the core process must be the same one.
    if (c.starts.empty() && c.active_after) {
      EXPECT_EQ(after.core_process, before.core_process);  // left running
    }
    if (!c.starts.empty()) {
      // The start must use the restored settings. Starting with the old ones would give the right
      // server but the wrong block_quic.
      EXPECT_EQ(app.runtime.starts()[0].settings.block_quic, c.block_quic);
    }
    // Tear the fake connection down for the next case.
    state->data.with([](AppStateData& d) {
      // These three fields are what the next case would otherwise inherit. They are reset by hand,
      // without going through the runtime, so no teardown is recorded.
      d.core_process.reset();
      d.active_server_id.reset();
      d.running_connection_settings.reset();
    });
    app.runtime.clear_calls();
  }
}

}  // namespace
}  // namespace tovra::shell
