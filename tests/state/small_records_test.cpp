/*
 * Runs the readers and writers of three small stored records against tables of literal JSON. Each
 * table pairs a text with the record it must give or with the start of the error it must raise,
 * since a message may go on after that start. Round trips then write a filled record, read it back
 * and compare it as a whole. The exact texts pin key order, defaults and the treatment of absent,
 * null, repeated and surplus input, on which files already stored depend.
 */
#include <gtest/gtest.h>

#include "common/json/reader.h"
#include "desktop/state/small_records.h"

namespace tovra::state {
namespace {

// Folds success and failure into one string, so that a single table column can hold either the
// compact record or the error message.
std::string show(const Result<SubscriptionMeta>& r) { return r ? subscription_meta_compact(*r) : r.error().message; }

// An absent key takes its default and an unknown one, such as `Title`, is passed over. Null is
// accepted for the numbers but refused for the strings. The array form fills members by position:
// `["a","b","c"]` sets the first three and leaves the rest at their defaults. The record has
// twelve members, so the thirteenth element of the long array is what raises the trailing
// characters error.
TEST(SubscriptionMetaRecord, ReadingRules) {
  struct Case {
    const char* text;
    const char* result;  // compact record, or error prefix
  } cases[] = {
      {"{}",
       R"({"title":"","profile_title":"","announce":"","announce_url":"","support_url":"","web_page_url":"",)"
       R"("update_interval":null,"upload":null,"download":null,"total":null,"expire":null,"premium_features":""})"},
      {R"({"title":null})", "invalid type: null, expected a string"},
      {R"({"expire":null,"total":5})",
       R"({"title":"","profile_title":"","announce":"","announce_url":"","support_url":"","web_page_url":"",)"
       R"("update_interval":null,"upload":null,"download":null,"total":5,"expire":null,"premium_features":""})"},
      {R"({"expire":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"expire":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"Title":"x","profileTitle":"y"})",
       R"({"title":"","profile_title":"","announce":"","announce_url":"","support_url":"","web_page_url":"",)"
       R"("update_interval":null,"upload":null,"download":null,"total":null,"expire":null,"premium_features":""})"},
      {R"(["a","b","c"])",
       R"({"title":"a","profile_title":"b","announce":"c","announce_url":"","support_url":"","web_page_url":"",)"
       R"("update_interval":null,"upload":null,"download":null,"total":null,"expire":null,"premium_features":""})"},
      {R"(["","","","","","",null,null,null,null,null,"",1])", "trailing characters"},
      {R"({"title":"a","title":"a"})", "duplicate field `title`"},
      {"true", "invalid type: boolean `true`, expected struct SubscriptionMeta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(show(parse_subscription_meta_json(c.text)).starts_with(c.result)) << show(parse_subscription_meta_json(c.text));
  }
  // From a parsed value the last of two equal keys wins.
  auto v = json::parse(R"({"title":"a","title":"b"})");
  ASSERT_TRUE(v);
  // The text reader refuses the same repetition as a duplicate field, so the two entry points are
  // not interchangeable for such input.
  EXPECT_EQ(read_subscription_meta_value(*v)->title, "b");
}

// The record writer starts with `title`, while the generic value starts with `announce`. Both
// forms must read back to an equal record, so reading may not depend on key order.
TEST(SubscriptionMetaRecord, WrittenFormsKeepTheirKeyOrders) {
  SubscriptionMeta m;
  m.title = "T";
  m.expire = 1700000000;
  const std::string indented = serialize_subscription_meta(m);
  EXPECT_TRUE(indented.starts_with("{\n  \"title\": \"T\",\n  \"profile_title\": \"\",\n")) << indented;
  EXPECT_NE(indented.find("\n  \"expire\": 1700000000,\n  \"premium_features\": \"\"\n}"), std::string::npos);
  // The generic value sorts its keys.
  EXPECT_TRUE(json::to_compact(subscription_meta_to_value(m)).starts_with(R"({"announce":"","announce_url":"",)"));
  EXPECT_EQ(*parse_subscription_meta_json(indented), m);
  EXPECT_EQ(*read_subscription_meta_value(subscription_meta_to_value(m)), m);
}

// `source` may be null or absent in the object form, but the array form needs all four elements:
// three are too few even though the last could be null, and five are too many.
TEST(AppRuleRecord, ReadingRules) {
  struct Case {
    const char* text;
    const char* error;  // prefix, or nullptr when accepted
  } cases[] = {
      {R"([{"name":"a","path":"p","mode":"proxy"}])", nullptr},
      {R"([{"name":"a","path":"p","mode":"proxy","source":null}])", nullptr},
      {R"([{"name":"a","path":"p"}])", "missing field `mode`"},
      {R"([["a","p","proxy"]])", "invalid length 3, expected struct AppRule with 4 elements"},
      {R"([["a","p","proxy",null]])", nullptr},
      {R"([["a","p","proxy",null,1]])", "invalid length 5, expected fewer elements in array"},
      {"null", "invalid type: null, expected a sequence"},
      {"[]", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = json::parse(c.text);
    // Stops on broken JSON first, so an error seen below comes from the record's own rules and not
    // from the parser.
    ASSERT_TRUE(v);
    auto rules = read_app_rules_value(*v);
    if (c.error) {
      ASSERT_FALSE(rules);
      EXPECT_TRUE(rules.error().message.starts_with(c.error)) << rules.error().message;
    } else {
      ASSERT_TRUE(rules) << rules.error().message;
      for (const AppRule& r : *rules) EXPECT_FALSE(r.source);
    }
  }
  auto kept = read_app_rules_value(*json::parse(R"([{"name":"a","path":"p","mode":"Proxy"}])"));
  ASSERT_TRUE(kept);
  // The mode is kept as spelled: `Proxy` is neither refused nor turned into `proxy`.
  EXPECT_EQ((*kept)[0].mode, "Proxy");
  EXPECT_EQ(json::to_compact(app_rules_to_json_value(*kept)), R"([{"mode":"Proxy","name":"a","path":"p","source":null}])");
}

// The first three members of the original state are written even when null. The later ones are
// left out while unset, so this text ends after `bypass`.
TEST(WindowsProxyLease, ReadingAndWriting) {
  WindowsProxyLeaseJournal lease;
  lease.original.enabled = 1;
  lease.original.server = "127.0.0.1:2080";
  EXPECT_EQ(serialize_windows_proxy_lease(lease),
            "{\n  \"version\": 1,\n  \"original\": {\n    \"enabled\": 1,\n    \"server\": \"127.0.0.1:2080\",\n"
            "    \"bypass\": null\n  }\n}");
  EXPECT_EQ(*parse_windows_proxy_lease_json(serialize_windows_proxy_lease(lease)), lease);

  struct Case {
    const char* text;
    // Start of the expected message, or nullptr when the text is accepted. 4294967296 is 2^32, one
    // more than a u32 can hold.
    const char* error;
  } cases[] = {
      {R"({"original":{}})", "missing field `version`"},
      {R"({"version":1})", "missing field `original`"},
      {R"([1,[1,"s"]])", nullptr},
      {R"([1,[1]])", "invalid length 1, expected struct WindowsProxyState with 3 elements"},
      // The later members have no place in the array form.
      {R"([1,[1,"s",null,null]])", "trailing characters"},
      {R"([1])", "invalid length 1, expected struct WindowsProxyLeaseJournal with 2 elements"},
      {R"({"version":1,"original":{"enabled":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":1,"version":1,"original":{}})", "duplicate field `version`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_windows_proxy_lease_json(c.text);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
    } else {
      ASSERT_TRUE(r) << r.error().message;
      // These values belong to the only accepted row, `[1,[1,"s"]]`; another accepted row would
      // need the same contents or expectations of its own.
      EXPECT_EQ(r->original.enabled, 1u);
      EXPECT_EQ(r->original.server, "s");
      EXPECT_FALSE(r->original.bypass);
    }
  }
}

TEST(WindowsProxyLease, TheLaterMembersRoundTripAndOlderFilesReadAsBefore) {
  WindowsProxyLeaseJournal lease;
  lease.original.bypass = "<local>";
  // Tells a saved but unset URL from one that was never saved. The first is written as
  // `"auto_config_url": null`, the second has no key at all, and reading must restore the
  // difference.
  lease.original.auto_config_saved = true;  // saved while it was not set
  // The length is passed because the data starts with a zero byte, at which a plain C string would
  // end. The bytes 00 ff 10 become `AP8Q` in base64.
  lease.original.other_types = {{"ProxyServer", 3, std::string("\x00\xff\x10", 3)}};
  lease.original.desktop_settings = "{\"mode\":\"'none'\"}";
  const std::string text = serialize_windows_proxy_lease(lease);
  EXPECT_EQ(text,
            "{\n  \"version\": 1,\n  \"original\": {\n    \"enabled\": null,\n    \"server\": null,\n"
            "    \"bypass\": \"<local>\",\n    \"auto_config_url\": null,\n    \"other_types\": [\n      {\n"
            "        \"name\": \"ProxyServer\",\n        \"type\": 3,\n        \"data\": \"AP8Q\"\n      }\n"
            "    ],\n    \"desktop_settings\": \"{\\\"mode\\\":\\\"'none'\\\"}\"\n  }\n}");
  EXPECT_EQ(*parse_windows_proxy_lease_json(text), lease);

  // A file of an older version: AutoConfigURL was never part of its lease.
  auto old = parse_windows_proxy_lease_json(R"({"version":1,"original":{"enabled":0,"server":null,"bypass":null}})");
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->original.auto_config_saved);
  EXPECT_TRUE(old->original.other_types.empty());
  EXPECT_FALSE(old->original.desktop_settings);

  // The space puts this data outside the base64 alphabet. One unreadable entry fails the whole
  // lease instead of being dropped from it.
  auto bad = parse_windows_proxy_lease_json(
      R"({"version":1,"original":{"other_types":[{"name":"ProxyServer","type":3,"data":"not base64"}]}})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("invalid value: string, expected base64 data")) << bad.error().message;
}

}  // namespace
}  // namespace tovra::state
