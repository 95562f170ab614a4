/*
 * Checks the JSON form of the saved proxy settings in both directions. Exact texts fix the layout
 * that serialize_windows_proxy_lease writes, and parsing them back has to give an equal lease.
 * Further inputs cover the array form, older files and the wording of errors.
 */
#include <gtest/gtest.h>

#include "desktop/state/records/proxy_lease_record.h"

namespace tovra::state {
namespace {

TEST(WindowsProxyLease, ReadingAndWriting) {
  WindowsProxyLeaseJournal lease;
  lease.original.enabled = 1;
  lease.original.server = "127.0.0.1:2080";
  EXPECT_EQ(serialize_windows_proxy_lease(lease),
            "{\n  \"version\": 1,\n  \"original\": {\n    \"enabled\": 1,\n    \"server\": \"127.0.0.1:2080\",\n"
            "    \"bypass\": null\n  }\n}");
  EXPECT_EQ(*parse_windows_proxy_lease_json(serialize_windows_proxy_lease(lease)), lease);

  // A null error marks a row that has to parse, with enabled 1 and server "s". The array form may
  // leave out bypass but not server. 4294967296 is one more than a u32 can hold.
  struct Case {
    const char* text;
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
      // Only the start is compared, so text after it may change.
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->original.enabled, 1u);
      EXPECT_EQ(r->original.server, "s");
      EXPECT_FALSE(r->original.bypass);
    }
  }
}

TEST(WindowsProxyLease, TheLaterMembersRoundTripAndOlderFilesReadAsBefore) {
  WindowsProxyLeaseJournal lease;
  lease.original.bypass = "<local>";
  // This flag is what makes the writer emit auto_config_url as null. A file without that member
  // reads back as not saved, which keeps "was not set" apart from "not recorded".
  lease.original.auto_config_saved = true;  // saved while it was not set
  // The length is given because the data starts with a zero byte, at which a plain literal would
  // end. The bytes 00 ff 10 become "AP8Q" in base64.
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

  // One undecodable data member makes the whole lease fail; the entry is not dropped silently.
  auto bad = parse_windows_proxy_lease_json(
      R"({"version":1,"original":{"other_types":[{"name":"ProxyServer","type":3,"data":"not base64"}]}})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("invalid value: string, expected base64 data")) << bad.error().message;
}

}  // namespace
}  // namespace tovra::state
