// The window's page event lines: whole snapshots, and updates that carry
// only the servers changed since the line before. Whatever the change, the
// page that applies an update to the line it is based on must hold exactly
// the whole snapshot.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/json/reader.h"
#include "common/json/value.h"
#include "desktop/shell/bridge_envelope.h"
#include "desktop/state/store/snapshot.h"
#include "tests/support/records.h"

namespace tovra::shell {
namespace {

using state::AppSnapshot;
using state::ServerList;
using state::ShownPing;
using state::ShownServers;
using state::TovraServer;

json::Value parsed(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text.substr(0, 200);
  return value ? *value : json::Value();
}

std::vector<TovraServer> servers(std::size_t n) {
  std::vector<TovraServer> out;
  for (std::size_t i = 0; i < n; ++i) {
    TovraServer s = test::server("s" + std::to_string(i));
    s.order = i;
    s.ping = 100 + i;
    out.push_back(std::move(s));
  }
  return out;
}

AppSnapshot snapshot_of(ShownServers shown) {
  AppSnapshot s;
  s.hwid = "hw";
  s.servers = std::move(shown);
  return s;
}

// What the page does with a line: a whole snapshot replaces what it holds,
// an update is applied to it (and must be based on it).
struct Page {
  json::Value whole;
  std::uint64_t seq = 0;

  void take(const std::string& line) {
    json::Value message = parsed(line);
    const std::string& event = *message.get_string("event");
    const std::uint64_t line_seq = message.get("seq")->as_unsigned();
    if (event == "snapshot") {
      whole = *message.get("payload");
    } else {
      ASSERT_EQ(event, "snapshot_update");
      ASSERT_EQ(message.get("base")->as_unsigned(), seq);
      json::Array list = whole.get("servers")->as_array();
      const json::Value& changes = *message.get("servers");
      list.resize(changes.get("count")->as_unsigned());
      const json::Array& at = changes.get("at")->as_array();
      const json::Array& items = changes.get("items")->as_array();
      ASSERT_EQ(at.size(), items.size());
      for (std::size_t k = 0; k < at.size(); ++k) list.at(at[k].as_unsigned()) = items[k];
      whole = *message.get("payload");
      ASSERT_EQ(whole.get("servers"), nullptr);
      whole.as_object().set("servers", std::move(list));
    }
    seq = line_seq;
  }
};

std::vector<std::uint64_t> changed_indices(const std::string& line) {
  std::vector<std::uint64_t> out;
  const json::Value message = parsed(line);
  for (const json::Value& i : message.get("servers")->get("at")->as_array()) out.push_back(i.as_unsigned());
  return out;
}

TEST(PageEvents, AnUpdateRebuildsTheWholeSnapshot) {
  const ServerList base(servers(40));
  const ShownServers before(base, {{3, 7, true}});
  struct Case {
    const char* name;
    std::function<AppSnapshot()> after;
    bool whole;                        // a whole snapshot expected
    std::vector<std::uint64_t> at;     // the servers an update carries
  } cases[] = {
      {"the same list", [&] { return snapshot_of(before); }, false, {}},
      {"a shown ping changed", [&] { return snapshot_of(ShownServers(base, {{3, 7, true}, {9, 55, false}})); }, false,
       {9}},
      {"a shown ping cleared back to the stored one", [&] { return snapshot_of(ShownServers(base, {})); }, false, {3}},
      {"a stored ping changed in a new list",
       [&] {
         std::vector<TovraServer> v = base.to_vector();
         v[12].ping = 999;
         return snapshot_of(ShownServers(ServerList(std::move(v)), {{3, 7, true}}));
       },
       false,
       {12}},
      {"a server edited",
       [&] {
         std::vector<TovraServer> v = base.to_vector();
         v[20].name = "renamed \"one\"";
         return snapshot_of(ShownServers(ServerList(std::move(v)), {{3, 7, true}}));
       },
       false,
       {20}},
      {"servers added",
       [&] {
         std::vector<TovraServer> v = base.to_vector();
         v.push_back(test::server("new-1"));
         v.push_back(test::server("new-2"));
         return snapshot_of(ShownServers(ServerList(std::move(v)), {{3, 7, true}}));
       },
       false,
       {40, 41}},
      {"the last servers removed",
       [&] {
         std::vector<TovraServer> v = base.to_vector();
         v.resize(37);
         return snapshot_of(ShownServers(ServerList(std::move(v)), {{3, 7, true}}));
       },
       false,
       {}},
      {"a server removed from the front shifts the rest: whole",
       [&] {
         std::vector<TovraServer> v = base.to_vector();
         v.erase(v.begin());
         return snapshot_of(ShownServers(ServerList(std::move(v)), {}));
       },
       true,
       {}},
      {"the list reordered: whole",
       [&] {
         std::vector<TovraServer> v = base.to_vector();
         std::reverse(v.begin(), v.end());
         return snapshot_of(ShownServers(ServerList(std::move(v)), {}));
       },
       true,
       {}},
      {"every ping measured: whole",
       [&] {
         std::vector<ShownPing> all;
         for (std::size_t i = 0; i < 40; ++i) all.push_back({i, 1 + i, true});
         return snapshot_of(ShownServers(base, std::move(all)));
       },
       true,
       {}},
      {"other fields changed, the list not",
       [&] {
         AppSnapshot s = snapshot_of(before);
         s.connected = true;
         s.last_error = "core stopped";
         s.settings.language = "en";
         return s;
       },
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageEventEncoder encoder;
    Page page;
    const std::string first = encoder.next_line(snapshot_of(before));
    EXPECT_EQ(*parsed(first).get_string("event"), "snapshot");
    page.take(first);

    const AppSnapshot after = c.after();
    const std::string line = encoder.next_line(after);
    EXPECT_EQ(*parsed(line).get_string("event"), c.whole ? "snapshot" : "snapshot_update");
    if (!c.whole) {
      EXPECT_EQ(changed_indices(line), c.at);
    }
    page.take(line);
    EXPECT_EQ(page.whole, parsed(state::snapshot_json(after)));
    EXPECT_EQ(page.seq, 2u);
  }
}

TEST(PageEvents, UpdatesChainAndTheNextLineAfterForgettingIsWhole) {
  const ServerList list(servers(30));
  PageEventEncoder encoder;
  Page page;
  for (std::uint64_t ping = 1; ping <= 3; ++ping) {
    const AppSnapshot s = snapshot_of(ShownServers(list, {{5, ping, true}}));
    const std::string line = encoder.next_line(s);
    EXPECT_EQ(*parsed(line).get_string("event"), ping == 1 ? "snapshot" : "snapshot_update");
    page.take(line);
    EXPECT_EQ(page.whole, parsed(state::snapshot_json(s)));
  }
  // The page reloaded and asked for a whole snapshot: the sink cannot know
  // what it holds.
  encoder.forget_base();
  const AppSnapshot s = snapshot_of(ShownServers(list, {{5, 4, true}}));
  const json::Value line = parsed(encoder.next_line(s));
  EXPECT_EQ(*line.get_string("event"), "snapshot");
  EXPECT_EQ(line.get("seq")->as_unsigned(), 4u);
  EXPECT_EQ(*line.get("payload"), parsed(state::snapshot_json(s)));
}

TEST(PageEvents, TheSinkHandsLinesOnInOrder) {
  std::vector<std::string> lines;
  PageEventSink sink([&](std::string line) { lines.push_back(std::move(line)); });
  const ServerList list(servers(20));
  sink.emit_snapshot(snapshot_of(ShownServers(list, {})));
  sink.emit_snapshot(snapshot_of(ShownServers(list, {{2, 9, true}})));
  sink.forget_page_base();
  sink.emit_snapshot(snapshot_of(ShownServers(list, {{2, 9, true}})));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(*parsed(lines[0]).get_string("event"), "snapshot");
  EXPECT_EQ(*parsed(lines[1]).get_string("event"), "snapshot_update");
  EXPECT_EQ(parsed(lines[1]).get("base")->as_unsigned(), 1u);
  EXPECT_EQ(*parsed(lines[2]).get_string("event"), "snapshot");
}

}  // namespace
}  // namespace tovra::shell
