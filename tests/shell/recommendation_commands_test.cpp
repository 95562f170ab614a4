// The recommendation commands through the dispatcher, against the scripted
// HTTPS server standing in for the panel: the argument keys, the reply forms
// and that neither command touches the state.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/json/reader.h"
#include "desktop/shell/dispatcher.h"
#include "tests/subscriptions/download_fixture.h"
#include "tests/support/fake_runtime.h"

namespace tovra::shell {
namespace {

class RecommendationCommandsTest : public test::DownloadFixture {
 protected:
  RecommendationCommandsTest() {
    script([](const test::SeenRequest& r, int) {
      test::ScriptedResponse out;
      if (r.method == "POST") {
        out.status = 204;
      } else {
        out.body = R"( { "items" : [ {"id":"vpn-1","b":2,"a":1} ] } )";
      }
      return out;
    });
  }
  CommandReply run(std::string_view name, std::string_view args_json = "{}") {
    auto args = json::parse(args_json);
    EXPECT_TRUE(args.has_value()) << args_json;
    std::optional<CommandReply> reply;
    dispatcher.dispatch_command(name, args.value_or(json::Object{}), [&](CommandReply r) { reply = std::move(r); });
    fake.pool.wait_idle();
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(fail("no reply"));
  }

  // The dispatcher keeps its own copy of the environment.
  subscriptions::DownloadEnvironment panel_env() const {
    subscriptions::DownloadEnvironment env = env_;
    env.panel_base = "https://sub.test:" + std::to_string(server_.port());
    return env;
  }

  state::TovraAppState state{paths_};
  test::FakeApp fake;
  Dispatcher dispatcher{fake.handle, state, command_table(), state::AppServices{.download = panel_env()}};
};

TEST_F(RecommendationCommandsTest, CatalogueAndEventReplies) {
  EXPECT_EQ(run("fetch_recommendations"), CommandReply(std::string(R"({"items":[{"a":1,"b":2,"id":"vpn-1"}]})")));
  EXPECT_EQ(run("track_recommendation_event",
                R"({"recommendationId":" vpn-1 ","eventType":"impression","target":"card","placement":"catalog"})"),
            CommandReply(std::string("null")));
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].body, R"({"eventType":"impression","id":"vpn-1","placement":"catalog","target":"card"})");

  // A check's text and a missing key are error replies; nothing more is sent.
  EXPECT_EQ(run("track_recommendation_event",
                R"({"recommendationId":"vpn-1","eventType":"impression","target":"card","placement":"Home"})"),
            CommandReply(fail("invalid recommendation placement")));
  const CommandReply missing =
      run("track_recommendation_event", R"({"recommendationId":"vpn-1","eventType":"click","target":"card"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message.starts_with("invalid args `placement` for command `track_recommendation_event`"))
      << missing.error().message;
  EXPECT_EQ(server_.requests().size(), 2u);

  // Neither command keeps anything or writes the log.
  EXPECT_EQ(state.data.with([](const state::AppStateData& d) { return d.last_error; }), std::nullopt);
  EXPECT_EQ(log_text(), "");
}

}  // namespace
}  // namespace tovra::shell
