#include "desktop/state/records/shown_servers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/json/reader.h"
#include "tests/support/records.h"

namespace tovra::state {
namespace {

// Servers whose records exercise every part of the writer around the ping:
// documents before and after it, a stored ping, no raw at all.
std::vector<TovraServer> servers() {
  TovraServer a = test::server("a");
  a.provider_route = *json::parse(R"({"rules":[{"domain_suffix":["ru"],"outbound":"direct"}]})");
  TovraServer b = test::server("b");
  b.ping = 40;
  b.available = false;
  TovraServer c = test::bare_server("c");
  c.name = "Zürich \"édge\"";
  c.provider_rule_set = *json::parse(R"([{"tag":"geo","url":"https://rules.example.org/geo.srs"}])");
  TovraServer d = test::server("d");
  return {a, b, c, d};
}

TEST(ShownServers, WrittenTextIsThePlainWriterOverTheServersAsShown) {
  struct Case {
    const char* name;
    std::vector<ShownPing> filled;
  } cases[] = {
      {"nothing filled", {}},
      {"the first", {{0, 1, true}}},
      {"the last", {{3, 9999, false}}},
      {"several", {{0, 150, true}, {2, 12000, false}, {3, 7, true}}},
      {"over a stored ping", {{1, 25, true}}},
  };
  // One list for every case: its text is made once and must serve them all.
  const ServerList list = servers();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TovraServer> expected = servers();
    for (const ShownPing& p : c.filled) {
      expected[p.index].ping = p.ping;
      expected[p.index].available = p.available;
    }
    const ShownServers shown(list, c.filled);
    EXPECT_EQ(shown.to_vector(), expected);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(shown[i], expected[i]);

    std::string text = "{\"servers\":";
    write_servers_compact(text, shown);
    std::string plain = "{\"servers\":";
    write_servers_compact(plain, expected);
    EXPECT_EQ(text, plain);
  }
  // The stored list is left as it was.
  EXPECT_EQ(list, servers());
}

// The shown list's writer takes a short way for records whose texts need no
// escapes; either way its text is the plain writer's, byte for byte: an
// escape in each text in turn, numbers at their ends, no ping and a ping of
// 0, and servers whose routing is their provider document's.
TEST(ShownServers, EveryRecordIsWrittenAsThePlainWriterWritesIt) {
  std::vector<TovraServer> list = servers();
  auto with_documents = parse_servers_json(*serialize_servers(test::inline_document_servers()));
  ASSERT_TRUE(with_documents);
  ASSERT_TRUE(with_documents->front().document);
  for (TovraServer& s : *with_documents) list.push_back(std::move(s));
  TovraServer extremes = test::server("extremes");
  extremes.order = UINT64_MAX;
  extremes.port = UINT16_MAX;
  extremes.ping = UINT64_MAX;
  extremes.flag = "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa";
  list.push_back(extremes);
  extremes.ping = 0;
  extremes.available = false;
  list.push_back(extremes);
  std::string TovraServer::*const texts[] = {&TovraServer::id,   &TovraServer::name,         &TovraServer::protocol,
                                             &TovraServer::address, &TovraServer::tag, &TovraServer::country_code,
                                             &TovraServer::flag};
  for (const char* escaped : {"\"", "\\", "\n", "\x01", "\x1f"}) {
    for (std::string TovraServer::*text : texts) {
      TovraServer s = test::server("escapes");
      s.*text = "before" + std::string(escaped) + "after";
      list.push_back(s);
    }
  }
  const std::vector<ShownPing> filled = {{0, 1, true}, {list.size() - 1, 9999, false}};
  std::vector<TovraServer> expected = list;
  for (const ShownPing& p : filled) {
    expected[p.index].ping = p.ping;
    expected[p.index].available = p.available;
  }
  const ServerList stored(list);
  const ShownServers shown(stored, filled);
  std::string text;
  write_servers_compact(text, shown);
  std::string plain;
  write_servers_compact(plain, expected);
  EXPECT_EQ(text, plain);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    std::string one;
    write_server_compact(one, shown, i);
    std::string plain_one;
    write_servers_compact(plain_one, std::vector<TovraServer>{expected[i]});
    EXPECT_EQ("[" + one + "]", plain_one);
  }
}

}  // namespace
}  // namespace tovra::state
