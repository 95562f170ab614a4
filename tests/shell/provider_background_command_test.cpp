// resolve_provider_background through the dispatcher, against the scripted
// HTTPS server: download, redirects, the cache, and the fallbacks to null.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

// Ties the scripted server to a dispatcher over the fixture's paths and download environment.
// Members initialise in declaration order: sha hashes image, and the dispatcher takes the fake app
// and the state, so each must stay below what it is built from.
class ProviderBackgroundCommandTest : public test::DownloadFixture {
 protected:
  ProviderBackgroundCommandTest() {
    // The handler reads image and other through this when a request arrives. Both are ready by
    // then, since members are initialised before the constructor body runs.
    script([this](const test::SeenRequest& r, int) {
      test::ScriptedResponse out;
      // /hop/N redirects to /hop/N-1; /hop/0 and /img answer the image.
      if (r.target.starts_with("/hop/")) {
        // For /hop/5 the text after the five-character prefix is 5, so the answer points to
        // /hop/4. The chain ends at /hop/0, which falls through to the image.
        const int n = std::stoi(r.target.substr(5));
        if (n > 0) {
          out.status = 302;
          out.headers = {{"Location", "/hop/" + std::to_string(n - 1)}};
          return out;
        }
      }
      // Redirects from HTTPS to plain HTTP, so the address rules have to hold for a redirect's
      // target and not just for the first address.
      if (r.target == "/plain") {
        out.status = 301;
        out.headers = {{"Location", "http://sub.test/img"}};
        return out;
      }
      if (r.target == "/empty") {
        out.status = 204;
        return out;
      }
      out.headers = {{"Content-Type", "image/png"}};
      out.body = r.target == "/other" ? other : image;
      return out;
    });
  }

  // Joins the text without escaping, so address and digest must need none. The default width of 4
  // and the fixed height of 3 match both test images.
  std::string spec_json(const std::string& address, const std::string& digest, bool enabled = true, int width = 4) {
    return std::string(R"({"background":{"enabled":)") + (enabled ? "true" : "false") + R"(,"url":")" + address +
           R"(","sha256":")" + digest + R"(","width":)" + std::to_string(width) +
           R"(,"height":3,"focalX":0.5,"focalY":1,"scrim":0.35}})";
  }
  CommandReply run(const std::string& args_json) {
    auto args = json::parse(args_json);
    EXPECT_TRUE(args.has_value()) << args_json;
    std::optional<CommandReply> reply;
    dispatcher.dispatch_command("resolve_provider_background", args.value_or(json::Object{}),
                                [&](CommandReply r) { reply = std::move(r); });
    // The callback writes through a reference to a local, so the pool has to be idle before the
    // reply is read and the local goes away.
    fake.pool.wait_idle();
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(fail("no reply"));
  }
  // Names the file by the digest of image; a test that wants the file of other has to build that
  // name itself.
  fs::path cached(std::string_view ext) const {
    return paths_.base_dir / "provider-backgrounds" / (sha + "." + std::string(ext));
  }

  const std::string image = servers::test_images::png(4, 3);
  const std::string other = [] {
    servers::test_images::PngOptions flat;
    flat.flat = true;
    return servers::test_images::png(4, 3, flat);
  }();
  const std::string sha = text::hex_lower(platform::sha256(image));
  state::TovraAppState state{paths_};
  test::FakeApp fake;
  Dispatcher dispatcher{fake.handle, state, command_table(), state::AppServices{.download = env_}};
};

TEST_F(ProviderBackgroundCommandTest, DownloadsThroughRedirectsOnceAndThenServesTheCache) {
  // Five redirects are followed: /hop/5 down to /hop/0 makes the six requests counted below.
  const CommandReply first = run(spec_json(url("sub.test", "/hop/5"), sha));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  std::string expected;
  json::write_string(expected, fs::absolute(cached("png")).string());
  EXPECT_EQ(*first, expected);
  EXPECT_EQ(test::read_all(cached("png")), image);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].values("Accept"), std::vector<std::string>{"image/webp,image/png,image/jpeg"});
  EXPECT_EQ(requests[0].values("User-Agent"), std::vector<std::string>{"TovraDesktop/0.4.15"});

  // Another address with the same digest gives the same reply while the request count stays at
  // six: the digest, not the address, finds the cached file.
  EXPECT_EQ(run(spec_json(url("sub.test", "/img"), sha)), first);
  EXPECT_EQ(server_.requests().size(), 6u);  // from the cache
  EXPECT_EQ(log_text().find("provider background fallback"), std::string::npos) << log_text();
}

// Each image may be megabytes: once a new one is in place, the images of
// earlier descriptions go, and nothing else of the folder with them.
TEST_F(ProviderBackgroundCommandTest, OnlyTheCurrentImageStaysInTheCache) {
  const std::string other_sha = text::hex_lower(platform::sha256(other));
  const CommandReply first = run(spec_json(url("sub.test", "/other"), other_sha));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const fs::path folder = cached("png").parent_path();
  const fs::path old_image = folder / (other_sha + ".png");
  ASSERT_TRUE(fs::exists(old_image));
  // An image of an older description in another format, and a file that
  // is no cached image.
  const fs::path older = folder / (std::string(64, 'a') + ".webp");
  const fs::path unrelated = folder / "notes.txt";
  // Both files hold the same single byte, so it is the name that decides which of them is removed.
  for (const fs::path& p : {older, unrelated}) std::ofstream(p, std::ios::binary) << "x";

  ASSERT_TRUE(run(spec_json(url("sub.test", "/img"), sha)).has_value());
  EXPECT_TRUE(fs::exists(cached("png")));
  EXPECT_FALSE(fs::exists(old_image));
  EXPECT_FALSE(fs::exists(older));
  EXPECT_TRUE(fs::exists(unrelated));

  // A failed resolve takes nothing away.
  EXPECT_EQ(run(spec_json(url("sub.test", "/empty"), other_sha)), CommandReply(std::string("null")));
  EXPECT_TRUE(fs::exists(cached("png")));
}

// The name carries the right digest but the bytes are a WebP image, so a matching name is not
// enough to serve a file: one request fetches the real image and replaces it.
TEST_F(ProviderBackgroundCommandTest, AMislabelledCacheFileIsReplaced) {
  fs::create_directories(cached("png").parent_path());
  {
    // The inner scope closes the stream, which flushes the bytes before the command looks at the
    // file.
    std::ofstream f(cached("png"), std::ios::binary);
    f << servers::test_images::webp(4, 3);
  }
  ASSERT_TRUE(run(spec_json(url("sub.test", "/img"), sha)).has_value());
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(test::read_all(cached("png")), image);
}

TEST_F(ProviderBackgroundCommandTest, FailuresAnswerNullAndLogTheReason) {
  std::string upper = sha;
  for (char& c : upper)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  struct Case {
    std::string args;
    std::string error;  // empty: no log line
    // Whether the server must see a request; false means the refusal comes before anything is
    // sent.
    bool asks = false;
  };
  // The second entry is disabled and still reports its http address, so the address is checked
  // even when the background is off. /hop/6 needs six redirects, one more than the chain from
  // /hop/5 that succeeds above.
  const Case cases[] = {
      {spec_json(url("sub.test", "/img"), sha, false), ""},
      {spec_json("http://sub.test/img", sha, false), "provider background URL must use HTTPS"},
      {spec_json("https://user@sub.test/img", sha), "provider background URL must not contain credentials"},
      {spec_json("https://LocalHost./img", sha), "provider background URL uses a local host"},
      {spec_json("https://a.localhost/img", sha), "provider background URL uses a local host"},
      {spec_json("https://sub.test/" + std::string(2040, 'a'), sha), "provider background URL is invalid"},
      {spec_json(url("sub.test", "/img"), upper), "provider background SHA-256 must be lowercase hex"},
      {spec_json(url("sub.test", "/img"), sha, true, 2561), "provider background dimensions are outside the contract"},
      {spec_json(url("mixed.test", "/img"), sha), "provider background host resolved to a non-public address"},
      {spec_json(url("nowhere.test", "/img"), sha), "provider background DNS lookup failed"},
      {spec_json(url("sub.test", "/hop/6"), sha), "provider background has too many redirects", true},
      {spec_json(url("sub.test", "/plain"), sha), "provider background URL must use HTTPS", true},
      {spec_json(url("sub.test", "/empty"), sha), "provider background HTTPS request returned 204 No Content", true},
      {spec_json(url("sub.test", "/other"), sha), "provider background SHA-256 mismatch", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.substr(0, 120));
    const std::size_t before = server_.requests().size();
    // Log and request list grow across the cases, so each case compares with what was there before
    // its own run. Cutting the log at its old length leaves the new lines.
    const std::string log_before = log_text();
    EXPECT_EQ(run(c.args), CommandReply(std::string("null")));
    EXPECT_EQ(server_.requests().size() > before, c.asks);
    const std::string added = log_text().substr(log_before.size());
    if (c.error.empty()) {
      EXPECT_TRUE(added.empty()) << added;
    } else {
      // The log's redaction hides the key's value.
      EXPECT_NE(added.find("provider background fallback key="), std::string::npos) << added;
      EXPECT_TRUE(added.ends_with(" error=" + c.error + "\n")) << added;
    }
  }
  // No case may leave a file under this digest, not even the last one, whose download completes
  // but has the wrong contents.
  EXPECT_FALSE(fs::exists(cached("png")));
  // A missing key is the argument's error, not null.
  EXPECT_FALSE(run(R"({"background":{"enabled":true}})").has_value());
}

}  // namespace
}  // namespace tovra::shell
