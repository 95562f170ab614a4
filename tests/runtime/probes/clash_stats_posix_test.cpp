// The statistics read against a control API stand-in on loopback (what a
// refusal, an error status or a body that is not JSON leaves, and replies
// that come back out of order), and the address check against local HTTPS
// endpoints with a test root.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/runtime/probes/clash_stats.h"
#include "desktop/runtime/probes/connection_checks.h"
#include "platform/posix/unique_fd.h"
#include "tests/support/https_server.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

using namespace std::chrono_literals;
using state::AppStateData;

// A plain HTTP listener on 127.0.0.1 that answers each request as the
// script says, one thread per connection.
class ControlApiStub {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };
  using Script = std::function<Answer(std::size_t index, const std::string& request)>;

  explicit ControlApiStub(Script script) : script_(std::move(script)) {
    fd_ = platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_.get(), 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { serve(); });
  }
  ~ControlApiStub() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    acceptor_.join();
    for (std::thread& t : workers_) t.join();
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard lk(m_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::lock_guard lk(m_);
      const std::size_t index = workers_.size();
      workers_.emplace_back([this, client, index] { answer(platform::UniqueFd(client), index); });
    }
  }
  void answer(platform::UniqueFd client, std::size_t index) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(client.get(), buf, sizeof buf);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lk(m_);
      requests_.push_back(request);
    }
    const Answer a = script_(index, request);
    std::this_thread::sleep_for(a.delay);
    const std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Type: application/json\r\n"
                            "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body;
    (void)::write(client.get(), out.data(), out.size());
  }

  Script script_;
  platform::UniqueFd fd_;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex m_;
  std::vector<std::thread> workers_;
  std::vector<std::string> requests_;
};

class ClashStatsTest : public ::testing::Test {
 protected:
  void point_at(std::uint16_t port) {
    state.data.with([port](AppStateData& d) {
      d.settings.clash_api_enabled = true;
      d.control_api = state::ControlApiEndpoint{port, "the-secret"};
      d.upload_bytes = 111;
      d.download_bytes = 222;
      d.active_connections = 3;
    });
  }
  AppStateData data() {
    return state.data.with([](const AppStateData& d) { return d; });
  }
  void expect_counters_kept() {
    const AppStateData d = data();
    EXPECT_EQ(d.upload_bytes, 111u);
    EXPECT_EQ(d.download_bytes, 222u);
    EXPECT_EQ(d.active_connections, 3u);
  }

  test::TempDir dir;
  state::TovraAppState state{state::AppPaths::under(dir / "data")};
};

TEST_F(ClashStatsTest, ASuccessfulReadSendsTheSecretAndSetsTheCounters) {
  ControlApiStub api([](std::size_t, const std::string&) {
    return ControlApiStub::Answer{200, R"({"uploadTotal":10,"downloadTotal":20,"connections":[{},{},{}]})"};
  });
  point_at(api.port());
  state.data.with([](AppStateData& d) { d.last_stats_error = "stats unavailable: earlier"; });
  ASSERT_TRUE(fetch_clash_stats(state));
  const AppStateData d = data();
  EXPECT_EQ(d.upload_bytes, 10u);
  EXPECT_EQ(d.download_bytes, 20u);
  EXPECT_EQ(d.active_connections, 3u);
  EXPECT_FALSE(d.last_stats_error);
  ASSERT_EQ(api.requests().size(), 1u);
  const std::string request = api.requests()[0];
  EXPECT_TRUE(request.starts_with("GET /connections HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("Authorization: Bearer the-secret\r\n"), std::string::npos) << request;
}

TEST_F(ClashStatsTest, FailedReadsKeepTheCounters) {
  struct Case {
    const char* name;
    ControlApiStub::Answer answer;
    const char* error_start;
  };
  const Case cases[] = {
      {"a refusal of the secret", {401, R"({"message":"Unauthorized"})"}, "stats unavailable: HTTP 401 Unauthorized"},
      {"a server error", {503, "{}"}, "stats unavailable: HTTP 503 Service Unavailable"},
      {"a body that is not JSON", {200, "<html>nope</html>"}, "stats parse failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControlApiStub api([&c](std::size_t, const std::string&) { return c.answer; });
    point_at(api.port());
    const Status read = fetch_clash_stats(state);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().message.starts_with(c.error_start)) << read.error().message;
    EXPECT_EQ(data().last_stats_error, read.error().message);
    expect_counters_kept();
  }
  {
    SCOPED_TRACE("nobody listens");
    std::uint16_t closed = 0;
    {
      ControlApiStub gone([](std::size_t, const std::string&) { return ControlApiStub::Answer{}; });
      closed = gone.port();
    }
    point_at(closed);
    const Status read = fetch_clash_stats(state);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().message.starts_with("stats unavailable: ")) << read.error().message;
    expect_counters_kept();
  }
  {
    SCOPED_TRACE("no control API runs");
    point_at(1);
    state.data.with([](AppStateData& d) { d.control_api.reset(); });
    EXPECT_EQ(fetch_clash_stats(state), Status(fail(std::string("stats unavailable: no control API is running"))));
    expect_counters_kept();
  }
  {
    SCOPED_TRACE("the API switched off: nothing is asked and the last error stays");
    state.data.with([](AppStateData& d) { d.settings.clash_api_enabled = false; });
    const auto before = data().last_stats_error;
    EXPECT_TRUE(fetch_clash_stats(state));
    EXPECT_EQ(data().last_stats_error, before);
    expect_counters_kept();
  }
}

TEST_F(ClashStatsTest, AnOlderReplyNeverOverwritesANewerOne) {
  // The first request is answered late with old totals; the second at once.
  ControlApiStub api([](std::size_t, const std::string& request) {
    if (request.find("X-Never") != std::string::npos) return ControlApiStub::Answer{};
    static std::atomic<int> seen{0};
    if (seen++ == 0) return ControlApiStub::Answer{200, R"({"uploadTotal":1,"downloadTotal":1})", 500ms};
    return ControlApiStub::Answer{200, R"({"uploadTotal":50,"downloadTotal":60})"};
  });
  point_at(api.port());
  std::thread first([this] { (void)fetch_clash_stats(state); });
  // The second request is made once the first one is out.
  for (int i = 0; i < 200 && api.requests().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(api.requests().size(), 1u);
  ASSERT_TRUE(fetch_clash_stats(state));
  first.join();
  const AppStateData d = data();
  EXPECT_EQ(d.upload_bytes, 50u);
  EXPECT_EQ(d.download_bytes, 60u);
}

class CheckIpTest : public ::testing::Test {
 protected:
  CheckIpTest() {
    state.data.with([](AppStateData& d) { d.settings.connection_mode = "tun"; });
  }
  std::string url(const test::HttpsServer& s, const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(s.port()) + path;
  }
  test::TempDir dir;
  state::TovraAppState state{state::AppPaths::under(dir / "data")};
  test::TestCertificates certs = test::make_test_certificates({"localhost"});
};

TEST_F(CheckIpTest, TheFirstEndpointThatAnswersGivesItsBodyAsItCame) {
  test::HttpsServer busy(certs, [](const test::SeenRequest&) {
    test::ScriptedResponse r;
    r.status = 503;
    r.body = "busy";
    return r;
  });
  test::HttpsServer echo(certs, [](const test::SeenRequest&) {
    test::ScriptedResponse r;
    r.body = std::string(" {\"ip\":\"198.51.100.7\"}\n\xff");
    return r;
  });
  const IpEchoTargets targets{{url(busy, "/?format=json"), url(echo, "/?format=json"), url(echo, "/json")},
                              certs.ca_pem};
  const Result<std::string> seen = check_ip(state, targets);
  ASSERT_TRUE(seen) << seen.error().message;
  EXPECT_EQ(*seen, " {\"ip\":\"198.51.100.7\"}\n\xEF\xBF\xBD") << "untrimmed, invalid UTF-8 replaced";
  EXPECT_EQ(echo.requests().size(), 1u) << "the third endpoint is not asked";
}

TEST_F(CheckIpTest, WhenEveryEndpointFailsEachFailureIsNamed) {
  test::HttpsServer refusing(certs, [](const test::SeenRequest&) {
    test::ScriptedResponse r;
    r.status = 403;
    return r;
  });
  std::uint16_t closed = 0;
  {
    test::HttpsServer gone(certs, [](const test::SeenRequest&) { return test::ScriptedResponse{}; });
    closed = gone.port();
  }
  const std::string dead = "https://127.0.0.1:" + std::to_string(closed) + "/";
  const IpEchoTargets targets{{dead, url(refusing, "/json"), dead + "json"}, certs.ca_pem};
  const Result<std::string> seen = check_ip(state, targets);
  ASSERT_FALSE(seen);
  const std::string& text = seen.error().message;
  // libcurl's own text goes inside the frame the window translates.
  EXPECT_TRUE(text.starts_with(dead + ": network error: ")) << text;
  EXPECT_NE(text.find("; " + url(refusing, "/json") + " returned 403 Forbidden; " + dead + "json: network error: "),
            std::string::npos)
      << text;

  // In proxy mode the endpoints are asked through the local proxy: with
  // none there, each fails at the proxy.
  state.data.with([closed](AppStateData& d) {
    d.settings.connection_mode = "proxy";
    d.settings.proxy_port = closed;
  });
  const Result<std::string> proxied = check_ip(state, targets);
  ASSERT_FALSE(proxied);
  EXPECT_TRUE(refusing.requests().size() == 1u) << "nothing reached the endpoint directly";
}

}  // namespace
}  // namespace tovra::runtime
