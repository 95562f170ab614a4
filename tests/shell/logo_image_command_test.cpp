// resolve_logo_image through the dispatcher, against the scripted HTTPS
// server: the download and its cache, a stale logo fetched again, and the
// refusals that answer null.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "common/json/reader.h"
#include "common/text/text.h"
#include "desktop/shell/dispatcher.h"
#include "platform/platform.h"
#include "tests/servers/test_images.h"
#include "tests/subscriptions/download_fixture.h"
#include "tests/support/fake_runtime.h"

namespace tovra::shell {
namespace {

namespace fs = std::filesystem;
namespace images = servers::test_images;

class LogoImageCommandTest : public test::DownloadFixture {
 protected:
  LogoImageCommandTest() {
    script([this](const test::SeenRequest& r, int) {
      test::ScriptedResponse out;
      if (r.target == "/moved") {
        out.status = 302;
        out.headers = {{"Location", "/logo.png"}};
        return out;
      }
      if (r.target == "/plain") {
        out.status = 301;
        out.headers = {{"Location", "http://sub.test/logo.png"}};
        return out;
      }
      if (r.target == "/gone") {
        out.status = 404;
        return out;
      }
      const auto body = bodies.find(r.target);
      out.body = body == bodies.end() ? logo : body->second;
      return out;
    });
  }

  CommandReply run(const std::string& address) {
    std::string args = R"({"url":)";
    json::write_string(args, address);
    args += "}";
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed.has_value()) << args;
    std::optional<CommandReply> reply;
    dispatcher.dispatch_command("resolve_logo_image", parsed.value_or(json::Object{}),
                                [&](CommandReply r) { reply = std::move(r); });
    fake.pool.wait_idle();
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(fail("no reply"));
  }
  fs::path cached(const std::string& address, std::string_view ext) const {
    return paths_.base_dir / "logos" / (text::hex_lower(platform::sha256(address)) + "." + std::string(ext));
  }
  static std::string path_reply(const fs::path& file) {
    std::string out;
    json::write_string(out, fs::absolute(file).string());
    return out;
  }

  const std::string logo = images::png(16, 16);
  std::map<std::string, std::string> bodies{
      {"/logo.webp", images::webp(12, 12)},
      {"/wide.png", images::png(1025, 1)},
      {"/anim.gif", images::gif()},
      {"/vector.svg", R"(<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>)"},
      {"/huge.png", std::string(1024 * 1024 + 1, 'x')},
      {"/cut.png", logo.substr(0, logo.size() - 20)},
  };
  state::TovraAppState state{paths_};
  test::FakeApp fake;
  Dispatcher dispatcher{fake.handle, state, command_table(), state::AppServices{.download = env_}};
};

TEST_F(LogoImageCommandTest, DownloadsOnceThroughARedirectAndThenServesTheCache) {
  const std::string address = url("sub.test", "/moved");
  const CommandReply first = run(address);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(*first, path_reply(cached(address, "png")));
  EXPECT_EQ(test::read_all(cached(address, "png")), logo);
  EXPECT_EQ(server_.requests().size(), 2u);

  EXPECT_EQ(run(address), first);
  EXPECT_EQ(server_.requests().size(), 2u);  // from the cache

  // Another address is another logo, named by its own format.
  const std::string webp = url("sub.test", "/logo.webp");
  EXPECT_EQ(run(webp), CommandReply(path_reply(cached(webp, "webp"))));
  EXPECT_EQ(log_text().find("logo fallback"), std::string::npos) << log_text();
}

TEST_F(LogoImageCommandTest, AStaleLogoIsFetchedAgainKeptWhenThatFailsAndAForgottenOneGoes) {
  const std::string address = url("sub.test", "/logo.png");
  ASSERT_TRUE(run(address).has_value());
  const auto age = [&](std::chrono::hours h) {
    fs::last_write_time(cached(address, "png"), fs::file_time_type::clock::now() - h);
  };
  age(std::chrono::hours(24 * 6));
  EXPECT_TRUE(run(address).has_value());
  EXPECT_EQ(server_.requests().size(), 1u);  // still fresh

  age(std::chrono::hours(24 * 8));
  bodies["/logo.png"] = images::png(8, 8);
  EXPECT_EQ(run(address), CommandReply(path_reply(cached(address, "png"))));
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(test::read_all(cached(address, "png")), images::png(8, 8));

  // A logo nobody asked for in a month goes with the next download.
  const std::string other = url("sub.test", "/logo.webp");
  ASSERT_TRUE(run(other).has_value());
  fs::last_write_time(cached(other, "webp"), fs::file_time_type::clock::now() - std::chrono::hours(24 * 31));
  age(std::chrono::hours(24 * 29));
  ASSERT_TRUE(run(url("sub.test", "/third.png")).has_value());
  EXPECT_FALSE(fs::exists(cached(other, "webp")));
  EXPECT_TRUE(fs::exists(cached(address, "png")));

  // A failed refresh keeps the old logo in use, and says why in the log.
  age(std::chrono::hours(24 * 8));
  bodies["/logo.png"] = "not an image";
  EXPECT_EQ(run(address), CommandReply(path_reply(cached(address, "png"))));
  EXPECT_EQ(test::read_all(cached(address, "png")), images::png(8, 8));
  EXPECT_NE(log_text().find("error=logo format could not be detected"), std::string::npos) << log_text();
}

TEST_F(LogoImageCommandTest, RefusalsAnswerNullAndLogTheReason) {
  struct Case {
    std::string address;
    std::string error;
  };
  const Case cases[] = {
      {"http://sub.test/logo.png", "logo URL must use HTTPS"},
      {"https://user@sub.test/logo.png", "logo URL must not contain credentials"},
      {"https://localhost/logo.png", "logo URL uses a local host"},
      {"not a url", "logo URL is invalid"},
      {url("mixed.test", "/logo.png"), "logo host resolved to a non-public address"},
      {url("sub.test", "/plain"), "logo URL must use HTTPS"},
      {url("sub.test", "/gone"), "logo HTTPS request returned 404 Not Found"},
      {url("sub.test", "/huge.png"), "logo exceeds the download limit"},
      {url("sub.test", "/vector.svg"), "logo format could not be detected"},
      {url("sub.test", "/anim.gif"), "logo format is not supported"},
      {url("sub.test", "/wide.png"), "logo dimensions exceed the limit"},
      {url("sub.test", "/cut.png"), "logo image could not be decoded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const std::string log_before = log_text();
    EXPECT_EQ(run(c.address), CommandReply(std::string("null")));
    const std::string added = log_text().substr(log_before.size());
    EXPECT_NE(added.find("logo fallback key="), std::string::npos) << added;
    EXPECT_TRUE(added.ends_with(" error=" + c.error + "\n")) << added;
    for (std::string_view ext : {"png", "jpg", "webp"}) EXPECT_FALSE(fs::exists(cached(c.address, ext)));
  }
}

// The cache folder as a link would have the cache read, written and cleaned
// wherever it points: it is refused as an export folder is.
TEST_F(LogoImageCommandTest, ALogosFolderThatIsALinkIsNotUsed) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  const std::string address = url("sub.test", "/logo.png");
  const fs::path planted = outside / cached(address, "png").filename();
  test::write_all(planted, "not an image");
  test::write_all(outside / "unrelated.txt", "keep me");
  fs::last_write_time(outside / "unrelated.txt", fs::file_time_type::clock::now() - std::chrono::hours(24 * 40));
  fs::create_directory_symlink(outside, paths_.base_dir / "logos");

  EXPECT_EQ(run(address), CommandReply(std::string("null")));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(test::read_all(planted), "not an image");
  EXPECT_EQ(test::read_all(outside / "unrelated.txt"), "keep me");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 2);
  EXPECT_NE(log_text().find("is a symbolic link or reparse point"), std::string::npos) << log_text();
}

}  // namespace
}  // namespace tovra::shell
