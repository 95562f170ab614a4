#include <gtest/gtest.h>

#include "common/json/reader.h"
#include "desktop/state/records/subscription_meta_record.h"

namespace tovra::state {
namespace {

std::string show(const Result<SubscriptionMeta>& r) { return r ? subscription_meta_compact(*r) : r.error().message; }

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
  EXPECT_EQ(read_subscription_meta_value(*v)->title, "b");
}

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

}  // namespace
}  // namespace tovra::state
