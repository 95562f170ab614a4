#include <gtest/gtest.h>

#include "common/json/reader.h"
#include "desktop/state/records/server.h"
#include "tests/support/protect_env.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"

namespace tovra::state {
namespace {

class ServerRecord : public testing::Test {
 protected:
  test::TempDir dir;
  test::ScopedConfigHome config{dir / "config"};
};

std::string error_of(const Result<std::vector<TovraServer>>& r) { return r ? "<ok>" : r.error().message; }

TEST_F(ServerRecord, MissingKeysTakeTheirDefaults) {
  auto list = parse_servers_json(R"([{"id":"srv-1","ping":null,"provider_route":null}])");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const TovraServer& s = (*list)[0];
  EXPECT_EQ(s.id, "srv-1");
  EXPECT_TRUE(s.available);
  EXPECT_TRUE(s.raw.is_null());
  EXPECT_FALSE(s.ping);
  EXPECT_TRUE(s.provider_route.is_null());
  EXPECT_TRUE(s.provider_rule_set.is_null());

  std::string compact;
  write_servers_compact(compact, *list);
  EXPECT_EQ(compact,
            R"([{"id":"srv-1","order":0,"name":"","protocol":"","address":"","port":0,"tag":"",)"
            R"("country_code":"","flag":"","ping":null,"available":true,"raw":null,)"
            R"("provider_route":null,"provider_rule_set":null}])");
}

// Raw values of every shape, in layouts other than the compact one.
constexpr const char* kVariedRaws[] = {
    R"({"type" : "vless", "b": 1, "a": 2, "ab": [], "a\u0000": {}})",
    R"({"floats": [1.5, 1E2, 1e300, -0.0, 0.0, 0.1, 5e-324, -2.5e-7], "ints": [18446744073709551615, -9223372036854775808, -1, 0]})",
    R"({"text": "\u00e9 é \ud83c\uddf3 \u2028 \" \\ \/ \n\t\u0001 \u007f", "e\u0301": true})",
    R"({"nested": [[[]], [{}], [[1, [2, [3]]]], {"x": {"y": {"z": null}}}], "empty": {}})",
    R"([1, "two", {"three": 3}])",
    R"("only a text")",
    R"({})",
    R"({"punct": "a, b: {c} [d] \\\" \\", "k,:{": ["]", "\\", "}"]})",
};

// What the list gives the page: each record's "raw" is the text the generic
// writer gives the value read from the file, byte for byte.
void expect_list_text_of_trees(const std::vector<TovraServer>& servers, const std::vector<json::Value>& trees) {
  std::vector<TovraServer> blank = servers;
  for (TovraServer& s : blank) s.raw = nullptr;
  std::string expected;
  write_servers_compact(expected, blank);
  std::size_t at = 0;
  for (const json::Value& tree : trees) {
    at = expected.find(R"("raw":null)", at);
    ASSERT_NE(at, std::string::npos);
    const std::string value = json::to_compact(tree);
    expected.replace(at + 6, 4, value);
    at += 6 + value.size();
  }
  std::string got;
  write_servers_compact(got, servers);
  EXPECT_EQ(got, expected);
}

TEST_F(ServerRecord, TheListTextHoldsEachRawAsTheTreeWritesIt) {
  std::vector<json::Value> trees;
  std::string plain_file = "[";
  std::string protected_file = "[";
  for (std::size_t i = 0; i < std::size(kVariedRaws); ++i) {
    auto tree = json::parse(kVariedRaws[i]);
    ASSERT_TRUE(tree) << kVariedRaws[i];
    trees.push_back(*tree);
    const std::string head = R"({"id":"srv-)" + std::to_string(i + 1) + R"(","name":"N\u00e9 \"q\"","raw":)";
    // An older version's plain value, and a protected one sealed from a
    // text in another layout: both load as the same compact text.
    plain_file += (i ? "," : "") + head + kVariedRaws[i] + "}";
    auto sealed = protect_value(json::to_indented(*tree));
    ASSERT_TRUE(sealed);
    protected_file += (i ? "," : "") + head + "\"" + *sealed + "\"}";
  }
  plain_file += "]";
  protected_file += "]";
  for (const std::string& file : {plain_file, protected_file}) {
    auto list = parse_servers_json(file);
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->size(), trees.size());
    for (std::size_t i = 0; i < trees.size(); ++i) {
      EXPECT_EQ((*list)[i].raw.text(), json::to_compact(trees[i])) << kVariedRaws[i];
      EXPECT_EQ((*list)[i].raw.parse(), trees[i]) << kVariedRaws[i];
    }
    expect_list_text_of_trees(*list, trees);
    // A backup's or the page's list, given as a parsed value, alike.
    auto from_value = read_server_value(*json::parse(plain_file));
    ASSERT_TRUE(from_value);
    expect_list_text_of_trees(*from_value, trees);
  }
}

// The provider's route and rule sets are kept as compact texts and written
// into servers.json in the layout the generic writer gives their trees, so
// the file's bytes are the ones an earlier version wrote.
TEST_F(ServerRecord, ProviderRoutesAreStoredAsTheIndentedTreeWriterWritesThem) {
  for (const char* varied : kVariedRaws) {
    SCOPED_TRACE(varied);
    auto tree = json::parse(varied);
    ASSERT_TRUE(tree);
    TovraServer s;
    s.id = "srv-1";
    s.provider_route = *tree;
    s.provider_rule_set = *tree;
    auto text = serialize_servers({s});
    ASSERT_TRUE(text);
    std::string member;
    json::write_indented(member, *tree, 2);
    EXPECT_NE(text->find("\n    \"provider_route\": " + member + ",\n"), std::string::npos) << *text;
    EXPECT_NE(text->find("\n    \"provider_rule_set\": " + member + "\n  }\n]"), std::string::npos) << *text;
    auto back = parse_servers_json(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)[0].provider_route, *tree);
    EXPECT_EQ(*back, std::vector<TovraServer>{s});
  }
  // The bytes themselves, for one record.
  TovraServer s;
  s.id = "p";
  s.provider_route = *json::parse(R"({"rules":[{"domain":["a.b"],"outbound":"x"},[]],"final":{}})");
  const std::string file = serialize_servers({s}).value();
  EXPECT_EQ(file.substr(file.find("\n    \"provider_route\"")),
            "\n    \"provider_route\": {\n      \"final\": {},\n      \"rules\": [\n        {\n"
            "          \"domain\": [\n            \"a.b\"\n          ],\n          \"outbound\": \"x\"\n"
            "        },\n        []\n      ]\n    },\n    \"provider_rule_set\": null\n  }\n]");
}

TEST_F(ServerRecord, StrictTypes) {
  struct Case {
    const char* text;
    const char* error;  // prefix, or nullptr when accepted
  } cases[] = {
      {R"([{"port":65536}])", "invalid value: integer `65536`, expected u16"},
      {R"([{"port":-1}])", "invalid value: integer `-1`, expected u16"},
      {R"([{"port":"443"}])", "invalid type: string \"443\", expected u16"},
      {R"([{"order":1.5}])", "invalid type: floating point `1.5`, expected u64"},
      {R"([{"ping":-3}])", "invalid value: integer `-3`, expected u64"},
      {R"([{"name":null}])", "invalid type: null, expected a string"},
      {R"([{"available":"true"}])", "invalid type: string \"true\", expected a boolean"},
      {R"([{"id":"a","id":"b"}])", "duplicate field `id` at line 1 column 15"},
      {R"([5])", "invalid type: integer `5`, expected struct TovraServer"},
      // An object is the form that keeps provider documents beside the list.
      {R"({})", "missing field `servers` at line 1 column 2"},
      {R"({"servers":{}})", "invalid type: map, expected a sequence at line 1 column 13"},
      {R"("servers")", "invalid type: string \"servers\", expected a sequence"},
      {R"([{"Port":5}])", nullptr},
      {R"([{"raw":{"deep":[[[]]]}}])", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string got = error_of(parse_servers_json(c.text));
    if (c.error) {
      EXPECT_TRUE(got.starts_with(c.error)) << got;
    } else {
      EXPECT_EQ(got, "<ok>");
    }
  }
}

TEST_F(ServerRecord, PositionalForm) {
  auto list = parse_servers_json(R"([["a", 0, "Name"]])");
  ASSERT_TRUE(list);
  TovraServer expected;
  expected.id = "a";
  expected.name = "Name";
  EXPECT_EQ((*list)[0], expected);

  std::string fifteen = "[[\"a\",0,\"n\",\"p\",\"h\",1,\"t\",\"cc\",\"f\",null,true,null,null,null,null]]";
  EXPECT_TRUE(error_of(parse_servers_json(fifteen)).starts_with("trailing characters"));
  auto value = json::parse(fifteen);
  ASSERT_TRUE(value);
  EXPECT_EQ(error_of(read_server_value(*value)), "invalid length 15, expected fewer elements in array");
}

TEST_F(ServerRecord, RawIsProtectedInTheFileAndPlainElsewhere) {
  auto list = parse_servers_json(
      R"([{"id":"srv-1","raw":{"uuid":"0b6c1d52-aaaa-4bbb-8ccc-123456789abc","b":1,"a":2},"ping":12}])");
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].raw.text(), R"({"a":2,"b":1,"uuid":"0b6c1d52-aaaa-4bbb-8ccc-123456789abc"})");

  auto text = serialize_servers(*list);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("0b6c1d52"), std::string::npos);
  EXPECT_NE(text->find("\n    \"raw\": \"dpapi:"), std::string::npos);
  EXPECT_TRUE(text->starts_with("[\n  {\n    \"id\": \"srv-1\",\n"));
  EXPECT_TRUE(text->ends_with("\n    \"provider_rule_set\": null\n  }\n]"));

  auto back = parse_servers_json(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *list);

  // A backup's servers come as a parsed value with plain raw objects.
  std::string compact;
  write_servers_compact(compact, *list);
  auto generic = json::parse(compact);
  ASSERT_TRUE(generic);
  auto from_value = read_server_value(*generic);
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_value, *list);
  EXPECT_EQ(serialize_servers({}).value(), "[]");
}

TEST_F(ServerRecord, AnUnreadableProtectedRawIsKept) {
  if (!test::protection_user_can_be_switched()) GTEST_SKIP() << "the protection belongs to the system user here";
  std::string text;
  {
    test::ScopedConfigHome other(dir / "other-user");
    TovraServer s;
    s.id = "srv-1";
    s.raw = json::Value(json::Object{{"password", json::Value("theirs")}});
    text = *serialize_servers({s});
  }
  auto list = parse_servers_json(text);
  ASSERT_TRUE(list);
  EXPECT_TRUE((*list)[0].raw.is_null());
  ASSERT_TRUE((*list)[0].kept_raw);

  auto again = serialize_servers(*list);
  ASSERT_TRUE(again);
  test::ScopedConfigHome other(dir / "other-user");
  auto theirs = parse_servers_json(*again);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(*(*theirs)[0].raw.parse().get_string("password"), "theirs");
}

using test::stored_raws;

TEST_F(ServerRecord, AnUnchangedValueKeepsItsSealedTextAndAChangedOneIsSealedAnew) {
  const std::vector<TovraServer> first = {test::server("a"), test::server("b"), test::server("c")};
  SealedRawLayout layout;
  auto text = serialize_servers(first, nullptr, &layout);
  ASSERT_TRUE(text);
  const std::vector<std::string> before = stored_raws(*text);
  ASSERT_EQ(before.size(), 3u);

  // b gets a new secret, a new server d comes first, and the rest move.
  std::vector<TovraServer> second = {test::server("d"), test::server("c"), test::server("b"), test::server("a")};
  second[2].raw = *json::parse(R"({"type":"vless","uuid":"new-secret-b"})");
  const SealedRawSource reuse{*text, first, layout};
  SealedRawLayout next_layout;
  auto next = serialize_servers(second, &reuse, &next_layout);
  ASSERT_TRUE(next);
  const std::vector<std::string> after = stored_raws(*next);
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[1], before[2]);  // c
  EXPECT_EQ(after[3], before[0]);  // a
  EXPECT_NE(after[2], before[1]);  // b changed
  for (const std::string& old : before) EXPECT_NE(after[0], old);

  // Every value reads back as the plain value it was written from.
  auto back = parse_servers_json(*next);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, second);
  // The layout points at the stored texts of the new file.
  ASSERT_EQ(next_layout.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(next->substr(next_layout[i].begin, next_layout[i].end - next_layout[i].begin), after[i]);
  }
}

TEST_F(ServerRecord, ANegativeZeroIsNotTheSameValueAsZeroForASealedText) {
  TovraServer zero = test::server("a");
  zero.raw = *json::parse(R"({"mtu":0.0})");
  SealedRawLayout layout;
  auto text = serialize_servers({zero}, nullptr, &layout);
  ASSERT_TRUE(text);
  const std::vector<TovraServer> written = {zero};

  TovraServer negative = zero;
  negative.raw = *json::parse(R"({"mtu":-0.0})");
  ASSERT_EQ(negative.raw.parse(), zero.raw.parse());  // equal values, written differently
  const SealedRawSource reuse{*text, written, layout};
  auto again = serialize_servers({negative}, &reuse, nullptr);
  ASSERT_TRUE(again);
  EXPECT_NE(stored_raws(*again), stored_raws(*text));
  auto back = parse_servers_json(*again);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0].raw.text(), R"({"mtu":-0.0})");
}

TEST_F(ServerRecord, ASealedTextIsNotTakenFromAFileChangedSinceItWasWritten) {
  const std::vector<TovraServer> list = {test::server("a"), test::server("b")};
  SealedRawLayout layout;
  auto text = serialize_servers(list, nullptr, &layout);
  ASSERT_TRUE(text);
  const std::vector<std::string> before = stored_raws(*text);

  // The two sealed texts swapped in place: same length, same places, each
  // still a valid protected value, but of the other server.
  ASSERT_EQ(before[0].size(), before[1].size());
  std::string swapped = *text;
  swapped.replace(layout[0].begin, before[0].size(), before[1]);
  swapped.replace(layout[1].begin, before[1].size(), before[0]);
  ASSERT_EQ(stored_raws(swapped), (std::vector<std::string>{before[1], before[0]}));

  const SealedRawSource reuse{swapped, list, layout};
  auto again = serialize_servers(list, &reuse, nullptr);
  ASSERT_TRUE(again);
  const std::vector<std::string> after = stored_raws(*again);
  EXPECT_NE(after[0], before[1]);
  EXPECT_NE(after[1], before[0]);
  auto back = parse_servers_json(*again);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);
}

TEST_F(ServerRecord, ALongListIsWrittenInOnePieceAndKeepsItsSealedTexts) {
  // Long enough to be written in two halves.
  std::vector<TovraServer> list;
  for (int i = 0; i < 4001; ++i) list.push_back(test::server("s" + std::to_string(i)));
  SealedRawLayout layout;
  auto text = serialize_servers(list, nullptr, &layout);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("[\n  {\n    \"id\": \"s0\",\n"));
  EXPECT_TRUE(text->ends_with("\n    \"provider_rule_set\": null\n  }\n]"));
  std::size_t joints = 0;
  for (std::size_t at = text->find("\n  },\n  {\n"); at != std::string::npos; at = text->find("\n  },\n  {\n", at + 1)) {
    ++joints;
  }
  EXPECT_EQ(joints, list.size() - 1);
  auto back = parse_servers_json(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);
  const std::vector<std::string> before = stored_raws(*text);
  ASSERT_EQ(layout.size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    ASSERT_EQ(text->substr(layout[i].begin, layout[i].end - layout[i].begin), before[i]) << i;
  }

  // The first server moved to the end: every text is taken over.
  std::vector<TovraServer> moved(list.begin() + 1, list.end());
  moved.push_back(list.front());
  const SealedRawSource reuse{*text, list, layout};
  auto again = serialize_servers(moved, &reuse, nullptr);
  ASSERT_TRUE(again);
  const std::vector<std::string> after = stored_raws(*again);
  ASSERT_EQ(after.size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) ASSERT_EQ(after[i], before[(i + 1) % list.size()]) << i;
}

// The stored forms of provider servers: what earlier versions wrote (a copy
// of the document in every server, sealed or plain) and what this one writes
// (each document once, beside the list), each read and written back.
TEST_F(ServerRecord, ProviderDocumentsAreReadInEitherFormAndStoredOnce) {
  const std::vector<TovraServer> earlier = test::inline_document_servers();
  std::string earlier_plain;
  write_servers_compact(earlier_plain, earlier);
  const std::string earlier_sealed = *serialize_servers(earlier);
  const auto current = parse_servers_json(earlier_sealed);
  ASSERT_TRUE(current) << current.error().message;
  const std::string current_text = *serialize_servers(*current);

  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"earlier servers.json", earlier_sealed},
      {"earlier list with plain values", earlier_plain},
      {"this version's servers.json", current_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto list = parse_servers_json(c.text);
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->size(), 3u);
    const std::vector<TovraServer>& read = *list;
    ASSERT_TRUE(read[0].document && read[2].document);
    EXPECT_EQ(read[0].document.get(), read[1].document.get());
    EXPECT_EQ(provider_document_kind(read[0]), ProviderDocumentKind::SingBox);
    EXPECT_EQ(provider_document_kind(read[2]), ProviderDocumentKind::Xray);
    for (std::size_t i = 0; i < read.size(); ++i) {
      SCOPED_TRACE(i);
      // Only the server's own outbound is its own; the builders see it as before.
      EXPECT_FALSE(read[i].raw.contains(kSingBoxRootKey) || read[i].raw.contains(kXrayRootKey));
      EXPECT_EQ(server_raw_tree(read[i]), earlier[i].raw.parse());
      EXPECT_EQ(read[i].provider_route, earlier[i].provider_route);
      EXPECT_EQ(read[i].provider_rule_set, earlier[i].provider_rule_set);
    }
    EXPECT_EQ(read, *current);
    // The servers of one document hold its routing once, not a copy each.
    for (std::size_t i : {0u, 1u}) {
      EXPECT_EQ(read[i].provider_route.text().data(), read[0].document->route.text().data()) << i;
      ASSERT_FALSE(read[i].provider_rule_set.is_null());
      EXPECT_EQ(read[i].provider_rule_set.text().data(), read[0].document->rule_set.text().data()) << i;
    }

    // Written back in this version's form: the object of the documents and
    // the list, each document sealed once, the routing with its document.
    const auto written = serialize_servers(read);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_TRUE(written->starts_with("{\n  \"provider_documents\": {\n    \""));
    EXPECT_NE(written->find("\n  \"servers\": [\n    {\n      \"id\": \"srv-a\",\n"), std::string::npos);
    EXPECT_TRUE(written->ends_with("\n      \"provider_rule_set\": null\n    }\n  ]\n}"));
    std::size_t sealed = 0;
    for (std::size_t at = written->find("dpapi:"); at != std::string::npos; at = written->find("dpapi:", at + 1)) ++sealed;
    EXPECT_EQ(sealed, 3u + 2u);
    EXPECT_EQ(written->find("secret-"), std::string::npos);
    EXPECT_EQ(written->find("outboundTag"), std::string::npos);
    const auto again = parse_servers_json(*written);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, read);
    EXPECT_EQ(server_raw_tree((*again)[1]), earlier[1].raw.parse());
  }
}

// A document sealed where it cannot be unprotected is kept as stored, as
// a raw is, and written back unchanged for its owner to read.
TEST_F(ServerRecord, AnUnreadableProtectedDocumentIsKept) {
  if (!test::protection_user_can_be_switched()) GTEST_SKIP() << "the protection belongs to the system user here";
  const auto mine = parse_servers_json(*serialize_servers(test::inline_document_servers()));
  ASSERT_TRUE(mine);
  const ProviderDocument& xray = *(*mine)[2].document;
  std::string theirs;
  {
    test::ScopedConfigHome other(dir / "other-user");
    theirs = *protect_value(json::to_compact(xray.root));
  }
  json::Value file = *json::parse(*serialize_servers(*mine));
  file.as_object().find("provider_documents")->as_object().set(xray.digest, json::Value(theirs));

  auto list = parse_servers_json(json::to_indented(file));
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_TRUE((*list)[2].document);
  EXPECT_TRUE((*list)[2].document->kept);
  EXPECT_TRUE(server_raw_tree((*list)[2]).get(kXrayRootKey)->is_null());
  EXPECT_FALSE((*list)[0].document->kept);
  auto again = serialize_servers(*list);
  ASSERT_TRUE(again);
  EXPECT_NE(again->find("\"" + theirs + "\""), std::string::npos);
}

// A server naming a document the file lacks is kept without one, and its
// builders see no document rather than a plain outbound; the rest loads.
TEST_F(ServerRecord, AServerNamingAMissingDocumentIsKeptWithoutIt) {
  const auto list = parse_servers_json(
      R"({"provider_documents":{},"servers":[{"id":"srv-1","raw":{"type":"vless","_sing_box_document":"gone"}},)"
      R"({"id":"srv-2","raw":{"type":"vless"}}]})");
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_FALSE((*list)[0].document);
  EXPECT_TRUE(server_raw_tree((*list)[0]).get(kSingBoxRootKey)->is_null());
  const auto written = serialize_servers(*list);
  ASSERT_TRUE(written);
  const auto again = parse_servers_json(*written);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *list);
  EXPECT_EQ(error_of(parse_servers_json(R"({"provider_documents":{}})")), "missing field `servers` at line 1 column 25");
}

}  // namespace
}  // namespace tovra::state
