#include "desktop/coreconfig/detour_graph.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json/reader.h"
#include "desktop/coreconfig/provider_graph.h"

namespace tovra::coreconfig {
namespace {

Result<PreparedProviderOutbounds> prepare(std::string_view root, std::string_view selected) {
  auto doc = json::parse(root);
  EXPECT_TRUE(doc.has_value()) << root;
  return prepare_provider_outbounds(doc ? doc->as_object() : json::Object{}, selected, state::default_settings());
}

TEST(DetourGraphTest, SearchOrderDecidesWhichCycleIsNamed) {
  // z -> y -> z and a -> b -> a, numbered in that order.
  DetourGraph graph;
  graph.names = {"z", "y", "a", "b"};
  graph.refs = {{1}, {0}, {3}, {2}};
  graph.starts = 4;
  EXPECT_EQ(check_detour_cycles(graph).error().message, "sing-box provider outbound dependency cycle: z -> y -> z");
  EXPECT_EQ(check_detour_cycles(in_tag_order(graph)).error().message,
            "sing-box provider outbound dependency cycle: a -> b -> a");
  // Only nodes below `starts` are searched from.
  graph.starts = 0;
  EXPECT_TRUE(check_detour_cycles(graph));
}

TEST(DetourGraphTest, ProviderGraphNamesTheCycleInTagOrder) {
  // The document lists z's cycle first; the error names the cycle the
  // search in tag order meets first, whatever the document's order.
  auto r = prepare(R"({"outbounds":[
      {"type":"vless","tag":"z","server":"1.2.3.4","detour":"y"},
      {"type":"vless","tag":"y","server":"1.2.3.4","detour":"z"},
      {"type":"selector","tag":"b","outbounds":["a","sel"]},
      {"type":"vless","tag":"a","server":"1.2.3.4","detour":"b"},
      {"type":"trojan","tag":"sel","server":"1.2.3.4"}]})",
                   "sel");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "sing-box provider outbound dependency cycle: a -> b -> a");
}

TEST(DetourGraphTest, TagErrorsComeBeforeReferenceErrors) {
  struct Case {
    const char* name;
    const char* outbounds;
    const char* error;
  };
  const Case cases[] = {
      {"duplicate after a missing reference",
       R"([{"type":"vless","tag":"a","server":"1.2.3.4","detour":"gone"},{"type":"trojan","tag":"sel","server":"1.2.3.4"},
           {"type":"trojan","tag":"sel","server":"5.6.7.8"}])",
       "Duplicate sing-box provider outbound/endpoint tag: sel"},
      {"missing reference before a cycle",
       R"([{"type":"vless","tag":"c","server":"1.2.3.4","detour":"c"},{"type":"trojan","tag":"sel","server":"1.2.3.4"},
           {"type":"vless","tag":"d","server":"1.2.3.4","detour":"gone"}])",
       "sing-box provider outbound 'd' references missing outbound: gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = prepare(std::string(R"({"outbounds":)") + c.outbounds + "}", "sel");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

}  // namespace
}  // namespace tovra::coreconfig
