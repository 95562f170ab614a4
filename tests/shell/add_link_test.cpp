// add_link through the dispatcher: numbering, selection, persistence and
// its rollback, and that a running connection is left alone.

#include "desktop/subscriptions/add_link.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json/reader.h"
#include "common/json/value.h"
#include "desktop/shell/dispatcher.h"
#include "desktop/shell/startup_load.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/protect_env.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"

namespace tovra::shell {
namespace {

constexpr const char* kLinkA = "vless://0b6c1d52-aaaa-4bbb-8ccc-123456789abc@a.example.net:443?security=tls#A";
constexpr const char* kLinkB = "trojan://secret@b.example.net:443#B";

std::string link_args(const std::string& text) {
  std::string out = R"({"link":)";
  json::write_string(out, text);
  return out + "}";
}

class AddLinkTest : public ::testing::Test {
 protected:
  AddLinkTest() { std::filesystem::create_directories(state->paths.logs_dir); }

  CommandReply run(const std::string& text) {
    auto args = json::parse(link_args(text));
    EXPECT_TRUE(args.has_value());
    std::optional<CommandReply> reply;
    dispatcher->dispatch_command("add_link", args.value_or(json::Object{}), [&](CommandReply r) { reply = std::move(r); });
    fake.pool.wait_idle();
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(fail("no reply"));
  }
  state::AppStateData data() { return state->data.with([](const state::AppStateData& d) { return d; }); }
  void store(int count, std::optional<std::string> selected) {
    state->data.with([&](state::AppStateData& d) {
      std::vector<state::TovraServer> list;
      for (int i = 0; i < count; ++i) list.push_back(test::server("s" + std::to_string(i)));
      d.servers = std::move(list);
      d.selected_server_id = std::move(selected);
      d.last_error = "earlier failure";
    });
  }

  test::TempDir dir;
  test::ScopedConfigHome home{dir / "config-home"};
  test::FakeApp fake;
  state::JournalStepHook hook;
  std::unique_ptr<state::TovraAppState> state = std::make_unique<state::TovraAppState>(
      state::AppPaths::under(dir / "data"), state::initial_runtime_state(),
      [this](state::JournalStep step, std::size_t index) { return hook ? hook(step, index) : ok(); });
  std::unique_ptr<Dispatcher> dispatcher = std::make_unique<Dispatcher>(fake.handle, *state);
};

TEST_F(AddLinkTest, AppendsNumberedManualServersAndKeepsTheSelection) {
  store(5, "s3");
  const CommandReply reply = run(std::string(kLinkA) + "\n" + kLinkB + "\n");
  ASSERT_TRUE(reply.has_value()) << reply.error().message;

  const state::AppStateData d = data();
  ASSERT_EQ(d.servers.size(), 7u);
  EXPECT_EQ(d.servers[4].id, "s4");
  EXPECT_EQ(d.servers[5].id, "manual-6");
  EXPECT_EQ(d.servers[5].order, 5u);
  EXPECT_EQ(d.servers[5].address, "a.example.net");
  EXPECT_EQ(d.servers[6].id, "manual-7");
  EXPECT_EQ(d.servers[6].order, 6u);
  EXPECT_EQ(d.servers[6].protocol, "trojan");
  EXPECT_EQ(d.selected_server_id, "s3");
  EXPECT_FALSE(d.last_error.has_value());
  EXPECT_NE(reply->find("manual-7"), std::string::npos);

  const auto calls = fake.runtime.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "refresh_fastest_cache_key"), calls.end());

  // The list is on disk: a fresh start reads it back.
  state::TovraAppState reloaded{state->paths};
  load_state_at_start(reloaded, [](const state::WindowsProxyState&, const std::filesystem::path&) { return ok(); });
  const auto servers = reloaded.data.with([](const state::AppStateData& x) { return x.servers; });
  ASSERT_EQ(servers.size(), 7u);
  EXPECT_EQ(servers[6].id, "manual-7");
}

TEST_F(AddLinkTest, AnEmptyListSelectsTheFirstAddedAndTheSameLinkIsAddedTwice) {
  ASSERT_TRUE(run(kLinkA).has_value());
  ASSERT_TRUE(run(kLinkA).has_value());
  const state::AppStateData d = data();
  ASSERT_EQ(d.servers.size(), 2u);
  EXPECT_EQ(d.servers[0].id, "manual-1");
  EXPECT_EQ(d.servers[1].id, "manual-2");
  EXPECT_EQ(d.servers[0].address, d.servers[1].address);
  EXPECT_EQ(d.selected_server_id, "manual-1");

  // A selection that was lost goes to the first server of the whole list.
  store(2, std::nullopt);
  ASSERT_TRUE(run(kLinkB).has_value());
  EXPECT_EQ(data().selected_server_id, "s0");
}

// A link to this computer is a provider's placeholder: the refusal says so
// instead of "no supported servers", and nothing is stored.
TEST_F(AddLinkTest, APlaceholderAddressIsNamedAsTheReason) {
  store(1, "s0");
  for (const std::string link : {"vless://0b6c1d52-aaaa-4bbb-8ccc-123456789abc@127.0.0.1:443?security=tls#Local",
                                 "trojan://pass@localhost:443#Local", "trojan://pass@[::1]:443#Local"}) {
    SCOPED_TRACE(link);
    EXPECT_EQ(run(link), CommandReply(fail("not imported (1): line 1: a placeholder address (this computer, or no "
                                           "address at all), not a server")));
  }
  // Beside a real server, the real one is imported and the placeholder told.
  const CommandReply mixed = run(std::string(kLinkA) + "\ntrojan://pass@127.0.0.1:443#Local");
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(data().servers.size(), 2u);
}

TEST_F(AddLinkTest, NothingImportableChangesNothing) {
  store(1, "s0");
  for (const std::string text : {"# a comment\n\n   \n// another\n", "", "just words"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(run(text), CommandReply(fail("Поддерживаемые серверы не найдены.")));
  }
  // A WireGuard text with a hook command is refused with the importer's own text.
  const CommandReply refused =
      run("[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\nAddress = 10.0.0.2/32\n"
          "PostUp = rm -rf /\n[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
          "Endpoint = wg.example.net:51820\nAllowedIPs = 0.0.0.0/0\n");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message, "Поддерживаемые серверы не найдены.");
  const state::AppStateData d = data();
  ASSERT_EQ(d.servers.size(), 1u);
  EXPECT_EQ(d.last_error, "earlier failure");
}

// A line refused for a reason is told: in the answer when nothing else
// imports, beside the added servers otherwise.
TEST_F(AddLinkTest, RefusedLinesAreToldAndTheRestIsAdded) {
  store(1, "s0");
  const std::string invisible = "vless://0b6c1d52-aaaa-4bbb-8ccc-123456789abc@exa\xE2\x80\x8Bmple.net:443#Z";
  const std::string told =
      "not imported (1): line 2: the server host holds the character U+200B, which no host name may hold";

  const CommandReply added = run(std::string(kLinkA) + "\n" + invisible + "\n" + kLinkB);
  ASSERT_TRUE(added.has_value()) << added.error().message;
  EXPECT_EQ(data().servers.size(), 3u);
  EXPECT_EQ(data().last_error, told);
  const Result<json::Value> snapshot = json::parse(*added);
  ASSERT_TRUE(snapshot);
  ASSERT_NE(snapshot->get_string("last_error"), nullptr);
  EXPECT_EQ(*snapshot->get_string("last_error"), told);

  const CommandReply alone = run(invisible);
  EXPECT_EQ(alone, CommandReply(fail("not imported (1): line 1: the server host holds the character U+200B, which no "
                                     "host name may hold")));
  EXPECT_EQ(data().servers.size(), 3u);
}

TEST_F(AddLinkTest, AFailedWriteIsRolledBackInMemory) {
  store(2, "s1");
  hook = [](state::JournalStep step, std::size_t) -> Status {
    if (step == state::JournalStep::FileWritten) return fail("disk full");
    return ok();
  };
  const CommandReply reply = run(kLinkA);
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().message.starts_with("server import was not persisted: ")) << reply.error().message;
  EXPECT_NE(reply.error().message.find("disk full"), std::string::npos) << reply.error().message;
  EXPECT_TRUE(reply.error().message.ends_with("; rollback succeeded")) << reply.error().message;
  const state::AppStateData d = data();
  ASSERT_EQ(d.servers.size(), 2u);
  EXPECT_EQ(d.selected_server_id, "s1");
}

TEST_F(AddLinkTest, ARunningConnectionIsLeftAlone) {
  store(1, "s0");
  const state::TovraServer running = data().servers[0];
  fake.runtime.simulate_running(*state, running, data().settings);
  ASSERT_TRUE(run(kLinkA).has_value());
  for (const std::string& call : fake.runtime.calls()) {
    EXPECT_FALSE(call.starts_with("start")) << call;
    EXPECT_NE(call, "teardown");
  }
  const state::AppStateData d = data();
  EXPECT_TRUE(d.runtime_up());
  EXPECT_EQ(d.active_server_id, "s0");
  EXPECT_EQ(d.servers.size(), 2u);
}

}  // namespace
}  // namespace tovra::shell
