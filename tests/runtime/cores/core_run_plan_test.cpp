// The plan of a chained run in TUN mode: the sidecar's server names are
// resolved before the files are built, and what they resolve to stays out of
// the tunnel's routes in sing-box's configuration; a name that does not
// resolve is named and left to the process rule, and no other run asks.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "common/json/reader.h"
#include "common/json/value.h"
#include "desktop/coreconfig/engine_table.h"
#include "desktop/runtime/cores/core_run_plan.h"
#include "desktop/servers/share_link.h"
#include "desktop/state/store/connection_settings.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

// Answers from a table; a name it lacks does not resolve. Records who asked.
class ResolverFixture {
 public:
  explicit ResolverFixture(std::map<std::string, std::vector<const char*>> answers) : answers_(std::move(answers)) {}

  HostLookup look_up() {
    return [this](std::string_view host) -> Result<std::vector<net::IpAddress>> {
      std::lock_guard lk(m_);
      asked_.insert(std::string(host));
      const auto found = answers_.find(std::string(host));
      if (found == answers_.end()) return fail("cannot resolve " + std::string(host) + ": Name or service not known");
      std::vector<net::IpAddress> out;
      for (const char* text : found->second) out.push_back(*net::parse_ip_address(text));
      return out;
    };
  }
  std::set<std::string> asked() const {
    std::lock_guard lk(m_);
    return asked_;
  }

 private:
  const std::map<std::string, std::vector<const char*>> answers_;
  mutable std::mutex m_;
  std::set<std::string> asked_;
};

// An XHTTP server whose downloads go to another host, both by name.
constexpr const char* kXhttpLink =
    "vless://b831381d-6324-4d53-ad4f-8cda48b30811@Edge.Example.com:443?type=xhttp&security=tls"
    "&sni=edge.example.com&path=%2Fxh&extra=%7B%22downloadSettings%22%3A%7B%22address%22%3A%22dl.example.com%22%7D%7D"
    "#Edge";
constexpr const char* kHysteriaLink = "hysteria2://secret@hy.example.com:443/?sni=hy.example.com#H";

class CoreRunPlanTest : public testing::Test {
 protected:
  Result<CoreRunPlan> plan(const char* link, const char* mode, HostLookup look_up) {
    auto server = servers::parse_share_link(link, 0);
    EXPECT_TRUE(server) << link;
    if (!server) return fail(std::string("no server"));
    state::TovraSettings settings = state::default_settings();
    settings.connection_mode = mode;
    settings.clash_api_enabled = false;
    TOVRA_ASSIGN(state::CheckedServer checked,
                 state::check_server_for_run(*server, state::parse_server(*server), settings));
    return plan_core_run(*server, std::move(checked), settings, dir / "config",
                         CoreSearchRoots{std::nullopt, dir / "core", std::nullopt}, std::string("secret"), {},
                         SidecarPlan{nullptr, std::move(look_up)});
  }

  // The TUN inbound's route_exclude_address; null without one.
  static std::optional<json::Value> excluded(const CoreRunPlan& plan) {
    const Result<json::Value> doc = json::parse(plan.text_of(coreconfig::Core::SingBox));
    EXPECT_TRUE(doc);
    if (!doc) return std::nullopt;
    for (const json::Value& in : doc->get("inbounds")->as_array()) {
      const json::Value* list = in.get("route_exclude_address");
      if (list != nullptr) return *list;
    }
    return std::nullopt;
  }

  test::TempDir dir;
};

TEST_F(CoreRunPlanTest, TheSidecarsServerAddressesAreResolvedAndKeptOutOfTheTunnel) {
  const struct {
    const char* what;
    const char* link;
    std::map<std::string, std::vector<const char*>> answers;
    const char* excluded;  // nullptr: no exclusion at all
    std::vector<std::string> unresolved;
  } cases[] = {
      {"Hysteria, both families", kHysteriaLink, {{"hy.example.com", {"203.0.113.7", "2001:db8::7"}}},
       R"(["203.0.113.7/32", "2001:db8::7/128"])", {}},
      // A fake-IP answer is a running tunnel's of ours, not the server's.
      {"XHTTP and its download host, each address once", kXhttpLink,
       {{"edge.example.com", {"203.0.113.7"}}, {"dl.example.com", {"198.18.0.4", "203.0.113.8", "203.0.113.7"}}},
       R"(["203.0.113.8/32", "203.0.113.7/32"])", {}},
      {"a name that does not resolve is left to the process rule", kXhttpLink,
       {{"edge.example.com", {"203.0.113.7"}}}, R"(["203.0.113.7/32"])", {"dl.example.com"}},
      {"no name resolves", kHysteriaLink, {}, nullptr, {"hy.example.com"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResolverFixture resolver(c.answers);
    const Result<CoreRunPlan> built = plan(c.link, "tun", resolver.look_up());
    ASSERT_TRUE(built) << built.error().message;
    const std::optional<json::Value> list = excluded(*built);
    if (c.excluded == nullptr) {
      EXPECT_FALSE(list.has_value()) << json::to_compact(*list);
    } else {
      ASSERT_TRUE(list.has_value()) << built->text_of(coreconfig::Core::SingBox);
      EXPECT_EQ(*list, *json::parse(c.excluded));
    }
    ASSERT_EQ(built->unresolved_sidecar_hosts.size(), c.unresolved.size());
    for (std::size_t i = 0; i < c.unresolved.size(); ++i) {
      EXPECT_EQ(built->unresolved_sidecar_hosts[i],
                "sidecar server " + c.unresolved[i] + " not resolved before the start (cannot resolve " +
                    c.unresolved[i] + ": Name or service not known): only the sidecar's process keeps its "
                    "connections out of the tunnel");
    }
  }
}

// Proxy mode has no tunnel to keep the sidecar out of, and a run without a
// lookup (a check, a probe) asks nothing.
TEST_F(CoreRunPlanTest, OnlyATunRunWithALookupAsks) {
  ResolverFixture resolver(std::map<std::string, std::vector<const char*>>{{"hy.example.com", {"203.0.113.7"}}});
  const Result<CoreRunPlan> proxy = plan(kHysteriaLink, "proxy", resolver.look_up());
  ASSERT_TRUE(proxy) << proxy.error().message;
  EXPECT_FALSE(excluded(*proxy).has_value());
  EXPECT_TRUE(resolver.asked().empty());

  const Result<CoreRunPlan> unasked = plan(kHysteriaLink, "tun", {});
  ASSERT_TRUE(unasked) << unasked.error().message;
  EXPECT_FALSE(excluded(*unasked).has_value());
  EXPECT_TRUE(unasked->unresolved_sidecar_hosts.empty());
}


// A resolver that does not answer holds the start no longer than the limit:
// the names answered by then are used, the others left to the process rule.
TEST(SidecarLookupTest, ANameWithoutAnAnswerInTimeIsLeftToTheProcessRule) {
  // Shared with the look-up left behind, which ends once the test lets go.
  struct Gate {
    std::mutex m;
    std::condition_variable opened;
    bool open = false;
  };
  const auto gate = std::make_shared<Gate>();
  const HostLookup look_up = [gate](std::string_view host) -> Result<std::vector<net::IpAddress>> {
    if (host == "fast.example.com") return std::vector<net::IpAddress>{*net::parse_ip_address("203.0.113.9")};
    std::unique_lock lk(gate->m);
    gate->opened.wait(lk, [&] { return gate->open; });
    return std::vector<net::IpAddress>{*net::parse_ip_address("203.0.113.10")};
  };
  std::vector<std::string> unresolved;
  const std::vector<net::IpAddress> found = look_up_sidecar_servers(
      {"fast.example.com", "slow.example.com"}, look_up, std::chrono::milliseconds(100), unresolved);
  {
    std::lock_guard lk(gate->m);
    gate->open = true;
  }
  gate->opened.notify_all();
  EXPECT_EQ(found, std::vector<net::IpAddress>{*net::parse_ip_address("203.0.113.9")});
  EXPECT_EQ(unresolved, std::vector<std::string>{
                            "sidecar server slow.example.com not resolved before the start (no answer within 100 ms): "
                            "only the sidecar's process keeps its connections out of the tunnel"});
}

// A document naming many servers: every name is asked, a few at a time, and
// the log names the first failures and counts the rest.
TEST(SidecarLookupTest, ManyNamesAreAskedAFewAtATimeAndTheirFailuresCounted) {
  coreconfig::SidecarHostSet hosts;
  for (int i = 0; i < 20; ++i) hosts.insert("s" + std::to_string(100 + i) + ".example.com");
  std::mutex m;
  std::set<std::string> asked;
  std::size_t in_flight = 0;
  std::size_t most_in_flight = 0;
  const HostLookup look_up = [&](std::string_view host) -> Result<std::vector<net::IpAddress>> {
    {
      std::lock_guard lk(m);
      asked.insert(std::string(host));
      most_in_flight = std::max(most_in_flight, ++in_flight);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lk(m);
    --in_flight;
    return fail("cannot resolve " + std::string(host));
  };
  std::vector<std::string> unresolved;
  EXPECT_TRUE(look_up_sidecar_servers(hosts, look_up, std::chrono::seconds(30), unresolved).empty());
  std::lock_guard lk(m);
  EXPECT_EQ(asked, std::set<std::string>(hosts.begin(), hosts.end()));
  EXPECT_LE(most_in_flight, 8u);
  ASSERT_EQ(unresolved.size(), 9u);
  EXPECT_EQ(unresolved.front(),
            "sidecar server s100.example.com not resolved before the start (cannot resolve s100.example.com): "
            "only the sidecar's process keeps its connections out of the tunnel");
  EXPECT_EQ(unresolved.back(),
            "12 more sidecar server names not resolved before the start: only the sidecar's process keeps their "
            "connections out of the tunnel");
}

}  // namespace
}  // namespace tovra::runtime
