/*
 * Compares the JSON text of settings_list_json() with the settings record it describes. A helper
 * parses the text into rows, and the three tests walk those rows: one matches their keys against
 * the keys of a serialized default record, one compares chosen rows whole, and one looks up the
 * default of a row among its choices. The tests share no state, since each parses the list afresh.
 */
#include "desktop/state/records/settings_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/reader.h"
#include "desktop/state/records/settings.h"

namespace tovra::state {
namespace {

// The list as the interface's tests read it: one object per setting.
std::vector<json::Value> listed_settings() {
  // A parse failure is recorded with EXPECT because ASSERT returns without a value and cannot be
  // used in a function that returns one. The caller then gets an empty list instead of a read of
  // an absent result.
  auto parsed = json::parse(settings_list_json());
  EXPECT_TRUE(parsed) << parsed.error().message;
  if (!parsed) return {};
  return parsed->as_object().find("settings")->as_array();
}

TEST(SettingsList, NamesEveryKeyOfTheFileInItsOrder) {
  std::vector<std::string> listed;
  for (const json::Value& row : listed_settings()) listed.push_back(*row.get_string("key"));

  // The keys of settings.json, as a file writes them.
  auto text = serialize_settings(default_settings());
  ASSERT_TRUE(text);
  std::vector<std::string> written;
  // A line break, two blanks and a quote match the keys of the outer object only, as nested lines
  // are indented deeper. The pattern is four characters long, so for "tun_mtu" at + 4 is the first
  // t, and the key runs to the next quote.
  for (std::size_t at = text->find("\n  \""); at != std::string::npos; at = text->find("\n  \"", at + 1)) {
    const std::size_t start = at + 4;
    written.push_back(text->substr(start, text->find('"', start) - start));
  }
  EXPECT_EQ(listed, written);
  // Two lists that lack the same key would still be equal, so the count is checked as well.
  EXPECT_EQ(listed.size(), kSettingsKeyCount);
}

TEST(SettingsList, RowsCarryKindDefaultChoicesRangeAndRoles) {
  // Whole rows, compared as parsed JSON: one of each column's forms.
  const struct {
    const char* key;
    const char* row;
  } cases[] = {
      {"connection_mode",
       R"({"key":"connection_mode","kind":"text","default":"tun","choices":["tun","proxy"],"roles":["connection"]})"},
      {"ip_family",
       R"({"key":"ip_family","kind":"text","default":"auto","choices":["auto","ipv4","ipv6","prefer_ipv4",)"
       R"("prefer_ipv6","ipv4_only","ipv6_only"],"roles":[]})"},
      {"routing_profile",
       R"({"key":"routing_profile","kind":"text","default":"global","choices":["global","provider",)"
       R"("provider_custom","balanced","ru_direct","streaming","ads_block"],"roles":["connection","blank_to_default"]})"},
      {"tun_mtu",
       R"({"key":"tun_mtu","kind":"u16","default":9000,)"
       R"("range":{"min":1280,"max":9000,"message":"TUN MTU must be between 1280 and 9000"},"roles":["connection"]})"},
      {"mux_concurrency",
       R"({"key":"mux_concurrency","kind":"i64","default":8,)"
       R"("range":{"min":1,"max":1024,"message":"Mux concurrency must be between 1 and 1024"},"roles":["connection"]})"},
      {"noise_packet",
       R"({"key":"noise_packet","kind":"text","default":"50-100",)"
       R"("range":{"min":1,"max":65535,"message":"noise packet size must be between 1 and 65535"},"roles":[]})"},
      {"socks_password",
       R"({"key":"socks_password","kind":"text","default":"","roles":["secret","connection","as_typed"]})"},
      {"subscription_url", R"({"key":"subscription_url","kind":"text","default":"","roles":["secret"]})"},
      {"health_check_url",
       R"({"key":"health_check_url","kind":"text","default":"https://api.ipify.org/?format=json",)"
       R"("roles":["connection","probe"]})"},
      {"follow_provider_theme", R"({"key":"follow_provider_theme","kind":"opt_bool","default":null,"roles":[]})"},
      {"app_rules", R"({"key":"app_rules","kind":"rules","default":[],"roles":["connection"]})"},
      {"premium_route_rules", R"({"key":"premium_route_rules","kind":"values","default":[],"roles":["connection"]})"},
      {"ping_display_unit",
       R"({"key":"ping_display_unit","kind":"text","default":"ms","choices":["ms","seconds"],"roles":["page_only"]})"},
      {"last_subscription_update_ms", R"({"key":"last_subscription_update_ms","kind":"u64","default":0,"roles":[]})"},
  };
  // Held in a variable because found points into it after the search loop has ended.
  const std::vector<json::Value> rows = listed_settings();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const json::Value* found = nullptr;
    for (const json::Value& row : rows)
      if (*row.get_string("key") == c.key) found = &row;
    ASSERT_NE(found, nullptr);
    auto expected = json::parse(c.row);
    ASSERT_TRUE(expected);
    // Both sides pass through the same writer, so spacing in the expected text does not count,
    // while an extra or absent column fails the row.
    EXPECT_EQ(json::to_compact(*found), json::to_compact(*expected));
  }
}

TEST(SettingsList, EveryChoiceSettingDefaultsToOneOfItsChoices) {
  for (const json::Value& row : listed_settings()) {
    const json::Value* choices = row.as_object().find("choices");
    // Rows without choices, such as tun_mtu, have nothing to compare.
    if (choices == nullptr) continue;
    SCOPED_TRACE(*row.get_string("key"));
    const json::Value& fallback = *row.as_object().find("default");
    bool found = false;
    // For ping_display_unit the default "ms" equals the first of "ms" and "seconds", so found
    // becomes true and stays so.
    for (const json::Value& choice : choices->as_array()) found = found || choice == fallback;
    EXPECT_TRUE(found) << json::to_compact(fallback);
  }
}

}  // namespace
}  // namespace tovra::state
