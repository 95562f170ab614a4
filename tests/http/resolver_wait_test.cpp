// Every request ends at its own limit, whatever the system's resolver does:
// with a resolver that never answers, a request to a name ends when its
// time is up, and a group that has its answer, or reached its deadline, or
// was stopped, goes at once, however many of its look-ups still hang.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "desktop/http/http_client.h"
#include "tests/support/https_server.h"
#include "tests/support/silent_resolver.h"

namespace tovra::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far below the resolver's own wait (SilentResolver::kResolverWaitSeconds).
constexpr auto kWithinLimit = 5s;

Request to(const std::string& url, std::chrono::milliseconds limit) {
  Request r;
  r.url = url;
  r.connect_timeout = limit;
  r.total_timeout = limit;
  return r;
}

class ResolverWait : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    resolver = test::SilentResolver::create(why_not);
    if (!resolver) GTEST_SKIP() << why_not;
  }
  std::unique_ptr<test::SilentResolver> resolver;
};

TEST_F(ResolverWait, ARequestToANameEndsAtItsLimit) {
  resolver->run([] {
    const auto start = Clock::now();
    {
      auto transfer = Transfer::open(to("https://hangs.example.test/", 600ms));
      ASSERT_TRUE(transfer.has_value());
      const Outcome outcome = transfer->perform();
      EXPECT_FALSE(outcome.answered());
    }
    EXPECT_LT(Clock::now() - start, kWithinLimit);
  });
}

TEST_F(ResolverWait, AGroupEndsWhenDecidedAtItsDeadlineOrWhenStopped) {
  resolver->run([] {
    const test::TestCertificates certs = test::make_test_certificates({});
    test::HttpsServer server(certs, [](const test::SeenRequest&) {
      test::ScriptedResponse s;
      s.status = 204;
      return s;
    });
    // A transfer to a name per case, beside one to an address where given.
    const auto run_group = [&](bool with_address, std::optional<Clock::time_point> deadline,
                               const sync::StopSignal* stop) {
      TransferGroup group;
      for (const char* name : {"https://first.example.test/", "https://second.example.test/"}) {
        auto transfer = Transfer::open(to(name, 20000ms));
        EXPECT_TRUE(transfer.has_value());
        if (transfer) group.add(std::move(*transfer));
      }
      if (with_address) {
        Request r = to("https://127.0.0.1:" + std::to_string(server.port()) + "/", 20000ms);
        r.extra_ca_pem = certs.ca_pem;
        auto transfer = Transfer::open(std::move(r));
        EXPECT_TRUE(transfer.has_value());
        if (transfer) group.add(std::move(*transfer));
      }
      return group.run([](std::size_t, Outcome o) { return o.answered() && o.status == 204; }, deadline, stop);
    };
    {
      SCOPED_TRACE("decided by the answer of the address");
      const auto start = Clock::now();
      EXPECT_EQ(run_group(true, std::nullopt, nullptr), TransferGroup::RunEnd::decided);
      EXPECT_LT(Clock::now() - start, kWithinLimit);
    }
    {
      SCOPED_TRACE("the deadline");
      const auto start = Clock::now();
      EXPECT_EQ(run_group(false, Clock::now() + 300ms, nullptr), TransferGroup::RunEnd::limit_reached);
      EXPECT_LT(Clock::now() - start, kWithinLimit);
    }
    {
      SCOPED_TRACE("the stop signal");
      sync::StopSignal stop;
      std::thread raiser([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
      });
      const auto start = Clock::now();
      EXPECT_EQ(run_group(false, std::nullopt, &stop), TransferGroup::RunEnd::limit_reached);
      EXPECT_LT(Clock::now() - start, kWithinLimit);
      raiser.join();
    }
  });
}

}  // namespace
}  // namespace tovra::http
