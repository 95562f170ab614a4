#include "desktop/servers/yaml_value.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/servers/link_test_support.h"

namespace tovra::servers {
namespace {

using test::compact;
using test::json_of;

// The compact JSON of the text's value, or "error: <message>".
std::string read(std::string_view text, const YamlLimits& limits = {}) {
  auto v = parse_yaml(text, limits);
  return v ? compact(*v) : "error: " + v.error().message;
}

TEST(YamlValue, PlainScalarsFollowTheCoreSchemaAndLoseNoDigits) {
  struct Case {
    const char* yaml;  // the value of key v
    const char* json;
  };
  const Case cases[] = {
      {"~", "null"}, {"null", "null"}, {"Null", "null"}, {"NULL", "null"}, {"", "null"}, {"nULL", R"("nULL")"},
      {"true", "true"}, {"True", "true"}, {"TRUE", "true"}, {"false", "false"}, {"FALSE", "false"},
      // YAML 1.1 booleans stay words: a name "no" is not false.
      {"yes", R"("yes")"}, {"No", R"("No")"}, {"on", R"("on")"}, {"off", R"("off")"}, {"y", R"("y")"},
      {"443", "443"}, {"+443", "443"}, {"-5", "-5"}, {"0", "0"}, {"-0", "0"},
      {"0x1F", "31"}, {"0o17", "15"}, {"0b101", R"("0b101")"}, {"-0x1F", R"("-0x1F")"},
      // A leading zero keeps the text (passwords, codes).
      {"007", R"("007")"}, {"00", R"("00")"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", R"("18446744073709551616")"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", R"("-9223372036854775809")"},
      {"0x10000000000000000", R"("0x10000000000000000")"},
      {"1.5", "1.5"}, {"1.", "1.0"}, {".5", "0.5"}, {"-2.5e-3", "-0.0025"}, {"1e3", "1000.0"}, {"+1.0E+2", "100.0"},
      {"1e400", R"("1e400")"}, {".inf", R"(".inf")"}, {"-.Inf", R"("-.Inf")"}, {".nan", R"(".nan")"},
      {"1_000", R"("1_000")"}, {"12:30", R"("12:30")"}, {"2001-12-14", R"("2001-12-14")"},
      {"443/tcp", R"("443/tcp")"}, {"30 Mbps", R"("30 Mbps")"}, {"1e", R"("1e")"}, {".", R"(".")"},
      {"\"443\"", R"("443")"}, {"'true'", R"("true")"}, {"\"\"", R"("")"}, {"'~'", R"("~")"},
      {"!!str 443", R"("443")"}, {"! 443", R"("443")"}, {"!!int \"12\"", "12"}, {"!custom 12", "12"},
      {"|\n  line\n", R"("line\n")"}, {">-\n  a\n  b\n", R"("a b")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(read(std::string("v: ") + c.yaml), std::string(R"({"v":)") + c.json + "}");
  }
}

TEST(YamlValue, AnchorsAliasesAndMergeKeys) {
  const char* doc = R"(base: &base
  type: vless
  port: 443
  tls: true
ws: &ws
  network: ws
  port: 8443
proxies:
  - <<: *base
    name: a
  - <<: [*ws, *base]
    name: b
  - <<: *base
    port: 2053
    name: c
  - name: d
    <<: *base
    tls: false
  - &e {name: e, type: ss}
  - *e
  - <<: {type: trojan}
    "<<": quoted keys are plain keys
  - <<: *base
    <<: *ws
    name: two merge keys
nested: &n {inner: &i [1, 2], again: *i}
copy: *n
)";
  const json::Value base = json_of(R"({"port":443,"tls":true,"type":"vless"})");
  EXPECT_EQ(read(doc), compact(json_of(R"({
    "base": {"port":443,"tls":true,"type":"vless"},
    "ws": {"network":"ws","port":8443},
    "proxies": [
      {"name":"a","port":443,"tls":true,"type":"vless"},
      {"name":"b","network":"ws","port":8443,"tls":true,"type":"vless"},
      {"name":"c","port":2053,"tls":true,"type":"vless"},
      {"name":"d","port":443,"tls":false,"type":"vless"},
      {"name":"e","type":"ss"},
      {"name":"e","type":"ss"},
      {"<<":"quoted keys are plain keys","type":"trojan"},
      {"name":"two merge keys","network":"ws","port":443,"tls":true,"type":"vless"}
    ],
    "nested": {"again":[1,2],"inner":[1,2]},
    "copy": {"again":[1,2],"inner":[1,2]}
  })")));
}

TEST(YamlValue, RepeatedKeysKeepTheLastAndOtherKeysBecomeTheirText) {
  EXPECT_EQ(read("a: 1\nb: 2\na: 3\n"), R"({"a":3,"b":2})");
  EXPECT_EQ(read("1: int\ntrue: bool\n~: null\n0x10: hex\n\"q\": quoted\n? [x, 2]\n: list\n? {k: v}\n: map\n"),
            compact(json_of(R"({"0x10":"hex","1":"int","[\"x\",2]":"list","q":"quoted","true":"bool",
                                "{\"k\":\"v\"}":"map","~":null})")));
  // An alias as a key reads as the anchored scalar's text.
  EXPECT_EQ(read("k: &k 007\n*k : v\n"), R"({"007":"v","k":"007"})");
}

TEST(YamlValue, DocumentsEmptyAndSeveral) {
  EXPECT_EQ(read(""), "null");
  EXPECT_EQ(read("# only a comment\n"), "null");
  EXPECT_EQ(read("---\n"), "null");
  EXPECT_EQ(read("- a\n- b\n"), R"(["a","b"])");
  EXPECT_EQ(read("plain"), R"("plain")");
  // Only the first document is read.
  EXPECT_EQ(read("a: 1\n---\nb: 2\n"), R"({"a":1})");
}

TEST(YamlValue, RefusesMalformedTextWithItsPlace) {
  struct Case {
    const char* yaml;
    const char* error;
  };
  const Case cases[] = {
      {"a: 1\n  b: 2\n", "error: invalid YAML: mapping values are not allowed in this context at line 2 column 4"},
      {"proxies:\n  - {name: x, type: ss\n", "error: invalid YAML: did not find expected ',' or '}' at line 3 column 1"},
      {"a: [1, 2\n", "error: invalid YAML: did not find expected ',' or ']' at line 2 column 1"},
      {"a: *missing\n", "error: YAML alias *missing refers to no anchor before it"},
      {"a: &self [*self]\n", "error: YAML alias *self refers to no anchor before it"},
      {"s: &s text\nm:\n  <<: *s\n", "error: YAML merge key (<<) needs a mapping or a list of mappings"},
      {"m:\n  <<: [{a: 1}, 2]\n", "error: YAML merge key (<<) needs a mapping or a list of mappings"},
      {"a: \"\xff\"\n", "error: invalid YAML: invalid leading UTF-8 octet at byte 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(read(c.yaml), c.error);
  }
}

TEST(YamlValue, NestingIsCappedWithoutRecursion) {
  const auto nested = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  EXPECT_EQ(read(nested(128)).substr(0, 4), "[[[[");
  EXPECT_EQ(read(nested(129)), "error: YAML nesting is deeper than 128 levels");
  // Far past the cap, in flow and in block form, the refusal comes at the cap.
  EXPECT_EQ(read(std::string(1'000'000, '[')), "error: YAML nesting is deeper than 128 levels");
  std::string block;
  for (int i = 0; i < 200'000; ++i) block += "- ";
  EXPECT_EQ(read(block + "x\n"), "error: YAML nesting is deeper than 128 levels");
  EXPECT_EQ(read("a:\n  b:\n    c: 1\n", YamlLimits{.max_depth = 2}), "error: YAML nesting is deeper than 2 levels");
  // An alias nests its whole value where it stands.
  EXPECT_EQ(read("a: &a [[1]]\nb: [*a]\n", YamlLimits{.max_depth = 4}), R"({"a":[[1]],"b":[[[1]]]})");
  EXPECT_EQ(read("a: &a [[1]]\nb: [[*a]]\n", YamlLimits{.max_depth = 4}),
            "error: YAML nesting is deeper than 4 levels");
  std::string chain = "a0: &a0 " + std::string(100, '[') + std::string(100, ']') + "\n";
  for (int i = 1; i < 40; ++i) {
    chain += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " " + std::string(100, '[') + "*a" +
             std::to_string(i - 1) + std::string(100, ']') + "\n";
  }
  EXPECT_EQ(read(chain), "error: YAML nesting is deeper than 128 levels");
}

TEST(YamlValue, AliasExpansionIsCapped) {
  // Nine levels of ten aliases each: a billion scalars once expanded.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level <= 9; ++level) {
    const std::string prev = "*a" + std::to_string(level - 1);
    bomb += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [";
    for (int i = 0; i < 10; ++i) bomb += (i ? ", " : "") + prev;
    bomb += "]\n";
  }
  EXPECT_EQ(read(bomb), "error: YAML document expands to more than 2000000 nodes");

  // Few nodes but long text repeated.
  const std::string text_bomb = "a: &a " + std::string(100, 'x') + "\nb: [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n";
  EXPECT_EQ(read(text_bomb, YamlLimits{.max_text_bytes = 1000}),
            "error: YAML document expands to more than 1000 bytes of text");
  EXPECT_EQ(read(text_bomb, YamlLimits{.max_text_bytes = 1300}).substr(0, 6), R"({"a":")");

  // Every node counts: 1 mapping, 2 keys, a list of 3, the anchor's stored
  // copy of it and the alias's copy.
  EXPECT_EQ(read("a: &l [1, 2]\nb: *l\n", YamlLimits{.max_nodes = 12}), R"({"a":[1,2],"b":[1,2]})");
  EXPECT_EQ(read("a: &l [1, 2]\nb: *l\n", YamlLimits{.max_nodes = 11}),
            "error: YAML document expands to more than 11 nodes");
}

TEST(YamlValue, InputSizeIsCapped) {
  EXPECT_EQ(read("a: 1234\n", YamlLimits{.max_input_bytes = 8}), R"({"a":1234})");
  EXPECT_EQ(read("a: 12345\n", YamlLimits{.max_input_bytes = 8}), "error: YAML text is larger than 8 bytes");
}

}  // namespace
}  // namespace tovra::servers
