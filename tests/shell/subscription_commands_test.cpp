// The subscription commands through the dispatcher, against the scripted
// HTTPS server on 127.0.0.1, and the start-up refresh.

#include "desktop/subscriptions/subscription_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/json/reader.h"
#include "common/text/text.h"
#include "desktop/servers/config_import.h"
#include "desktop/shell/backup.h"
#include "desktop/shell/dispatcher.h"
#include "desktop/shell/startup_load.h"
#include "desktop/state/store/snapshot.h"
#include "desktop/subscriptions/messages.h"
#include "desktop/subscriptions/subscription_apply.h"
#include "desktop/subscriptions/subscription_meta.h"
#include "tests/subscriptions/download_fixture.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/protect_env.h"
#include "tests/support/records.h"

namespace tovra::shell {
namespace {

using subscriptions::kSubscriptionUpdateFailed;

constexpr const char* kLinkA = "vless://0b6c1d52-aaaa-4bbb-8ccc-123456789abc@a.example.net:443?security=tls#A";
constexpr const char* kLinkB = "vless://0b6c1d52-aaaa-4bbb-8ccc-123456789abc@b.example.net:443?security=tls#B";
// A fetch asks as each of its identities at once.
constexpr int kIdentities = 8;

class SubscriptionCommandsTest : public test::DownloadFixture {
 protected:
  SubscriptionCommandsTest() {
    script([](const test::SeenRequest&, int) {
      test::ScriptedResponse out;
      out.headers = {{"profile-title", "Provider One"}, {"subscription-userinfo", "upload=1; download=2; total=300"}};
      out.body = std::string(kLinkA) + "\n" + kLinkB + "\n";
      return out;
    });
  }

  CommandReply run(std::string_view name, std::string_view args_json = "{}") {
    auto args = json::parse(args_json);
    EXPECT_TRUE(args.has_value());
    std::optional<CommandReply> reply;
    dispatcher.dispatch_command(name, args.value_or(json::Object{}), [&](CommandReply r) { reply = std::move(r); });
    fake.pool.wait_idle();
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(fail("no reply"));
  }
  std::string url_args(const std::string& u) { return R"({"url":")" + u + R"("})"; }

  // Answers the server holds back until the test lets them go, and the
  // replies of commands dispatched meanwhile. Waits are bounded, so a fault
  // fails the test instead of hanging it; whatever is held goes at the end.
  class HeldAnswers {
   public:
    explicit HeldAnswers(Dispatcher& dispatcher) : dispatcher_(dispatcher) {}
    // Lets every held answer go and waits until no server thread is inside.
    ~HeldAnswers() {
      std::unique_lock lk(m_);
      released_ = true;
      changed_.notify_all();
      changed_.wait(lk, [&] { return inside_ == 0; });
    }
    // On a server thread: counts the request and waits to be let go.
    void hold() {
      std::unique_lock lk(m_);
      ++held_;
      ++inside_;
      changed_.notify_all();
      changed_.wait(lk, [&] { return released_; });
      --inside_;
      changed_.notify_all();
    }
    void release() {
      std::lock_guard lk(m_);
      released_ = true;
      changed_.notify_all();
    }
    // Holds again, with no replies and nothing held.
    void reset() {
      std::lock_guard lk(m_);
      released_ = false;
      held_ = 0;
      replies_.clear();
    }
    void dispatch(std::string_view name, std::string_view args_json) {
      auto args = json::parse(args_json);
      ASSERT_TRUE(args.has_value());
      dispatcher_.dispatch_command(name, *args, [this](CommandReply r) {
        std::lock_guard lk(m_);
        replies_.push_back(std::move(r));
        changed_.notify_all();
      });
    }
    bool wait_for_held(int n = 1) { return wait([&] { return held_ >= n; }); }
    bool wait_for_replies(std::size_t n) { return wait([&] { return replies_.size() == n; }); }
    bool released() {
      std::lock_guard lk(m_);
      return released_;
    }
    CommandReply reply(std::size_t i) {
      std::lock_guard lk(m_);
      return replies_.at(i);
    }

   private:
    template <class Ready>
    bool wait(Ready ready) {
      std::unique_lock lk(m_);
      return changed_.wait_for(lk, std::chrono::seconds(30), ready);
    }
    Dispatcher& dispatcher_;
    std::mutex m_;
    std::condition_variable changed_;
    bool released_ = false;
    int held_ = 0;
    int inside_ = 0;  // server threads in hold()
    std::vector<CommandReply> replies_;
  };
  state::AppStateData data() { return state.data.with([](const state::AppStateData& d) { return d; }); }

  test::ScopedConfigHome home{dir_.path() / "config-home"};
  state::TovraAppState state{paths_};
  test::FakeApp fake;
  Dispatcher dispatcher{fake.handle, state, command_table(), state::AppServices{.download = env_}};
};

TEST_F(SubscriptionCommandsTest, FetchSavesTheAddressAndRefreshFindsIt) {
  const std::string address = url("sub.test", "/sub/secret-token");
  const CommandReply fetched = run("fetch_subscription", url_args("  " + address + " "));
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
  EXPECT_NE(fetched->find("Provider One"), std::string::npos);

  state::AppStateData d = data();
  EXPECT_EQ(d.settings.subscription_url, address);  // trimmed
  ASSERT_EQ(d.servers.size(), 2u);
  EXPECT_EQ(d.subscription.total, 300u);
  EXPECT_TRUE(d.selected_server_id.has_value());
  EXPECT_EQ(fake.events.snapshots().size(), 1u);
  const std::size_t after_fetch = server_.requests().size();
  EXPECT_GT(after_fetch, 0u);

  // The refresh asks the saved address again and resets the failure count.
  state.data.with([](state::AppStateData& x) { x.subscription_refresh_failures = 4; });
  const CommandReply refreshed = run("refresh_subscription_now");
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().message;
  EXPECT_GT(server_.requests().size(), after_fetch);
  for (const auto& r : server_.requests()) EXPECT_EQ(r.target, "/sub/secret-token");
  EXPECT_EQ(data().subscription_refresh_failures, 0u);
  EXPECT_EQ(fake.events.snapshots().size(), 2u);

  const std::string log = log_text();
  // The log's redaction cuts the source's address part; its id stays.
  const std::string source = subscriptions::subscription_log_source(address);
  const std::string id = source.substr(source.find(" id="));
  EXPECT_TRUE(source.starts_with("https://sub.test:" + std::to_string(server_.port()) + "/ id=")) << source;
  EXPECT_NE(log.find("fetch subscription "), std::string::npos) << log;
  EXPECT_NE(log.find(id), std::string::npos) << log;
  EXPECT_NE(log.find("fetch subscription ok elapsed_ms="), std::string::npos);
  EXPECT_NE(log.find("servers=2 title='Provider One' expire=None total=Some(300) announce_len=0"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("refresh_subscription start"), std::string::npos);
  EXPECT_NE(log.find("refresh_subscription ok elapsed_ms="), std::string::npos);
  EXPECT_EQ(log.find("secret-token"), std::string::npos) << log;

  // A fresh start reads the address back from the files.
  state::TovraAppState reloaded{paths_};
  load_state_at_start(reloaded, [](const state::WindowsProxyState&, const std::filesystem::path&) { return ok(); });
  EXPECT_EQ(reloaded.data.with([](const state::AppStateData& x) { return x.settings.subscription_url; }), address);
}

TEST_F(SubscriptionCommandsTest, BlankOrMissingAddressesAskNothing) {
  EXPECT_EQ(run("fetch_subscription", R"({"url":"  \t "})"), CommandReply(fail("Введите адрес подписки.")));
  EXPECT_EQ(run("refresh_subscription_now"), CommandReply(fail("Подписка не добавлена.")));
  state.data.with([](state::AppStateData& d) { d.settings.subscription_url = "   "; });
  EXPECT_EQ(run("refresh_subscription_now"), CommandReply(fail("Подписка не добавлена.")));
  EXPECT_FALSE(run("fetch_subscription").has_value());  // no "url" key
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(fake.events.snapshots().empty());
}

TEST_F(SubscriptionCommandsTest, AnUnreachableSubscriptionShowsTheFixedTextAndKeepsTheState) {
  state::TovraServer kept = test::server("kept");
  state.data.with([&](state::AppStateData& d) {
    d.servers = std::vector<state::TovraServer>{kept};
    d.settings.subscription_url = "https://old.example/sub";
  });
  // A name that does not resolve, and one whose server fails every attempt.
  script([](const test::SeenRequest&, int) {
    test::ScriptedResponse out;
    out.status = 503;
    return out;
  });
  for (const std::string& address : {url("nowhere.test", "/sub/secret-token"), url("sub.test", "/sub/secret-token")}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(run("fetch_subscription", url_args(address)), CommandReply(fail(std::string(kSubscriptionUpdateFailed))));
    const state::AppStateData d = data();
    EXPECT_EQ(d.settings.subscription_url, "https://old.example/sub");
    ASSERT_EQ(d.servers.size(), 1u);
    EXPECT_EQ(d.servers[0].id, "kept");
  }
  EXPECT_TRUE(fake.events.snapshots().empty());
  const std::string log = log_text();
  EXPECT_NE(log.find("fetch subscription failed: "), std::string::npos) << log;
  EXPECT_EQ(log.find("secret-token"), std::string::npos) << log;
}

// A provider that keeps its answer back holds no lock: disconnect and clear
// answer while every identity's request still waits at the server, and a
// quit ends the download itself, storing nothing.
TEST_F(SubscriptionCommandsTest, DisconnectClearAndQuitDoNotWaitBehindADownload) {
  HeldAnswers held(dispatcher);
  script([&](const test::SeenRequest&, int) {
    held.hold();
    test::ScriptedResponse out;
    out.body = std::string(kLinkA) + "\n";
    return out;
  });
  held.dispatch("fetch_subscription", url_args(url("sub.test")));
  ASSERT_TRUE(held.wait_for_held());
  held.dispatch("disconnect", "{}");
  ASSERT_TRUE(held.wait_for_replies(1));
  held.dispatch("clear_subscription", "{}");
  ASSERT_TRUE(held.wait_for_replies(2));
  EXPECT_TRUE(held.reply(0).has_value()) << held.reply(0).error().message;
  EXPECT_TRUE(held.reply(1).has_value()) << held.reply(1).error().message;
  EXPECT_FALSE(held.released());

  state.shutdown.request_stop();
  ASSERT_TRUE(held.wait_for_replies(3));
  EXPECT_FALSE(held.released());  // the fetch ended without the provider's answer
  EXPECT_EQ(held.reply(2), CommandReply(fail("application shutdown is already in progress")));
  const state::AppStateData d = data();
  EXPECT_TRUE(d.settings.subscription_url.empty());
  EXPECT_TRUE(d.servers.empty());
}

// The downloads run without the operation lock, so an earlier fetch may end
// after a later fetch or a clear: its answer is then dropped, never stored
// over what came after it.
TEST_F(SubscriptionCommandsTest, ALaterFetchOrAClearWinsOverAnEarlierSlowerFetch) {
  HeldAnswers held(dispatcher);
  script([&](const test::SeenRequest& r, int) {
    test::ScriptedResponse out;
    out.headers = {{"profile-title", r.target}};
    if (r.target == "/slow") {
      held.hold();
      out.body = std::string(kLinkA) + "\n";
    } else {
      out.body = std::string(kLinkA) + "\n" + kLinkB + "\n";
    }
    return out;
  });
  struct Case {
    const char* name;
    const char* later;  // the command that comes while the slow fetch waits
    std::string stored_url;
    std::size_t stored_servers;
  };
  const Case cases[] = {
      {"a later fetch", "fetch_subscription", url("sub.test", "/fast"), 2},
      {"a clear", "clear_subscription", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    held.reset();
    held.dispatch("fetch_subscription", url_args(url("sub.test", "/slow")));
    ASSERT_TRUE(held.wait_for_held());
    held.dispatch(c.later, std::string_view(c.later) == "fetch_subscription" ? url_args(c.stored_url) : "{}");
    ASSERT_TRUE(held.wait_for_replies(1));
    held.release();
    ASSERT_TRUE(held.wait_for_replies(2));
    EXPECT_TRUE(held.reply(0).has_value()) << held.reply(0).error().message;
    EXPECT_EQ(held.reply(1), CommandReply(fail(std::string(subscriptions::kSubscriptionSuperseded))));
    const state::AppStateData d = data();
    EXPECT_EQ(d.settings.subscription_url, c.stored_url);
    EXPECT_EQ(d.servers.size(), c.stored_servers);
    EXPECT_NE(d.subscription.title, "/slow");
  }
}

// A later fetch of the same address stores its answer first: the earlier
// one is dropped, and its reply says the newer answer was kept.
TEST_F(SubscriptionCommandsTest, AnEarlierFetchOvertakenByTheSameAddressSaysTheNewerAnswerWasKept) {
  HeldAnswers held(dispatcher);
  script([&](const test::SeenRequest&, int n) {
    test::ScriptedResponse out;
    // The first fetch's requests wait; the second fetch's answer at once.
    if (n <= kIdentities) {
      held.hold();
      out.headers = {{"profile-title", "earlier"}};
      out.body = std::string(kLinkA) + "\n";
    } else {
      out.headers = {{"profile-title", "newer"}};
      out.body = std::string(kLinkA) + "\n" + kLinkB + "\n";
    }
    return out;
  });
  const std::string address = url("sub.test", "/same");
  held.dispatch("fetch_subscription", url_args(address));
  ASSERT_TRUE(held.wait_for_held(kIdentities));
  held.dispatch("fetch_subscription", url_args(address));
  ASSERT_TRUE(held.wait_for_replies(1));
  EXPECT_TRUE(held.reply(0).has_value()) << held.reply(0).error().message;
  held.release();
  ASSERT_TRUE(held.wait_for_replies(2));
  EXPECT_EQ(held.reply(1), CommandReply(fail(std::string(subscriptions::msg::kNewerAnswerKept))));
  const state::AppStateData d = data();
  EXPECT_EQ(d.settings.subscription_url, address);
  EXPECT_EQ(d.subscription.title, "newer");
  EXPECT_EQ(d.servers.size(), 2u);
}

// "Refresh now" while a new address still loads is the newer request: it
// loads that address, so the address the user just gave is kept rather than
// dropped for the saved one.
TEST_F(SubscriptionCommandsTest, ARefreshNowWhileANewAddressLoadsKeepsTheNewAddress) {
  HeldAnswers held(dispatcher);
  held.release();
  script([&](const test::SeenRequest& r, int) {
    test::ScriptedResponse out;
    out.headers = {{"profile-title", r.target}};
    if (r.target == "/new") {
      held.hold();
      out.body = std::string(kLinkA) + "\n" + kLinkB + "\n";
    } else {
      out.body = std::string(kLinkA) + "\n";
    }
    return out;
  });
  ASSERT_TRUE(run("fetch_subscription", url_args(url("sub.test", "/old"))).has_value());
  held.reset();
  held.dispatch("fetch_subscription", url_args(url("sub.test", "/new")));
  ASSERT_TRUE(held.wait_for_held(kIdentities));
  held.dispatch("refresh_subscription_now", "{}");
  // The refresh asks the new address too (a refresh of the saved one would
  // answer at once).
  ASSERT_TRUE(held.wait_for_held(2 * kIdentities)) << "the refresh did not ask the new address";
  held.release();
  ASSERT_TRUE(held.wait_for_replies(2));
  const state::AppStateData d = data();
  EXPECT_EQ(d.settings.subscription_url, url("sub.test", "/new"));
  EXPECT_EQ(d.servers.size(), 2u);
  EXPECT_EQ(d.subscription.title, "/new");
  EXPECT_FALSE(d.loading_subscription_url);
}

TEST_F(SubscriptionCommandsTest, ClearForgetsTheSubscriptionAndProviderRouting) {
  struct Case {
    const char* profile;
    const char* after;
  };
  for (const Case& c : {Case{"provider", "global"}, Case{"provider_custom", "global"}, Case{"balanced", "balanced"},
                        Case{"global", "global"}}) {
    SCOPED_TRACE(c.profile);
    state.data.with([&](state::AppStateData& d) {
      d.servers = std::vector<state::TovraServer>{test::server("a"), test::server("manual-3"), test::server("b")};
      d.selected_server_id = "a";
      d.wants_connection = true;
      d.subscription.title = "Provider";
      d.subscription.expire = 123;
      d.settings.subscription_url = "https://sub.example/x";
      d.settings.routing_profile = c.profile;
      d.settings.provider_route = true;
      d.settings.premium_route_rules = {json::Value(json::Object{})};
      d.settings.last_subscription_update_ms = 99;
    });
    const CommandReply reply = run("clear_subscription");
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    const state::AppStateData d = data();
    EXPECT_EQ(d.settings.routing_profile, c.after);
    EXPECT_TRUE(d.settings.subscription_url.empty());
    EXPECT_TRUE(d.settings.premium_route_rules.empty());
    EXPECT_FALSE(d.settings.provider_route);
    EXPECT_EQ(d.settings.last_subscription_update_ms, 0u);
    // The server the user added by hand is not the provider's.
    ASSERT_EQ(d.servers.size(), 1u);
    EXPECT_EQ(d.servers[0].id, "manual-3");
    EXPECT_EQ(d.servers[0].order, 0u);
    EXPECT_EQ(d.subscription, state::SubscriptionMeta{});
    EXPECT_FALSE(d.selected_server_id.has_value());
    EXPECT_FALSE(d.wants_connection);
  }
  EXPECT_EQ(fake.events.snapshots().size(), 4u);
  EXPECT_NE(log_text().find("clear_subscription ok servers=1"), std::string::npos);

  // A selected hand-added server stays selected.
  state.data.with([&](state::AppStateData& d) { d.selected_server_id = "manual-3"; });
  ASSERT_TRUE(run("clear_subscription").has_value());
  EXPECT_EQ(data().selected_server_id, std::optional<std::string>("manual-3"));
}

TEST_F(SubscriptionCommandsTest, StartupRefreshRunsOnlyWhenAskedOrIncomplete) {
  struct Case {
    const char* name;
    const char* url;
    bool on_start;
    bool auto_update;
    int servers;
    const char* title;
    bool runs;
  };
  const std::string address = url("sub.test");
  const Case cases[] = {
      {"complete and not asked", "A", false, false, 12, "Provider", false},
      {"blank title", "A", false, false, 12, "  ", true},
      {"no servers", "A", false, false, 0, "Provider", true},
      {"refresh on start", "A", true, false, 12, "Provider", true},
      {"auto update", "A", false, true, 12, "Provider", true},
      {"no address", "", true, true, 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server_.requests().size();
    const std::string saved = *c.url ? address : std::string("  ");
    state.data.with([&](state::AppStateData& d) {
      d = state::initial_runtime_state();
      d.settings.subscription_url = saved;
      d.settings.refresh_subscription_on_start = c.on_start;
      d.settings.auto_update_subscription = c.auto_update;
      std::vector<state::TovraServer> list;
      for (int i = 0; i < c.servers; ++i) list.push_back(test::server("s" + std::to_string(i)));
      d.servers = std::move(list);
      d.subscription.title = c.title;
    });
    subscriptions::startup_subscription_refresh(fake.handle, state, env_);
    EXPECT_EQ(server_.requests().size() > before, c.runs);
  }
  EXPECT_NE(log_text().find("startup subscription refresh ok servers=2 title='Provider One'"), std::string::npos);
}

TEST_F(SubscriptionCommandsTest, StartupRefreshFailuresBecomeTheLastError) {
  state.data.with([&](state::AppStateData& d) { d.settings.subscription_url = url("nowhere.test"); });
  subscriptions::startup_subscription_refresh(fake.handle, state, env_);
  EXPECT_EQ(data().last_error, std::string(kSubscriptionUpdateFailed));
  EXPECT_NE(log_text().find("startup subscription refresh failed: "), std::string::npos);

  // An empty answer for a stored list is a store error, kept as it is.
  script([](const test::SeenRequest&, int) {
    test::ScriptedResponse out;
    out.body = "# nothing\n";
    return out;
  });
  state.data.with([&](state::AppStateData& d) {
    d.settings.subscription_url = url("sub.test");
    d.servers = std::vector<state::TovraServer>{test::server("kept")};
  });
  subscriptions::startup_subscription_refresh(fake.handle, state, env_);
  EXPECT_EQ(data().last_error, std::string(subscriptions::kNoServersKept));
  EXPECT_NE(log_text().find("startup subscription apply failed: "), std::string::npos);
  EXPECT_TRUE(fake.events.snapshots().empty());

  // After shutdown has begun nothing is asked.
  const std::size_t before = server_.requests().size();
  state.shutdown.request_stop();
  subscriptions::startup_subscription_refresh(fake.handle, state, env_);
  EXPECT_EQ(server_.requests().size(), before);
}

// A state file unreadable at start stays as it is on every road a
// subscription or a pasted link takes, and its start-up warning stays.
TEST_F(SubscriptionCommandsTest, NoRoadReplacesAFileUnreadableAtStart) {
  struct Case {
    const char* road;
    bool settings_damaged;  // else servers.json
    std::string_view refusal;
  };
  const Case cases[] = {
      {"fetch_subscription", true, state::kSettingsFileBlocked},
      {"refresh_subscription_now", true, state::kSettingsFileBlocked},
      {"startup", true, {}},
      {"fetch_subscription", false, state::kServersFileBlocked},
      {"refresh_subscription_now", false, state::kServersFileBlocked},
      {"add_link", false, state::kServersFileBlocked},
      {"startup", false, {}},
  };
  const std::string address = url("sub.test");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.road) + (c.settings_damaged ? " settings.json" : " servers.json"));
    std::filesystem::remove(paths_.settings_file);
    std::filesystem::remove(paths_.servers_file);
    const std::filesystem::path& damaged = c.settings_damaged ? paths_.settings_file : paths_.servers_file;
    const std::string bytes = "{\"damaged\": [1, 2,";
    test::write_all(damaged, bytes);
    load_state_at_start(state, [](const state::WindowsProxyState&, const std::filesystem::path&) { return ok(); });
    const std::optional<std::string> warning = data().last_error;
    ASSERT_TRUE(warning.has_value());
    state.data.with([&](state::AppStateData& d) {
      d.settings.subscription_url = address;
      d.settings.refresh_subscription_on_start = true;
    });
    const std::size_t asked = server_.requests().size();

    if (std::string_view(c.road) == "startup") {
      subscriptions::startup_subscription_refresh(fake.handle, state, env_);
    } else {
      const std::string args = std::string_view(c.road) == "add_link" ? R"({"link":")" + std::string(kLinkA) + R"("})"
                                                                      : url_args(address);
      EXPECT_EQ(run(c.road, args), CommandReply(fail(std::string(c.refusal))));
    }
    EXPECT_EQ(server_.requests().size(), asked);  // nothing downloaded for nothing
    EXPECT_EQ(test::read_all(damaged), bytes);
    EXPECT_EQ(data().last_error, warning);
    EXPECT_TRUE(data().servers.empty());
  }
  EXPECT_TRUE(fake.events.snapshots().empty());
}

// A hand-added server is numbered on from the highest "manual-N" kept, also
// when a refresh left a provider list shorter than the one it came after.
TEST_F(SubscriptionCommandsTest, AddLinkAfterAShorterRefreshKeepsIdsUnique) {
  state.data.with([&](state::AppStateData& d) {
    std::vector<state::TovraServer> list;
    for (int i = 0; i < 3; ++i) list.push_back(test::server("p" + std::to_string(i)));
    d.servers = std::move(list);
  });
  ASSERT_TRUE(run("add_link", R"({"link":")" + std::string(kLinkA) + R"("})").has_value());
  ASSERT_EQ(data().servers.back().id, "manual-4");
  // The provider now lists two servers; the hand-added one stays after them,
  // so the list is as long as when "manual-4" was numbered.
  ASSERT_TRUE(run("fetch_subscription", url_args(url("sub.test"))).has_value());
  ASSERT_EQ(data().servers.size(), 3u);
  ASSERT_TRUE(run("add_link", R"({"link":")" + std::string(kLinkB) + R"("})").has_value());
  const state::AppStateData d = data();
  ASSERT_EQ(d.servers.size(), 4u);
  EXPECT_EQ(d.servers[2].id, "manual-4");
  EXPECT_EQ(d.servers[3].id, "manual-5");
  EXPECT_EQ(d.servers[2].name, "A");
  EXPECT_EQ(d.servers[3].name, "B");
}

// Control bytes a provider hides in percent or base64 escapes are not
// stored, so the program's own backup of that state restores.
TEST_F(SubscriptionCommandsTest, ControlBytesFromAProviderSurviveNoExportAndRestore) {
  script([](const test::SeenRequest&, int) {
    test::ScriptedResponse out;
    out.headers = {
        {"profile-title", "Pro%00vi%1B[31mder%C2%9B%E2%80%AEOne"},
        {"profile-announce", "base64:" + text::base64_encode(std::string("Line one\nline\ttwo\x07\0\x1b", 20))},
        {"profile-web-page-url", "https://web.example/%0Apage"},
    };
    out.body = std::string(kLinkA) + "\n";
    return out;
  });
  ASSERT_TRUE(run("fetch_subscription", url_args(url("sub.test"))).has_value());
  const state::AppStateData d = data();
  EXPECT_EQ(d.subscription.title, "Pro" "vi[31mder\xe2\x80\xaeOne");
  EXPECT_EQ(d.subscription.announce, "Line one\nline\ttwo");
  EXPECT_EQ(d.subscription.web_page_url, "https://web.example/page");

  const Result<std::string> exported = export_backup(fake.handle, state);
  ASSERT_TRUE(exported) << exported.error().message;
  const Result<state::AppSnapshot> restored = restore_backup_from_json(fake.handle, state, test::read_all(*exported));
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(restored->subscription.title, d.subscription.title);
  EXPECT_EQ(restored->subscription.announce, d.subscription.announce);
}

// What providers commonly send (a tg: support link, a web page without its
// scheme) and what a hostile one might (a 70 KB title, a 1 MB announcement)
// is stored in a form the program's own backup restores.
TEST_F(SubscriptionCommandsTest, ProviderLinksAndLongTextsAreStoredAsTheBackupRestoresThem) {
  const std::string announce(1 << 20, 'a');
  script([&announce](const test::SeenRequest&, int) {
    test::ScriptedResponse out;
    out.headers = {
        {"profile-title", std::string(70000, 'T')},
        {"support-url", "tg://resolve?domain=provider_help"},
        {"profile-web-page-url", "t.me/provider_news"},
        {"profile-announce-url", "mailto:news@provider.example"},
    };
    out.body = R"({"outbounds":[{"type":"vless","tag":"A","server":"a.example.net","server_port":443,)"
               R"("uuid":"0b6c1d52-aaaa-4bbb-8ccc-123456789abc","tls":{"enabled":true}}],"announce":")" +
               announce + "\"}";
    return out;
  });
  ASSERT_TRUE(run("fetch_subscription", url_args(url("sub.test"))).has_value());
  const state::AppStateData d = data();
  EXPECT_EQ(d.subscription.support_url, "tg://resolve?domain=provider_help");
  EXPECT_EQ(d.subscription.web_page_url, "https://t.me/provider_news");
  EXPECT_EQ(d.subscription.announce_url, "");
  EXPECT_EQ(d.subscription.title.size(), subscriptions::kMaxTitleChars);
  EXPECT_EQ(d.subscription.announce.size(), subscriptions::kMaxAnnounceChars);
  EXPECT_NE(log_text().find("subscription announcement was not stored: "), std::string::npos);

  const Result<std::string> exported = export_backup(fake.handle, state);
  ASSERT_TRUE(exported) << exported.error().message;
  const Result<state::AppSnapshot> restored = restore_backup_from_json(fake.handle, state, test::read_all(*exported));
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(restored->subscription, d.subscription);
}

// A provider list over the import's cap is refused with the cap's text,
// also when no list was stored before (it is no empty answer).
TEST_F(SubscriptionCommandsTest, AListOverTheServerCapAnswersTheCapsError) {
  std::string body;
  for (std::size_t i = 0; i <= servers::kMaxImportServers; ++i) body += "socks://s" + std::to_string(i) + ".example:1\n";
  script([&body](const test::SeenRequest& r, int) {
    test::ScriptedResponse out;
    // One identity gets the list; the rest are refused.
    if (r.values("user-agent").at(0).starts_with("SFA/")) out.body = body;
    else out.status = 404;
    return out;
  });
  EXPECT_EQ(run("fetch_subscription", url_args(url("sub.test"))),
            CommandReply(fail(std::string(servers::kImportTooManyServers))));
  EXPECT_TRUE(data().servers.empty());
  EXPECT_TRUE(data().settings.subscription_url.empty());
}

TEST(SubscriptionLogSource, NamesSchemeHostAndPortOnly) {
  // The id of "https://a.example/sub": the first six bytes of its SHA-256.
  constexpr const char* kId = "529bb7a24c41";
  struct Case {
    const char* url;
    std::string source;
  };
  const Case cases[] = {
      {"https://a.example/sub", std::string("https://a.example/ id=") + kId},
      {"https://a.example/sub ", std::string("https://a.example/ id=") + kId},  // same id when trimmed
      {" https://a.example/sub", std::string("https://a.example/ id=") + kId},
  };
  for (const Case& c : cases) EXPECT_EQ(subscriptions::subscription_log_source(c.url), c.source) << c.url;

  const std::string with_port = subscriptions::subscription_log_source("https://user:pw@Sub.Example.COM:8443/p?token=t");
  EXPECT_TRUE(with_port.starts_with("https://sub.example.com:8443/ id=")) << with_port;
  EXPECT_EQ(subscriptions::subscription_log_source("https://a.example:443/x").find(":443"), std::string::npos);
  for (const char* bad : {"not a url", "", "mailto:someone@example.com"}) {
    const std::string s = subscriptions::subscription_log_source(bad);
    EXPECT_TRUE(s.starts_with("invalid-url/ id=")) << bad << " -> " << s;
    EXPECT_EQ(s.size(), std::string("invalid-url/ id=").size() + 12);
  }
}

}  // namespace
}  // namespace tovra::shell
