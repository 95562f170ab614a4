/*
 * Feeds small JSON texts to read_app_rules_value and checks which are accepted, how a refusal's
 * message begins, and that an accepted rule is written back with its mode spelled as it came.
 */
#include <gtest/gtest.h>

#include "common/json/reader.h"
#include "desktop/state/records/app_rule.h"

namespace tovra::state {
namespace {

// A rule may be an object or an array of exactly four elements. The object may leave source out;
// the array may not, so three elements are refused and a null is needed in fourth place.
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
  // The mode's spelling is not normalised on reading: the capital in "Proxy" survives, and an
  // absent source is written out as null.
  auto kept = read_app_rules_value(*json::parse(R"([{"name":"a","path":"p","mode":"Proxy"}])"));
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)[0].mode, "Proxy");
  EXPECT_EQ(json::to_compact(app_rules_to_json_value(*kept)), R"([{"mode":"Proxy","name":"a","path":"p","source":null}])");
}

}  // namespace
}  // namespace tovra::state
