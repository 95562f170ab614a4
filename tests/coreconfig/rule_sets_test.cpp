#include "desktop/coreconfig/rule_sets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/coreconfig/route_test_support.h"
#include "tests/support/temp_dir.h"

namespace tovra::coreconfig {
namespace {

using test::J;
using test::rule_set_tags;

constexpr const char* kUrl = "https://example.invalid/rules/geoip-ru.srs";

json::Value remote_entry(const char* tag) {
  json::Object e;
  e.set("type", "remote");
  e.set("tag", tag);
  e.set("format", "binary");
  e.set("url", kUrl);
  e.set("download_detour", "direct");
  return e;
}

TEST(RuleSetEntry, RemoteUnlessTheFolderHoldsTheFile) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "geosite-netflix.srs");  // a folder does not count
  test::write_all(dir / "geoip-ru.json", "{}");                       // another ending does not count

  EXPECT_EQ(make_rule_set_entry("geoip-ru", kUrl, std::nullopt), remote_entry("geoip-ru"));
  EXPECT_EQ(make_rule_set_entry("geoip-ru", kUrl, dir.path()), remote_entry("geoip-ru"));
  EXPECT_EQ(make_rule_set_entry("geosite-netflix", kUrl, dir.path()), remote_entry("geosite-netflix"));
  EXPECT_EQ(make_rule_set_entry("geoip-ru", kUrl, dir.path() / "missing"), remote_entry("geoip-ru"));

  // A file placed later counts from the next call on.
  test::write_all(dir / "geoip-ru.srs", "srs");
  json::Object local;
  local.set("type", "local");
  local.set("tag", "geoip-ru");
  local.set("format", "binary");
  local.set("path", (dir / "geoip-ru.srs").string());
  EXPECT_EQ(make_rule_set_entry("geoip-ru", kUrl, dir.path()), json::Value(local));

  std::filesystem::remove(dir / "geoip-ru.srs");
  EXPECT_EQ(make_rule_set_entry("geoip-ru", kUrl, dir.path()), remote_entry("geoip-ru"));
}

TEST(RuleSetEntry, CollectionUrlsEndInTheTagsFile) {
  EXPECT_EQ(geosite_rule_set_url("geosite-netflix"),
            "https://raw.githubusercontent.com/SagerNet/sing-geosite/rule-set/geosite-netflix.srs");
  EXPECT_EQ(geoip_rule_set_url("geoip-ru"), "https://raw.githubusercontent.com/SagerNet/sing-geoip/rule-set/geoip-ru.srs");
}

json::Value inline_set(const std::string& tag, std::size_t rule_count, const std::string& pad = "") {
  json::Array rules;
  for (std::size_t i = 0; i < rule_count; ++i) {
    json::Object r;
    r.set("domain_suffix", json::Array{json::Value(pad + "x" + std::to_string(i) + ".example")});
    rules.push_back(std::move(r));
  }
  json::Object e;
  e.set("type", "inline");
  e.set("tag", tag);
  e.set("rules", std::move(rules));
  return e;
}

TEST(ProviderRuleSets, InlineEntryAcceptance) {
  struct Case {
    const char* name;
    json::Value element;
    bool accepted;
  };
  json::Value extra_keys = inline_set("ok", 1);
  extra_keys.as_object().set("version", 3);
  extra_keys.as_object().set("url", "https://x.invalid/a.srs");
  json::Value non_object_rule = inline_set("ok", 2);
  non_object_rule.as_object().find("rules")->as_array()[1] = json::Value("text");
  // The compact text [{"domain_suffix":["<pad>x0.example"]}] is 34 bytes
  // plus the padding; 1,048,576 bytes is the most accepted.
  json::Value at_limit = inline_set("big", 1, std::string(1048576 - 34, 'a'));
  json::Value too_big = inline_set("big", 1, std::string(1048576 - 33, 'a'));

  const Case cases[] = {
      {"minimal", inline_set("provider-ads", 1), true},
      {"tag charset", inline_set("A.b_c-9", 1), true},
      {"tag of 64 bytes", inline_set(std::string(64, 't'), 1), true},
      {"tag of 65 bytes", inline_set(std::string(65, 't'), 1), false},
      {"tag with a blank", inline_set("ads list", 1), false},
      {"tag with a slash", inline_set("a/b", 1), false},
      {"empty tag", inline_set("", 1), false},
      {"4096 rules", inline_set("many", 4096), true},
      {"4097 rules", inline_set("many", 4097), false},
      {"no rules", inline_set("none", 0), false},
      {"a rule that is not an object", non_object_rule, false},
      {"rules of exactly 1 MiB", at_limit, true},
      {"rules over 1 MiB", too_big, false},
      {"type in other case", J(R"({"type": "Inline", "tag": "t", "rules": [{}]})"), false},
      {"remote type", J(R"({"type": "remote", "tag": "t", "url": "https://x.invalid/t.srs", "rules": [{}]})"), false},
      {"tag not a text", J(R"({"type": "inline", "tag": 5, "rules": [{}]})"), false},
      {"rules not an array", J(R"({"type": "inline", "tag": "t", "rules": {}})"), false},
      {"not an object", J(R"(["inline"])"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entry = convert_rule_set_entry(c.element);
    ASSERT_EQ(entry.has_value(), c.accepted);
    if (!entry) continue;
    json::Object expected;
    expected.set("type", "inline");
    expected.set("tag", *c.element.get_string("tag"));
    expected.set("rules", *c.element.get("rules"));
    EXPECT_EQ(*entry, json::Value(expected));
  }
  // Other keys of the element are not taken over.
  EXPECT_EQ(convert_rule_set_entry(extra_keys), inline_set("ok", 1));
}

TEST(ProviderRuleSets, FirstSixtyFourElementsOnly) {
  EXPECT_TRUE(convert_provider_rule_sets(J(R"({"type": "inline"})")).empty());
  EXPECT_TRUE(convert_provider_rule_sets(json::Value()).empty());

  json::Array refused(64, J(R"({"type": "remote", "tag": "r"})"));
  refused.push_back(inline_set("late", 1));
  EXPECT_TRUE(convert_provider_rule_sets(json::Value(refused)).empty());

  json::Array mixed{inline_set("a", 1), J("null"), inline_set("b c", 1), inline_set("c", 2)};
  for (int i = 0; i < 60; ++i) mixed.push_back(J("1"));
  mixed.push_back(inline_set("d", 1));   // 65th
  EXPECT_EQ(rule_set_tags(convert_provider_rule_sets(json::Value(mixed))), (std::vector<std::string>{"a", "c"}));
  mixed.erase(mixed.begin() + 1);        // now "d" is the 64th
  EXPECT_EQ(rule_set_tags(convert_provider_rule_sets(json::Value(mixed))), (std::vector<std::string>{"a", "c", "d"}));
}

}  // namespace
}  // namespace tovra::coreconfig
