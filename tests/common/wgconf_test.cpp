#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/wgconf/awg_keys.h"
#include "common/wgconf/conf_lines.h"

namespace tovra::wgconf {
namespace {

// Each header as "[h]" and each entry as "k=v", in order.
std::vector<std::string> lines_of(std::string_view text, Syntax syntax) {
  std::vector<std::string> out;
  LineReader reader(text, syntax);
  for (Line line; reader.next(line);) {
    if (line.kind == LineKind::header) {
      out.push_back("{" + std::string(line.header) + "}");
    } else {
      out.push_back(std::string(line.key) + "=" + std::string(line.value));
    }
  }
  return out;
}

TEST(WgConfLineReader, ReadsHeadersAndKeyLinesInEitherSyntax) {
  struct Case {
    const char* label;
    std::string text;
    std::vector<std::string> conf;
    std::vector<std::string> routes;
  };
  const std::vector<Case> cases = {
      {"headers, keys and blank lines",
       "[Interface]\r\n  Address =  10.0.0.2/32 \r\n\r\n[Peer]\nAllowedIPs=0.0.0.0/0",
       {"{[Interface]}", "Address=10.0.0.2/32", "{[Peer]}", "AllowedIPs=0.0.0.0/0"},
       {"{[Interface]}", "Address=10.0.0.2/32", "{[Peer]}", "AllowedIPs=0.0.0.0/0"}},
      {"a value keeps its later = signs", "PrivateKey = abc=\n", {"PrivateKey=abc="}, {"PrivateKey=abc="}},
      {"whole-line comments", "# Address = a\n; Address = b\n", {}, {}},
      {"a # after a value is a comment", "Endpoint = h:1 # note\n", {"Endpoint=h:1"}, {"Endpoint=h:1"}},
      {"a ; after a value", "Endpoint = h:1 ; note\n", {"Endpoint=h:1 ; note"}, {"Endpoint=h:1"}},
      {"a comment before the =", "Endpoint # = h:1\n", {}, {}},
      {"lines without =", "just words\n=\n", {"="}, {"="}},
      {"header followed by a comment", "[Peer] # main\n", {}, {"{[Peer]}"}},
      {"header without its closing bracket", "[Peer\n", {}, {"{[Peer}"}},
      {"empty text", "", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(lines_of(c.text, Syntax::conf), c.conf);
    EXPECT_EQ(lines_of(c.text, Syntax::routes), c.routes);
  }
}

// A carriage return alone ends a line too, as old editors write them.
TEST(WgConfLineSplitter, SplitsAtLineFeedsCarriageReturnsAndTheirPair) {
  LineSplitter lines("a\r\n\rb\r\n\nc\rd\n\re");
  std::vector<std::string> out;
  for (std::string_view line; lines.next(line);) out.emplace_back(line);
  EXPECT_EQ(out, (std::vector<std::string>{"a", "", "b", "", "c", "d", "", "e"}));
}

// The cut leaves the host as written: each reader checks it its own way.
TEST(WgConfEndpoint, CutsHostAndPortAndLeavesTheHostAsWritten) {
  struct Case {
    const char* value;
    std::optional<std::pair<std::string, std::uint16_t>> parts;  // host, port
    bool bracketed = false;
  };
  const Case cases[] = {
      {"vpn.example:51820", std::pair<std::string, std::uint16_t>{"vpn.example", 51820}},
      {"[2001:db8::1]:+443", std::pair<std::string, std::uint16_t>{"2001:db8::1", 443}, true},
      {"[[x]]:1", std::pair<std::string, std::uint16_t>{"[x]", 1}, true},
      {" a b :65535", std::pair<std::string, std::uint16_t>{" a b ", 65535}},
      {":7", std::pair<std::string, std::uint16_t>{"", 7}},
      {"[]:7", std::pair<std::string, std::uint16_t>{"", 7}, true},
      {"host", std::nullopt},
      {"host:0", std::nullopt},
      {"host:65536", std::nullopt},
      {"host: 1", std::nullopt},
      {"host:", std::nullopt},
      {"2001:db8::1:51820", std::nullopt},
      {"[2001:db8::1]", std::nullopt},
      {"[2001:db8::1]51820", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::optional<EndpointParts> got = split_endpoint(c.value);
    ASSERT_EQ(got.has_value(), c.parts.has_value());
    if (!got) continue;
    EXPECT_EQ(got->host, c.parts->first);
    EXPECT_EQ(got->port, c.parts->second);
    EXPECT_EQ(got->bracketed, c.bracketed);
  }
}

TEST(WgConfSections, NamesAndHookKeys) {
  EXPECT_EQ(section_name("[[ Peer ]]"), "Peer");
  EXPECT_EQ(section_name("[]"), "");
  for (const char* key : {"PreUp", "postup", "PREDOWN", "PostDown"}) EXPECT_TRUE(is_hook_key(key)) << key;
  for (const char* key : {"Post-Up", "PostUps", "#PostUp", ""}) EXPECT_FALSE(is_hook_key(key)) << key;
}

TEST(NormalizeAwgKey, ReducesTheKeyAndLooksItUp) {
  struct Case {
    const char* key;
    std::optional<std::pair<std::string, int>> expected;
  };
  const Case cases[] = {
      {"Jc", std::pair<std::string, int>{"Jc", 2}},
      {"jc", std::pair<std::string, int>{"Jc", 2}},
      {"J_C", std::pair<std::string, int>{"Jc", 2}},
      {" j-min ", std::pair<std::string, int>{"Jmin", 2}},
      {"i5", std::pair<std::string, int>{"I5", 2}},
      {"junk_packet_count", std::pair<std::string, int>{"JunkPacketCount", 2}},
      {"UNDERLOAD-PACKET-MAGIC-HEADER", std::pair<std::string, int>{"UnderloadPacketMagicHeader", 2}},
      {"TransportPacketMagicHeader", std::pair<std::string, int>{"TransportPacketMagicHeader", 2}},
      {"rekey_timeout", std::pair<std::string, int>{"RekeyTimeout", 3}},
      {"content.padding.addition", std::pair<std::string, int>{"ContentPaddingAddition", 3}},
      {"header_protection_key", std::pair<std::string, int>{"HeaderProtectionKey", 3}},
      {"j", std::nullopt},
      {"i6", std::nullopt},
      {"jcx", std::nullopt},
      {"xjc", std::nullopt},
      {"underloadpacketmagicheaderx", std::nullopt},
      {"", std::nullopt},
      {"__", std::nullopt},
      {"PrivateKey", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(normalize_awg_key(c.key), c.expected);
  }
}
}  // namespace
}  // namespace tovra::wgconf
