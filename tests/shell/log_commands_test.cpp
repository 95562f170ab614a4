// The logs page's and the links' commands through the dispatcher, with an
// opener that records what it is asked to open.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json/reader.h"
#include "desktop/shell/dispatcher.h"
#include "tests/support/fake_desktop_tools.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/protect_env.h"
#include "tests/support/temp_dir.h"

namespace tovra::shell {
namespace {

namespace fs = std::filesystem;

class LogCommandsTest : public ::testing::Test {
 protected:
  LogCommandsTest() {
    fs::create_directories(state.paths.logs_dir);
    fs::create_directories(state.paths.config_dir);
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
  CommandReply open_url(std::string_view url) {
    std::string args = R"({"url":)";
    json::write_string(args, url);
    return run("open_external_url", args + "}");
  }
  fs::path log(std::string_view name) const { return state.paths.logs_dir / std::string(name); }

  test::TempDir dir;
  test::ScopedConfigHome home{dir / "config-home"};
  state::TovraAppState state{state::AppPaths::under(dir / "data")};
  test::FakeApp fake;
  test::FakeDesktopTools desktop;
  Dispatcher dispatcher{fake.handle, state, command_table(), desktop.services()};
};

TEST_F(LogCommandsTest, ReadAndClearTheLogsInPlace) {
  EXPECT_EQ(run("read_logs"), CommandReply(std::string(R"("No logs yet.\n")")));

  test::write_all(log("tovra.log"), "one\ntwo\n");
  test::write_all(log("tovra.log.1"), "older\n");
  // The cores' logs rotate as the application log does: their older halves
  // go with the clearing too.
  test::write_all(log("core-err.log.1"), "older error\n");
  test::write_all(log("core-out.log.1"), "older output\n");
  // A link planted at a log's name is followed neither by the reading nor by
  // the clearing (where the system lets the test make one).
  const fs::path outside = dir / "outside.txt";
  test::write_all(outside, "keep me\n");
  std::error_code link_error;
  fs::create_symlink(outside, log("core-out.log"), link_error);
  EXPECT_EQ(run("read_logs"), CommandReply(std::string(R"("--- tovra.log ---\none\ntwo\n")")));

  EXPECT_EQ(run("clear_logs"), CommandReply(std::string("null")));
  EXPECT_EQ(test::read_all(log("tovra.log")), "");
  EXPECT_FALSE(fs::exists(log("tovra.log.1")));
  EXPECT_FALSE(fs::exists(log("core-err.log.1")));
  EXPECT_FALSE(fs::exists(log("core-out.log.1")));
  EXPECT_TRUE(fs::is_regular_file(log("core-err.log")));
  EXPECT_EQ(fs::file_size(log("core-err.log")), 0u);
  EXPECT_EQ(test::read_all(outside), "keep me\n");
  fs::remove(log("core-out.log"));
  EXPECT_EQ(run("clear_logs"), CommandReply(std::string("null")));
  EXPECT_EQ(run("read_logs"),
            CommandReply(std::string(R"("--- tovra.log ---\n--- core-err.log ---\n--- core-out.log ---\n")")));
  EXPECT_TRUE(desktop.opener->calls().empty());
}

TEST_F(LogCommandsTest, FoldersFilesAndTheChannelGoToTheOpener) {
  EXPECT_EQ(run("open_logs"), CommandReply(std::string("null")));
  EXPECT_EQ(run("open_config"), CommandReply(std::string("null")));
  EXPECT_EQ(run("open_project_channel"), CommandReply(std::string("null")));
  EXPECT_EQ(desktop.opener->calls(),
            (std::vector<std::string>{"path " + state.paths.logs_dir.string(),
                                      "path " + (state.paths.config_dir / "tovra-sing-box.json").string(),
                                      "address https://t.me/tovra_desktop"}));
  // The opener's own text is the reply.
  desktop.opener->refuse_with("cannot open x: No such file or directory");
  EXPECT_EQ(run("open_config"), CommandReply(fail("cannot open x: No such file or directory")));
}

TEST_F(LogCommandsTest, OutsideAddressesOpenNormalisedAndOnlyForTheirSchemes) {
  struct Case {
    std::string_view url;
    std::optional<std::string_view> opened;  // absent: refused with `error`
    std::string_view error;
  };
  const Case cases[] = {
      {"  https://Example.COM:443/path?q=1  ", "https://example.com/path?q=1", ""},
      {"HTTP://example.com", "http://example.com/", ""},
      {"tg://resolve?domain=tovra_desktop", "tg://resolve?domain=tovra_desktop", ""},
      {"javascript:alert(1)", std::nullopt, "unsupported url scheme"},
      {"mailto:support@example.com", std::nullopt, "unsupported url scheme"},
      {"file:///etc/passwd", std::nullopt, "unsupported url scheme"},
      {"ftp://example.com/x", std::nullopt, "unsupported url scheme"},
      {"not a url at all", std::nullopt, "invalid url"},
      {"", std::nullopt, "invalid url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::size_t before = desktop.opener->calls().size();
    const CommandReply reply = open_url(c.url);
    if (c.opened) {
      EXPECT_EQ(reply, CommandReply(std::string("null")));
      ASSERT_EQ(desktop.opener->calls().size(), before + 1);
      EXPECT_EQ(desktop.opener->calls().back(), "address " + std::string(*c.opened));
    } else {
      EXPECT_EQ(reply, CommandReply(fail(std::string(c.error))));
      EXPECT_EQ(desktop.opener->calls().size(), before);
    }
  }
  const CommandReply missing = run("open_external_url");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message.starts_with("invalid args `url` for command `open_external_url`"));
}

}  // namespace
}  // namespace tovra::shell
