#include "desktop/state/records/shown_servers.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tovra::state
