/*
 * Checks how a TovraSettings record is read from JSON and written back: strict types with their
 * error texts, the object and array forms, key order and round trips. The file text from
 * serialize_settings carries secrets in protected form, while write_settings_compact and
 * settings_to_value give them in plain form. Protection depends on the configuration home, so the
 * fixture sets up one under a temporary directory, and two tests switch to another home to act as
 * a different user or to make protection fail.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "common/json/reader.h"
#include "desktop/state/records/settings.h"
#include "tests/support/protect_env.h"
#include "tests/support/temp_dir.h"

namespace tovra::state {
namespace {

class SettingsRecord : public testing::Test {
 protected:
  test::TempDir dir;
  // Declared after dir because it is built from it. Members are destroyed in reverse order, so the
  // switched home ends before the directory object does.
  test::ScopedConfigHome config{dir / "config"};
};

// Maps success to "<ok>", so one string comparison covers both outcomes and a wrong one shows its
// error text.
std::string error_of(const Result<TovraSettings>& r) { return r ? std::string("<ok>") : r.error().message; }

TEST_F(SettingsRecord, EmptyFileAndEmptyObject) {
  // An empty text is an error and not an empty record, whereas an object without keys takes the
  // default for every setting.
  EXPECT_EQ(error_of(parse_settings_json("")), "EOF while parsing a value at line 1 column 0");
  auto s = parse_settings_json("{}");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, default_settings());
}

TEST_F(SettingsRecord, UnknownKeysAreDroppedAndEveryKeyIsWritten) {
  auto s = parse_settings_json(R"({"theme":"frost","foo":[{"x":[1,{"y":2}]}]})");
  ASSERT_TRUE(s);
  TovraSettings expected = default_settings();
  expected.theme = "frost";
  EXPECT_EQ(*s, expected);

  auto text = serialize_settings(*s);
  ASSERT_TRUE(text);
  // As a key: a protected value's random text may hold the three letters.
  EXPECT_EQ(text->find("\"foo\""), std::string::npos);
  EXPECT_TRUE(text->starts_with("{\n  \"settings_schema_version\": 0,\n  \"settings_honesty_version\": 2,\n"));
  EXPECT_TRUE(text->ends_with("\n  \"block_udp_in_socks\": false\n}"));
  EXPECT_NE(text->find("\n  \"follow_provider_theme\": null,\n"), std::string::npos);
  EXPECT_NE(text->find("\n  \"app_rules\": [],\n"), std::string::npos);
  // One break follows the opening brace, 80 separate the 81 keys and one precedes the closing
  // brace, which makes 82. This works because the default lists are empty and stay on their key's
  // line.
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 82);
  // The file form is JSON with exactly the 81 keys.
  auto generic = json::parse(*text);
  ASSERT_TRUE(generic);
  EXPECT_EQ(generic->as_object().size(), kSettingsKeyCount);
}

TEST_F(SettingsRecord, TypesAreStrict) {
  // Nothing is converted: "2080" in quotes and 2080.0 both fail for a u16. The large integers lie
  // just past their types, 4294967296 being 2^32 for u32 and 9223372036854775808 being 2^63 for
  // i64. Of the null cases only follow_provider_theme accepts one. "Theme" passes because key
  // names are case-sensitive and unknown keys are dropped, while a repeated known key is an error.
  struct Case {
    const char* text;
    const char* error;  // prefix of the error, or nullptr when accepted
  } cases[] = {
      {R"({"proxy_port":"2080"})", "invalid type: string \"2080\", expected u16 at line 1"},
      {R"({"proxy_port":2080.0})", "invalid type: floating point `2080.0`, expected u16 at line 1"},
      {R"({"proxy_port":70000})", "invalid value: integer `70000`, expected u16 at line 1"},
      {R"({"proxy_port":-1})", "invalid value: integer `-1`, expected u16 at line 1"},
      {R"({"settings_schema_version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"mux_concurrency":-5})", nullptr},
      {R"({"mux_concurrency":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"welcome_seen":1})", "invalid type: integer `1`, expected a boolean at line 1"},
      {R"({"selected_server_id":null})", "invalid type: null, expected a string at line 1"},
      {R"({"follow_provider_theme":null})", nullptr},
      {R"({"follow_provider_theme":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"app_rules":null})", "invalid type: null, expected a sequence"},
      {R"({"premium_route_rules":{}})", "invalid type: map, expected a sequence"},
      {R"({"app_rules":[{"name":"a","path":"p"}]})", "missing field `mode`"},
      {R"({"theme":"a","theme":"a"})", "duplicate field `theme` at line 1 column 20"},
      {R"({"Theme":"frost"})", nullptr},
      {R"([1,2])", nullptr},
      {"{} x", "trailing characters at line 1 column 4"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\"tun\"", "invalid type: string \"tun\", expected struct TovraSettings at line 1 column 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string got = error_of(parse_settings_json(c.text));
    if (c.error) {
      // Only the start is compared, so a row may leave out the position at the end of a message.
      EXPECT_TRUE(got.starts_with(c.error)) << got;
    } else {
      EXPECT_EQ(got, "<ok>");
    }
  }
}

// The default record's values in key order: its compact form read member by
// member (a generic value would sort the keys).
std::string default_values_in_order() {
  std::string compact;
  write_settings_compact(compact, default_settings());
  json::TextReader reader(compact);
  reader.advance();  // '{'
  std::string key, items;
  for (bool first = true;; first = false) {
    auto more = reader.next_member(key, first);
    // An error and the end of the object both stop the loop. A list cut short by an error would
    // not go unnoticed, because the array with one extra value would then no longer be too long.
    if (!more || !*more) break;
    json::Value v;
    if (!reader.read_value(v, 1)) break;
    // Joined without brackets, so the test can add them itself and append one more value.
    items += (items.empty() ? "" : ",") + json::to_compact(v);
  }
  return items;
}

TEST_F(SettingsRecord, ArrayFormFillsKeysInOrder) {
  // Values fill the keys by position: schema version, honesty version, connection mode. The
  // remaining settings keep their defaults, and the 2 needs no line in the expected record because
  // it is the default.
  auto s = parse_settings_json(R"([3, 2, "proxy"])");
  ASSERT_TRUE(s);
  TovraSettings expected = default_settings();
  expected.settings_schema_version = 3;
  expected.connection_mode = "proxy";
  EXPECT_EQ(*s, expected);

  const std::string values = default_values_in_order();
  auto all81 = parse_settings_json("[" + values + "]");
  ASSERT_TRUE(all81) << all81.error().message;
  EXPECT_EQ(*all81, default_settings());

  // One value too many fails in both forms but with different messages: the text reader meets the
  // extra value where the array should end, while the generic value already knows its length of
  // 82.
  const std::string with82 = "[" + values + ",false]";
  EXPECT_TRUE(error_of(parse_settings_json(with82)).starts_with("trailing characters at line 1"));
  auto as_value = json::parse(with82);
  ASSERT_TRUE(as_value);
  EXPECT_EQ(error_of(read_settings_value(*as_value)), "invalid length 82, expected fewer elements in array");
}

TEST_F(SettingsRecord, GenericValuesComeBackWithSortedKeys) {
  // Such rules are held as parsed values, not as source text, so b and a come back sorted and 1.50
  // is written as 1.5.
  auto s = parse_settings_json(R"({"premium_route_rules":[{"b":1,"a":1.50}]})");
  ASSERT_TRUE(s);
  auto text = serialize_settings(*s);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"premium_route_rules\": [\n    {\n      \"a\": 1.5,\n      \"b\": 1\n    }\n  ],"),
            std::string::npos)
      << *text;
}

TEST_F(SettingsRecord, FileRoundTripKeepsEveryValue) {
  TovraSettings s = default_settings();
  s.settings_schema_version = 3;
  s.follow_provider_theme = false;
  s.subscription_url = "https://sub.example.com/token/abc";
  s.socks_password = "p@ss \"word\"";
  s.mux_concurrency = -3;
  // The largest u64, 2^64 - 1. It would not survive a detour through a double, which cannot hold
  // it exactly.
  s.last_subscription_update_ms = 18446744073709551615ull;
  // One rule lacks the optional fourth member and the other has it, so both forms are written and
  // read.
  s.app_rules = {AppRule{"Browser", "C:\\Apps\\b.exe", "proxy", std::nullopt},
                 AppRule{"Tool", "C:\\t.exe", "direct", std::string("desktop-scan")}};
  s.premium_route_rules = {json::Value(json::Object{{"domain", json::Value("x.com")}})};
  s.custom_user_agent = "UA\ttab \xc3\xa9";
  auto text = serialize_settings(s);
  ASSERT_TRUE(text);
  auto back = parse_settings_json(*text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, s);
  // The JSON-value form reads back to the same record too.
  auto from_value = read_settings_value(settings_to_value(s));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_value, s);
}

TEST_F(SettingsRecord, SecretsAreProtectedInTheFileOnly) {
  // Secrets in plain form are accepted on reading; the protection is applied when the file text is
  // written.
  auto s = parse_settings_json(R"({"socks_password":"hunter2","subscription_url":"https://p.example/sub/SECRET"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->socks_password, "hunter2");
  EXPECT_EQ(s->subscription_url, "https://p.example/sub/SECRET");

  auto text = serialize_settings(*s);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("hunter2"), std::string::npos);
  EXPECT_EQ(text->find("SECRET"), std::string::npos);
  EXPECT_NE(text->find("\"socks_password\": \"dpapi:"), std::string::npos);

  std::string compact;
  write_settings_compact(compact, *s);
  EXPECT_NE(compact.find("\"socks_password\":\"hunter2\""), std::string::npos);
  EXPECT_EQ(*settings_to_value(*s).get_string("subscription_url"), "https://p.example/sub/SECRET");

  auto back = parse_settings_json(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->socks_password, "hunter2");
  // This is filled only when a stored secret could not be opened, so after a successful read it
  // has to be empty.
  EXPECT_FALSE(back->kept_socks_password);
}

TEST_F(SettingsRecord, AnotherUsersSecretIsKeptAsStored) {
  if (!test::protection_user_can_be_switched()) GTEST_SKIP() << "the protection belongs to the system user here";
  std::string text;
  {
    // The other home lasts until the end of this block, so the parse below runs under the
    // fixture's home and cannot open the secret.
    test::ScopedConfigHome other(dir / "other-user");
    TovraSettings s = default_settings();
    s.socks_password = "their-secret";
    s.theme = "frost";
    text = *serialize_settings(s);
  }
  auto s = parse_settings_json(text);
  ASSERT_TRUE(s) << s.error().message;
  // An unreadable secret does not fail the whole read. The field is left empty, and the stored
  // form is set aside with a reason so that a later write can put it back.
  EXPECT_EQ(s->socks_password, "");
  ASSERT_TRUE(s->kept_socks_password);
  EXPECT_FALSE(s->kept_socks_password->reason.empty());

  // Written back unchanged, the other user can still read it.
  auto again = serialize_settings(*s);
  ASSERT_TRUE(again);
  test::ScopedConfigHome other(dir / "other-user");
  auto theirs = parse_settings_json(*again);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->socks_password, "their-secret");
}

TEST_F(SettingsRecord, AFailedProtectionFailsTheWriteInsteadOfWritingPlainText) {
  if (!test::protection_user_can_be_switched()) GTEST_SKIP() << "the protection key is the system's here";
  // A key file that others may read is refused by the protection.
  const auto key_dir = dir / "bad-config" / "tovra-protect";
  std::filesystem::create_directories(key_dir);
  // The directory is limited to its owner, which leaves the mode of the key file as the cause of
  // the refusal.
  std::filesystem::permissions(key_dir, std::filesystem::perms::owner_all);
  test::write_all(key_dir / "user.key", std::string(32, 'k'));
  std::filesystem::permissions(key_dir / "user.key", std::filesystem::perms(0644));
  test::ScopedConfigHome bad(dir / "bad-config");
  TovraSettings s = default_settings();
  s.socks_password = "hunter2";
  auto text = serialize_settings(s);
  // The whole write fails and yields no text, so a caller has nothing with the plain password in
  // it to save.
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().message.starts_with("failed to protect ")) << text.error().message;
}

}  // namespace
}  // namespace tovra::state
