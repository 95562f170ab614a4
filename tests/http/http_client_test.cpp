#include "desktop/http/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/https_server.h"

namespace tovra::http {
namespace {

using namespace std::chrono_literals;
using test::ScriptedResponse;
using test::SeenRequest;

const net::IpAddress kLoopback = *net::parse_ip_address("127.0.0.1");

class HttpClient : public ::testing::Test {
 protected:
  HttpClient()
      : certs_(test::make_test_certificates({"pinned.test"})),
        server_(certs_, [this](const SeenRequest& r) { return handler_(r); }) {}

  // A request for `path` on the test server under its certificate's name,
  // pinned to 127.0.0.1 and allowed to open a socket there only.
  Request request(const std::string& path) const {
    Request r;
    r.url = "https://pinned.test:" + std::to_string(server_.port()) + path;
    r.pinned = PinnedHost{"pinned.test", server_.port(), {kLoopback}};
    r.allowed_addresses = std::vector<SocketAddress>{{kLoopback, server_.port()}};
    r.extra_ca_pem = certs_.ca_pem;
    r.total_timeout = 5000ms;
    r.wants_body = [](std::uint16_t) { return true; };
    r.body_limit = 1024;
    return r;
  }
  static Outcome perform(Request r) {
    auto t = Transfer::open(std::move(r));
    EXPECT_TRUE(t.has_value());
    if (!t) return {};
    return t->perform();
  }

  test::TestCertificates certs_;
  std::function<ScriptedResponse(const SeenRequest&)> handler_ = [](const SeenRequest&) { return ScriptedResponse{}; };
  test::HttpsServer server_;
};

TEST_F(HttpClient, PinnedRequestCarriesFieldsAndBodyAndReadsTheAnswer) {
  handler_ = [](const SeenRequest& r) {
    ScriptedResponse s;
    s.status = 201;
    s.headers = {{"X-Multi", "one"}, {"x-multi", "two"}};
    s.body = "got " + r.method + " " + r.body;
    return s;
  };
  Request r = request("/post?q=1");
  r.headers = {{"X-First", "1"}, {"X-Empty", ""}, {"X-First", "2"}};
  r.post_body = std::string("{\"a\":1}");
  const Outcome o = perform(std::move(r));
  ASSERT_TRUE(o.answered()) << o.error;
  EXPECT_EQ(o.status, 201);
  EXPECT_EQ(o.body, "got POST {\"a\":1}");
  EXPECT_EQ(o.headers.all("X-MULTI"), (std::vector<std::string_view>{"one", "two"}));
  EXPECT_TRUE(o.head_complete);
  ASSERT_TRUE(o.remote.has_value());
  EXPECT_EQ(o.remote->address, kLoopback);
  EXPECT_EQ(o.remote->port, server_.port());

  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/post?q=1");
  EXPECT_EQ(seen[0].host(), "pinned.test");
  EXPECT_EQ(seen[0].values("x-first"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(seen[0].values("x-empty"), (std::vector<std::string>{""}));
}

TEST_F(HttpClient, RefusesSocketsOutsideTheAllowedAddresses) {
  Request r = request("/");
  // Pinned to 127.0.0.1, but only 127.0.0.1 on another port may be used.
  r.allowed_addresses = std::vector<SocketAddress>{{kLoopback, static_cast<std::uint16_t>(server_.port() + 1)}};
  const Outcome o = perform(std::move(r));
  EXPECT_FALSE(o.answered());
  EXPECT_TRUE(o.refused_address);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpClient, UntrustedCertificateFailsAsTls) {
  Request r = request("/");
  r.extra_ca_pem = test::make_test_certificates({"pinned.test"}).ca_pem;  // another root
  const Outcome o = perform(std::move(r));
  EXPECT_EQ(o.failure, Failure::tls_failed) << o.error;
  EXPECT_FALSE(o.error.empty());
}

TEST_F(HttpClient, BodyCapAndUnwantedBodies) {
  struct Case {
    const char* name;
    bool declare_length;
    std::size_t body_size;
    bool want;
    bool too_large;
    bool answered;
  };
  const Case cases[] = {
      {"declared length over the cap", true, 1025, true, true, false},
      {"undeclared body over the cap", false, 4000, true, true, false},
      {"exactly the cap", false, 1024, true, false, true},
      {"body not wanted", true, 5000, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handler_ = [c](const SeenRequest&) {
      ScriptedResponse s;
      s.body.assign(c.body_size, 'x');
      s.send_length = c.declare_length;
      return s;
    };
    Request r = request("/");
    r.wants_body = [want = c.want](std::uint16_t status) { return want && status == 200; };
    const Outcome o = perform(std::move(r));
    EXPECT_EQ(o.too_large, c.too_large);
    EXPECT_EQ(o.answered(), c.answered) << o.error;
    if (c.answered) {
      EXPECT_EQ(o.status, 200);
      EXPECT_EQ(o.stopped_after_head, !c.want);
      EXPECT_EQ(o.body.size(), c.want ? c.body_size : 0u);
    }
  }
}

TEST_F(HttpClient, RedirectsManualOrFollowedWithinTheAllowedProtocols) {
  handler_ = [this](const SeenRequest& r) {
    ScriptedResponse s;
    if (r.target == "/start") {
      s.status = 302;
      s.headers = {{"Location", "https://pinned.test:" + std::to_string(server_.port()) + "/end"}};
    } else if (r.target == "/plain") {
      s.status = 301;
      s.headers = {{"Location", "http://pinned.test:" + std::to_string(server_.port()) + "/end"}};
    } else {
      s.status = 204;
    }
    return s;
  };
  {
    SCOPED_TRACE("manual: the 3xx is the answer");
    const Outcome o = perform(request("/start"));
    ASSERT_TRUE(o.answered()) << o.error;
    EXPECT_EQ(o.status, 302);
    EXPECT_TRUE(o.headers.first("location").has_value());
    EXPECT_FALSE(o.saw_redirect);
  }
  {
    SCOPED_TRACE("followed");
    Request r = request("/start");
    r.max_redirects = 3;
    r.wants_body = nullptr;
    const Outcome o = perform(std::move(r));
    ASSERT_TRUE(o.answered()) << o.error;
    EXPECT_EQ(o.status, 204);
    EXPECT_TRUE(o.saw_redirect);
    EXPECT_EQ(o.final_url, "https://pinned.test:" + std::to_string(server_.port()) + "/end");
  }
  {
    SCOPED_TRACE("a redirect to a protocol not allowed");
    Request r = request("/plain");
    r.max_redirects = 3;
    const Outcome o = perform(std::move(r));
    EXPECT_EQ(o.failure, Failure::unsupported_protocol);
    EXPECT_TRUE(o.saw_redirect);
  }
}

TEST_F(HttpClient, RequestLimitAndDeadlineCutSlowAnswers) {
  handler_ = [](const SeenRequest&) {
    ScriptedResponse s;
    s.body.assign(40, 'x');
    s.chunk_size = 1;
    s.chunk_pause = 50ms;
    return s;
  };
  {
    SCOPED_TRACE("request limit");
    Request r = request("/");
    r.request_limit = 200ms;
    const Outcome o = perform(std::move(r));
    EXPECT_TRUE(o.request_timed_out);
    EXPECT_FALSE(o.deadline_passed);
    EXPECT_EQ(o.failure, Failure::aborted);
    EXPECT_TRUE(o.head_complete);
  }
  {
    SCOPED_TRACE("deadline");
    Request r = request("/");
    r.deadline = std::chrono::steady_clock::now() + 200ms;
    const Outcome o = perform(std::move(r));
    EXPECT_TRUE(o.deadline_passed);
    EXPECT_FALSE(o.request_timed_out);
    EXPECT_EQ(o.failure, Failure::aborted);
  }
  {
    SCOPED_TRACE("libcurl's own limit");
    Request r = request("/");
    r.total_timeout = 200ms;
    const Outcome o = perform(std::move(r));
    EXPECT_EQ(o.failure, Failure::timed_out);
  }
}

TEST_F(HttpClient, GroupRunsTransfersTogetherAndEndsEarlyWhenDecided) {
  handler_ = [](const SeenRequest& r) {
    ScriptedResponse s;
    s.status = r.target == "/fast" ? 204 : 200;
    if (r.target == "/slow") s.answer_delay = 3000ms;
    return s;
  };
  TransferGroup group;
  for (const char* path : {"/slow", "/fast"}) {
    auto t = Transfer::open(request(path));
    ASSERT_TRUE(t.has_value());
    group.add(std::move(*t));
  }
  std::vector<std::pair<std::size_t, std::uint16_t>> ended;
  const auto start = std::chrono::steady_clock::now();
  const auto end = group.run([&](std::size_t index, Outcome o) {
    ended.emplace_back(index, o.status);
    return o.status == 204;
  });
  EXPECT_EQ(end, TransferGroup::RunEnd::decided);
  EXPECT_EQ(ended, (std::vector<std::pair<std::size_t, std::uint16_t>>{{1, 204}}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST_F(HttpClient, GroupStopsAtTheDeadlineOrTheStopSignal) {
  handler_ = [](const SeenRequest&) {
    ScriptedResponse s;
    s.answer_delay = 3000ms;
    return s;
  };
  for (bool use_stop : {false, true}) {
    SCOPED_TRACE(use_stop ? "stop signal" : "deadline");
    TransferGroup group;
    auto t = Transfer::open(request("/"));
    ASSERT_TRUE(t.has_value());
    group.add(std::move(*t));
    sync::StopSignal stop;
    std::thread raiser;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (use_stop)
      raiser = std::thread([&] {
        std::this_thread::sleep_for(150ms);
        stop.request_stop();
      });
    else
      deadline = std::chrono::steady_clock::now() + 150ms;
    std::size_t calls = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto end = group.run([&](std::size_t, Outcome) { return ++calls > 0; }, deadline, use_stop ? &stop : nullptr);
    if (raiser.joinable()) raiser.join();
    EXPECT_EQ(end, TransferGroup::RunEnd::limit_reached);
    EXPECT_EQ(calls, 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  }
}

}  // namespace
}  // namespace tovra::http
