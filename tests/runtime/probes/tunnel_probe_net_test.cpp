// The connectivity probe for real: HTTPS servers with a test CA on loopback
// of a namespace with only loopback (entered before main's first thread),
// the route check in namespaces each test makes itself, where "Tovra" is one
// end of a veth pair and the servers sit behind it, and the local proxy
// through the pinned sing-box as a mixed proxy that requires credentials.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/version.h"
#include "desktop/runtime/cores/core_process.h"
#include "desktop/runtime/cores/core_programs.h"
#include "desktop/runtime/cores/core_readiness.h"
#include "desktop/runtime/probes/local_proxy_check.h"
#include "desktop/runtime/probes/tunnel_probe.h"
#include "platform/loopback_tcp.h"
#include "tests/runtime/loopback_namespace.h"
#include "tests/support/https_server.h"
#include "tests/support/net_namespace.h"
#include "tests/support/silent_resolver.h"
#include "tests/support/temp_dir.h"

namespace tovra::runtime {
namespace {

using namespace std::chrono_literals;

const test::TestCertificates& certs() {
  static const test::TestCertificates made = test::make_test_certificates({"probe.test", "192.0.2.2"});
  return made;
}

// A TCP listener that only tells whether anyone connected to it.
class PlainListener {
 public:
  PlainListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "plain listener";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~PlainListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  bool connected() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class ProbeServers {
 public:
  explicit ProbeServers(const std::string& address = "127.0.0.1")
      : address_(address), server_(certs(), [this](const test::SeenRequest& r) { return answer(r); }, address) {}

  std::string url(const std::string& path) const {
    return "https://" + address_ + ":" + std::to_string(server_.port()) + path;
  }
  std::uint16_t port() const { return server_.port(); }
  std::size_t requests() const { return server_.requests().size(); }
  std::vector<test::SeenRequest> seen() const { return server_.requests(); }
  PlainListener plain;

 private:
  test::ScriptedResponse answer(const test::SeenRequest& r) {
    test::ScriptedResponse out;
    const std::string& path = r.target;
    if (path.ends_with("/generate_204")) {
      out.status = 204;
    } else if (path == "/echo?format=json") {
      out.body = R"({"ip":"192.0.2.1"})";
      out.headers = {{"Content-Type", "application/json"}};
    } else if (path == "/error") {
      out.status = 500;
    } else if (path == "/slow") {
      out.status = 204;
      out.answer_delay = 8s;  // past the 5 s limit; cut short when the server stops
    } else if (path == "/drop") {
      out.drop = true;
    } else if (path == "/to-http") {
      out.status = 302;
      out.headers = {{"Location", "http://127.0.0.1:" + std::to_string(plain.port()) + "/generate_204"}};
    } else if (path == "/to-https") {
      out.status = 302;
      out.headers = {{"Location", url("/again/generate_204")}};
    } else {
      out.status = 404;
    }
    return out;
  }

  std::string address_;
  test::HttpsServer server_;
};

// The first URL as the default target (the settings name none), the others
// as the fixed ones.
ProbeTargets targets_of(std::vector<std::string> urls, bool trusted = true) {
  ProbeTargets targets;
  targets.default_target = urls.front();
  targets.fixed.assign(urls.begin() + 1, urls.end());
  if (trusted) targets.extra_ca_pem = certs().ca_pem;
  return targets;
}

state::TovraSettings probe_settings() {
  state::TovraSettings settings = state::default_settings();
  settings.health_check_url = "";
  return settings;
}

Result<std::string> probe(const ProbeRoute& route, const std::vector<std::string>& urls,
                          const state::TovraSettings& settings = probe_settings(), bool trusted = true) {
  return *probe_connectivity(route, settings, std::nullopt, targets_of(urls, trusted), ProbeLimit{});
}

// An outcome as the assertions compare it.
std::string shown(const Result<std::string>& outcome) {
  return outcome ? "passed: " + *outcome : "failed: " + outcome.error().message;
}

const ProbeRoute kOverLoopback{ProbeRoute::Interface{"lo"}};

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::in_loopback_namespace()) GTEST_SKIP() << "no network namespace with only loopback could be made";
  }
};

TEST_F(ProbeTest, TheFirstPassingAnswerWinsWithItsStatusText) {
  ProbeServers servers;
  // The loopback interface is the tunnel here: its answers pass the route
  // check.
  EXPECT_EQ(shown(probe(kOverLoopback, {servers.url("/error"), servers.url("/generate_204")})),
            "passed: HTTP 204 No Content");
  EXPECT_EQ(shown(probe(kOverLoopback, {servers.url("/echo?format=json")})), "passed: HTTP 200 OK");
  // A redirect to another https:// destination is followed.
  EXPECT_EQ(shown(probe(kOverLoopback, {servers.url("/to-https")})), "passed: HTTP 204 No Content");
}

TEST_F(ProbeTest, ASlowTargetDoesNotHoldUpOneThatAnswers) {
  ProbeServers servers;
  // Were the slow answer waited for, the probe would end at its deadline
  // without an outcome.
  const auto outcome =
      probe_connectivity(kOverLoopback, probe_settings(), std::nullopt,
                         targets_of({servers.url("/slow"), servers.url("/generate_204")}),
                         {std::chrono::steady_clock::now() + 4s, nullptr});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(shown(*outcome), "passed: HTTP 204 No Content");
}

// The TUN start's case: the configured target answers at once while the
// built-in targets' names hang in the resolver; the probe ends with that
// answer, not when the look-ups give up.
TEST_F(ProbeTest, NamesTheResolverNeverAnswersDoNotHoldUpAnAnswer) {
  std::string why_not;
  const std::unique_ptr<test::SilentResolver> resolver = test::SilentResolver::create(why_not);
  if (!resolver) GTEST_SKIP() << why_not;
  resolver->run([] {
    ProbeServers servers;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(shown(probe(kOverLoopback, {servers.url("/generate_204"), "https://check.probe.test/generate_204",
                                          "https://echo.probe.test/?format=json"})),
              "passed: HTTP 204 No Content");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  });
}

TEST_F(ProbeTest, EveryFailureReasonOnceInByteOrder) {
  ProbeServers servers;
  test::HttpsServer stranger(test::make_test_certificates({}), [](const test::SeenRequest&) {
    return test::ScriptedResponse{};
  });
  const std::uint16_t closed = *platform::pick_free_loopback_port();
  const std::string refused = "https://127.0.0.1:" + std::to_string(closed) + "/generate_204";
  const Result<std::string> outcome =
      probe(kOverLoopback, {servers.url("/error"), servers.url("/missing"), servers.url("/error"), refused,
                            "https://127.0.0.1:" + std::to_string(stranger.port()) + "/generate_204",
                            servers.url("/drop"), "https://probe.invalid/generate_204", servers.url("/slow")});
  EXPECT_EQ(shown(outcome),
            "failed: DNS resolution failed, HTTP 404 Not Found, HTTP 500 Internal Server Error, TCP connection refused (OS " +
                std::to_string(ECONNREFUSED) +
                "), TLS handshake failed, connection closed before HTTP response, request timed out");
}

TEST_F(ProbeTest, AnHttpsCheckNeverFollowsARedirectIntoTheClear) {
  ProbeServers servers;
  EXPECT_EQ(shown(probe(kOverLoopback, {servers.url("/to-http")})),
            "failed: HTTPS check redirected to an insecure destination");
  EXPECT_FALSE(servers.plain.connected()) << "nothing may be sent to the http:// destination";
}

TEST_F(ProbeTest, TheSystemRootsAloneDoNotTrustTheTestCa) {
  ProbeServers servers;
  EXPECT_EQ(shown(probe(kOverLoopback, {servers.url("/generate_204")}, probe_settings(), false)),
            "failed: TLS handshake failed");
}

TEST_F(ProbeTest, AProbeEndsAtItsDeadlineOrTheShutdown) {
  ProbeServers servers;
  const ProbeTargets targets = targets_of({servers.url("/slow")});
  EXPECT_FALSE(probe_connectivity(kOverLoopback, probe_settings(), std::nullopt, targets,
                                  {std::chrono::steady_clock::now() + 200ms, nullptr})
                   .has_value());
  sync::StopSignal shutdown;
  shutdown.request_stop();
  EXPECT_FALSE(
      probe_connectivity(kOverLoopback, probe_settings(), std::nullopt, targets, {std::nullopt, &shutdown}).has_value());
}

// ---- the route check ---------------------------------------------------------

// `client` holds "Tovra" (192.0.2.1), the other end (192.0.2.2) is in
// `remote`, where the servers listen.
class RouteCheckTest : public ProbeTest {
 protected:
  void SetUp() override {
    ProbeTest::SetUp();
    if (IsSkipped()) return;
    std::string why_not;
    client = test::NetNamespace::create(why_not);
    if (client) remote = test::NetNamespace::create(why_not);
    if (!client || !remote) GTEST_SKIP() << why_not;
    ASSERT_TRUE(test::link_veth(*client, *remote, {"Tovra", "192.0.2.1/24", "tvpeer0", "192.0.2.2/24"}));
    remote_servers = remote->inside([] { return std::make_unique<ProbeServers>("192.0.2.2"); });
    local_servers = client->inside([] { return std::make_unique<ProbeServers>(); });
  }

  Result<std::string> probe_from_client(const std::string& alias, const std::vector<std::string>& urls,
                                        const state::TovraSettings& settings = probe_settings()) {
    return client->inside([&] { return probe({ProbeRoute::Interface{alias}}, urls, settings); });
  }

  std::unique_ptr<test::NetNamespace> client;
  std::unique_ptr<test::NetNamespace> remote;
  std::unique_ptr<ProbeServers> remote_servers;
  std::unique_ptr<ProbeServers> local_servers;
};

TEST_F(RouteCheckTest, AnAnswerOverTheTunnelPasses) {
  EXPECT_EQ(shown(probe_from_client("Tovra", {remote_servers->url("/generate_204")})), "passed: HTTP 204 No Content");
  // ipv4_only binds the requests to 0.0.0.0, which still leaves over the
  // tunnel.
  state::TovraSettings v4 = probe_settings();
  v4.ip_family = "ipv4_only";
  EXPECT_EQ(shown(probe_from_client("Tovra", {remote_servers->url("/echo?format=json")}, v4)), "passed: HTTP 200 OK");
}

TEST_F(RouteCheckTest, AnAnswerOverAnotherInterfaceFailsOnceForEveryTarget) {
  EXPECT_EQ(shown(probe_from_client("Tovra", {local_servers->url("/generate_204"),
                                              local_servers->url("/echo?format=json"),
                                              local_servers->url("/again/generate_204")})),
            "failed: HTTP response used a route outside the Tovra interface");
  EXPECT_EQ(local_servers->requests(), 3u) << "every answer came and was refused";
  // One over the tunnel is enough.
  EXPECT_EQ(shown(probe_from_client("Tovra", {local_servers->url("/generate_204"), remote_servers->url("/generate_204")})),
            "passed: HTTP 204 No Content");
}

TEST_F(RouteCheckTest, AMissingInterfaceIsUnavailable) {
  EXPECT_EQ(shown(probe_from_client("TovraAWG", {remote_servers->url("/generate_204")})),
            "failed: TovraAWG interface is unavailable");
}

TEST_F(RouteCheckTest, TheHealthCheckPassesOnTwoProbesOverTheTunnel) {
  sync::StopSignal shutdown;
  const TunnelHealthCheck check(shutdown, targets_of({remote_servers->url("/generate_204")}));
  state::TovraSettings settings = probe_settings();
  settings.connection_mode = "tun";
  settings.health_check_enabled = true;
  const Status passed = client->inside([&] { return check("Tovra", settings, std::nullopt); });
  EXPECT_TRUE(passed) << passed.error().message;
  EXPECT_EQ(remote_servers->requests(), 2u);
}

// ---- through the local proxy ---------------------------------------------------

class LocalProxyTest : public ProbeTest {
 protected:
  void SetUp() override {
    ProbeTest::SetUp();
    if (IsSkipped()) return;
    if (std::string(TOVRA_SING_BOX_PATH).empty()) GTEST_SKIP() << "sing-box is not installed";
    port = *platform::pick_free_loopback_port();
    const std::filesystem::path config = dir / "mixed.json";
    // The proxy knows the test's host name from its own table.
    test::write_all(config, R"({"log":{"level":"warn"},)"
                            R"("dns":{"servers":[{"type":"hosts","tag":"hosts","predefined":{"probe.test":"127.0.0.1"}}]},)"
                            R"("inbounds":[{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":)" +
                                std::to_string(port) +
                                R"(,"users":[{"username":"probe","password":"s3cret"}]}],)"
                                R"("outbounds":[{"type":"direct","tag":"direct"}],)"
                                R"("route":{"default_domain_resolver":"hosts"}})");
    auto verified = verify_core_release({"sing-box", "sing-box", TOVRA_SING_BOX_SHA256}, TOVRA_SING_BOX_PATH);
    ASSERT_TRUE(verified) << verified.error().message;
    auto started = start_sing_box_core(dir / "logs", *verified, config, nullptr);
    ASSERT_TRUE(started) << started.error().message;
    core.emplace(std::move(*started));
    const Status ready = wait_for_mixed_listener(core->child(), port, 5s, SocksCredentials{"probe", "s3cret"});
    ASSERT_TRUE(ready) << ready.error().message;
    settings.socks_auth_required = true;
    settings.socks_username = "probe";
    settings.socks_password = "s3cret";
  }

  // The first probe through a freshly started sing-box, tried again while it
  // fails: sing-box may close its first connections once.
  Result<std::string> first_probe(const std::string& url) {
    Result<std::string> outcome = fail("not probed");
    for (int attempt = 0; attempt < 3 && !outcome; ++attempt) {
      outcome = probe({ProbeRoute::LocalProxy{port}}, {url}, settings);
    }
    return outcome;
  }

  test::TempDir dir;
  std::uint16_t port = 0;
  std::optional<CoreProcess> core;
  state::TovraSettings settings = probe_settings();
};

TEST_F(LocalProxyTest, AnAnswerThroughTheProxyNeedsNoRouteCheck) {
  ProbeServers servers;
  // Over loopback, which a route check for "Tovra" would refuse; the name
  // is one that only the proxy resolves.
  const std::string by_name = "https://probe.test:" + std::to_string(servers.port()) + "/generate_204";
  EXPECT_EQ(shown(first_probe(by_name)), "passed: HTTP 204 No Content");
  EXPECT_EQ(shown(probe({ProbeRoute::LocalProxy{port}}, {servers.url("/echo?format=json")}, settings)),
            "passed: HTTP 200 OK");
}

TEST_F(LocalProxyTest, TheSettingsCredentialsAreTheOnesSent) {
  ProbeServers servers;
  const ProbeRoute through{ProbeRoute::LocalProxy{port}};
  ASSERT_EQ(shown(first_probe(servers.url("/generate_204"))), "passed: HTTP 204 No Content");
  const std::size_t answered = servers.requests();
  state::TovraSettings wrong = settings;
  wrong.socks_password = "guess";
  state::TovraSettings none = settings;
  none.socks_auth_required = false;
  for (const auto& refused : {wrong, none}) {
    EXPECT_EQ(shown(probe(through, {servers.url("/generate_204")}, refused)),
              "failed: connection to the check destination failed");
  }
  EXPECT_EQ(servers.requests(), answered) << "a refused proxy handshake reaches no server";
}

// The HTTP ping through the local proxy: only a 2xx answer passes, each
// target that failed is named in order, and an https target, however its
// scheme is written, is never followed into the clear.
TEST_F(LocalProxyTest, AnHttpPingPassesOnASuccessAnswerOnly) {
  ProbeServers servers;
  ASSERT_EQ(shown(first_probe(servers.url("/generate_204"))), "passed: HTTP 204 No Content");
  const std::optional<SocksCredentials> credentials = local_socks_credentials(settings);
  const auto ping = [&](std::vector<std::string> targets) {
    return http_ping_request(port, credentials, 8s, targets, CheckEndpoints{{}, certs().ca_pem});
  };
  const std::string missing = servers.url("/missing");
  const std::string error = servers.url("/error");
  {
    const Result<std::uint64_t> refused = ping({missing, error});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              missing + ": HTTP status 404 Not Found; " + error + ": HTTP status 500 Internal Server Error");
  }
  EXPECT_TRUE(ping({missing, servers.url("/generate_204")})) << "the next target's 204 passes";
  EXPECT_TRUE(ping({servers.url("/to-https")})) << "a redirect to https is followed";
  {
    const std::string upper = "HTTPS://127.0.0.1:" + std::to_string(servers.port()) + "/to-http";
    const Result<std::uint64_t> refused = ping({upper});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, upper + ": proxy request failed: HTTPS check redirected to an insecure destination");
    EXPECT_FALSE(servers.plain.connected()) << "nothing may be sent to the http:// destination";
  }
  const std::vector<test::SeenRequest> seen = servers.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().values("User-Agent"), std::vector<std::string>{"TovraDesktop/" + std::string(tovra::kProgramVersion)});
}

}  // namespace
}  // namespace tovra::runtime
