/*
 * Runs download_subscription against a scripted local HTTPS server and checks what comes back,
 * what the server saw and what was logged. A test first sets its script and changes env_, which
 * supplies name lookup, environment variables, pauses and time limits, and then calls get. The
 * script receives the request and a running answer number; tests that depend on that number set
 * answered_ back to zero before they start over. Together the cases cover retries, redirects,
 * address checks, size and time limits, and where the device identifier may go.
 */
#include "desktop/subscriptions/subscription_download.h"

#include <gtest/gtest.h>

#include <sstream>

#include "desktop/subscriptions/messages.h"
#include "tests/subscriptions/download_fixture.h"

namespace tovra::subscriptions {
namespace {

using test::ScriptedResponse;
using test::SeenRequest;

class Download : public test::DownloadFixture {
 protected:
  // The application's own agent is fixed here, while user_agent is what the request claims to be.
  // With the defaults no device identifier is sent, so tests about it must pass both an id and
  // true.
  Result<SubscriptionHttpResponse> get(const std::string& u, std::string_view device_id = "",
                                       bool send_device_id = false, std::string_view user_agent = "Tovra/0.4.15") {
    return download_subscription(paths_, u, user_agent, "Tovra/0.4.15", device_id, send_device_id, env_);
  }
  static std::vector<std::string> log_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // Everything up to the first space is cut off, so that the part that changes from run to run
    // does not enter the comparison. A line without a space is kept whole, because npos + 1 wraps
    // to 0.
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }
};

ScriptedResponse status(int code, std::string body = {}) {
  ScriptedResponse r;
  r.status = code;
  r.body = std::move(body);
  return r;
}
// The location is sent exactly as given, so a case can use a relative path, a full address or a
// malformed one.
ScriptedResponse redirect(std::string location, int code = 302) {
  ScriptedResponse r;
  r.status = code;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

TEST_F(Download, SendsTheClientFieldsAndReturnsTheWholeResponse) {
  script([](const SeenRequest&, int) {
    ScriptedResponse r = status(200, "vless://a@b:1#x\n");
    // The same name in two spellings must come back as two values in the order sent, since lookups
    // ignore case and must not merge or drop fields.
    r.headers = {{"profile-title", "First"}, {"X-Multi", "one"}, {"x-multi", "two"}};
    return r;
  });
  auto r = get(url("sub.test"), "device-1234567890", true, "happ/2.0.0 Tovra/0.4.15");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "vless://a@b:1#x\n");
  EXPECT_EQ(r->headers.first("PROFILE-TITLE").value_or(""), "First");
  EXPECT_EQ(r->headers.all("x-multi"), (std::vector<std::string_view>{"one", "two"}));

  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/sub");
  // Our fields in their order, duplicates kept; curl adds only Host.
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& h : seen[0].headers)
    if (h.first != "Host") ours.push_back(h);
  // The whole list is compared, so order, spelling and repeats all matter: adding, removing or
  // moving a field in the request means changing this table. The identifier fields at the end
  // include three spellings of x-hwid and two of x-device-id, which the test on origins counts.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"User-Agent", "happ/2.0.0 Tovra/0.4.15"},
      {"X-Tovra-User-Agent", "Tovra/0.4.15"},
      {"X-Client", "Tovra"},
      {"X-App-Version", "0.4.15"},
      {"X-Client-Version", "0.4.15"},
      {"x-client", "Tovra"},
      {"x-app-version", "0.4.15"},
      {"x-client-version", "0.4.15"},
      {"X-Device-OS", "Windows"},
      {"X-Ver-OS", "TestOS"},
      {"X-Device-Model", "Windows Desktop"},
      {"x-device-os", "Windows"},
      {"x-ver-os", "TestOS"},
      {"x-device-model", "Windows Desktop"},
      {"x-device-name", "Tovra Desktop"},
      {"x-tovra-platform", "windows"},
      {"Accept", "application/json, text/plain, application/octet-stream, application/yaml, text/yaml, */*"},
      {"Cache-Control", "no-cache"},
      {"X-Device-Locale", "en-US"},
      {"x-hwid", "device-1234567890"},
      {"X-HWID", "device-1234567890"},
      {"X-Hwid", "device-1234567890"},
      {"XHWID", "device-1234567890"},
      {"HWID", "device-1234567890"},
      {"X-Device-ID", "device-1234567890"},
      {"x-device-id", "device-1234567890"},
  };
  EXPECT_EQ(ours, expected);
  EXPECT_EQ(log_text(), "");  // success is the caller's to log
}

// At most three attempts are made, with pauses of 300 and then 600 ms. A status that still calls
// for a retry on the third attempt is handed to the caller as a normal response, not as an error,
// and is not logged here: 503, 500, 503 returns 503 and leaves two log lines. 404 and 403 come
// back at once, without a pause or a log line.
TEST_F(Download, RetriesOnlyOn429And5xx) {
  struct Case {
    std::vector<int> statuses;  // answer n gets statuses[n-1]
    int final_status;
    std::vector<long long> pauses;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {{503, 503, 200},
       200,
       {300, 600},
       {"subscription request attempt=1 returned 503 Service Unavailable",
        "subscription request attempt=2 returned 503 Service Unavailable"}},
      {{503, 500, 503},
       503,
       {300, 600},
       {"subscription request attempt=1 returned 503 Service Unavailable",
        "subscription request attempt=2 returned 500 Internal Server Error"}},
      {{429, 200}, 200, {300}, {"subscription request attempt=1 returned 429 Too Many Requests"}},
      {{404}, 404, {}, {}},
      {{403}, 403, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statuses.front());
    {
      // These members are shared with the fixture's other threads, so they are reset under its
      // lock. Without the reset the answer number would run on from the previous case and pick the
      // wrong status.
      std::lock_guard lk(m_);
      answered_ = 0;
      pauses_.clear();
    }
    // The log is appended to across cases, so it is removed to leave only this case's lines for
    // the comparison.
    std::filesystem::remove(paths_.logs_dir / "tovra.log");
    // The case is captured by value, as the script stays installed after the loop has moved on.
    // Answer numbers start at 1, so n = 1 reads statuses[0].
    script([c](const SeenRequest&, int n) { return status(c.statuses[static_cast<std::size_t>(n - 1)], "body"); });
    auto r = get(url("sub.test"));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, c.final_status);
    EXPECT_EQ(r->body, "body");
    EXPECT_EQ(pauses(), c.pauses);
    EXPECT_EQ(log_lines(log_text()), c.log);
  }
}

TEST_F(Download, TransportFailuresAreRetriedThenReported) {
  script([](const SeenRequest&, int n) {
    ScriptedResponse r = status(200, "ok");
    // Only the first connection is dropped, so the second attempt succeeds and exactly one failure
    // is logged.
    r.drop = n < 2;
    return r;
  });
  auto r = get(url("sub.test"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->body, "ok");
  auto lines = log_lines(log_text());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("subscription request attempt=1 failed: ")) << lines[0];

  // With every connection dropped, the attempts run out and the caller gets an error. Only the
  // start of its message is compared, because the rest is the transport's own wording.
  script([](const SeenRequest&, int) {
    ScriptedResponse dropped;
    dropped.drop = true;
    return dropped;
  });
  r = get(url("sub.test"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with(msg::request_failed(""))) << r.error().message;
}

TEST_F(Download, CertificatesAreVerified) {
  // Without the extra authority nothing vouches for the test server's certificate, so the request
  // must fail during the handshake, before the body can reach the caller.
  env_.extra_ca_pem.reset();
  script([](const SeenRequest&, int) { return status(200, "secret list"); });
  auto r = get(url("sub.test"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with(msg::request_failed(""))) << r.error().message;
}

TEST_F(Download, HeaderValuesThatCouldSmuggleFieldsNeverLeave) {
  // One value each for CR LF, a bare LF, NUL and DEL. The NUL case needs its length of 7 spelled
  // out, since a view made from the plain literal would end at the NUL and hold a valid value.
  const std::string_view agents[] = {"Tovra\r\nX-Evil: 1", "Tovra\nX", std::string_view("Tovra\0x", 7), "Tovra\x7f"};
  for (std::string_view agent : agents) {
    SCOPED_TRACE(agent);
    auto r = get(url("sub.test"), "", false, agent);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, msg::request_failed("request header User-Agent has an invalid value"));
  }
  // The values are refused before anything is sent, so the server must not have seen a single
  // request.
  EXPECT_TRUE(server_.requests().empty());
  // A bad locale from the environment is caught the same way.
  env_.get_env = [](std::string_view name) -> std::optional<std::string> {
    // Other variables are reported as unset, so the locale can come only from LANG.
    if (name == "LANG") return "en\r\nX-Evil: 1";
    return std::nullopt;
  };
  auto r = get(url("sub.test"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, msg::request_failed("request header X-Device-Locale has an invalid value"));
  EXPECT_TRUE(server_.requests().empty());
}

// Five redirects are followed and the sixth is refused. Each target passes the same checks as the
// first address: scheme, credentials, host name and resolved addresses. A case with a body expects
// success, one without expects exactly the given error.
TEST_F(Download, RedirectHops) {
  const std::string sub = url("sub.test"), other = url("other.test");
  struct Case {
    const char* name;
    std::function<ScriptedResponse(const SeenRequest&, int)> script;
    std::optional<std::string> body;  // success
    std::string_view error;
  };
  // In the first case answers 1 to 5 redirect and the sixth request gets 200. In the second the
  // sixth answer redirects as well, which is one too many. A 304 is treated like the other
  // redirects and so fails for lack of a Location, and a Location with a raw non-ASCII byte counts
  // as having none.
  const std::vector<Case> cases = {
      {"five redirects then 200",
       [](const SeenRequest&, int n) { return n <= 5 ? redirect("/hop" + std::to_string(n)) : status(200, "done"); },
       "done", {}},
      {"a sixth redirect", [](const SeenRequest&, int n) { return redirect("/hop" + std::to_string(n), 301); },
       std::nullopt, msg::kTooManyRedirects},
      {"304 without Location", [](const SeenRequest&, int) { return status(304); }, std::nullopt,
       msg::kRedirectNoLocation},
      {"Location with a raw non-ASCII byte", [](const SeenRequest&, int) { return redirect("/caf\xc3\xa9"); },
       std::nullopt, msg::kRedirectNoLocation},
      {"redirect to http", [](const SeenRequest&, int) { return redirect("http://sub.test/plain"); },
       std::nullopt, msg::kUrlNotHttps},
      {"redirect with credentials", [](const SeenRequest&, int) { return redirect("https://u:p@other.test/"); },
       std::nullopt, msg::kUrlCredentials},
      {"redirect to localhost", [](const SeenRequest&, int) { return redirect("https://localhost/"); },
       std::nullopt, msg::kUrlLocalHost},
      {"redirect to a host with a private address",
       [](const SeenRequest&, int) { return redirect("https://mixed.test/"); }, std::nullopt, msg::kDnsNonPublic},
      {"redirect to a private literal", [](const SeenRequest&, int) { return redirect("https://10.1.2.3/"); },
       std::nullopt, msg::kDnsNonPublic},
      {"redirect that is no URL", [](const SeenRequest&, int) { return redirect("https://[::1/"); }, std::nullopt,
       msg::kRedirectInvalid},
      {"redirect to another host",
       [other](const SeenRequest& r, int) { return r.host() == "sub.test" ? redirect(other + "/x") : status(200, r.host()); },
       "other.test", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(m_);
      // The first two cases count hops by answer number, so each case has to start again at 1.
      answered_ = 0;
    }
    script(c.script);
    auto r = get(sub);
    if (c.body) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, *c.body);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

// The identifier may go to the origin the user entered and follow redirects inside it. Once a
// redirect leaves that origin it is dropped for the rest of the download, even if a later hop
// comes back.
TEST_F(Download, DeviceIdentifierStaysWithTheFirstOrigin) {
  const std::string sub = url("sub.test", ""), other = url("other.test", "");
  // sub /a -> sub /b (same origin) -> other /c -> sub /d (back) -> 200
  script([sub, other](const SeenRequest& r, int) {
    if (r.target == "/a") return redirect("/b");
    if (r.target == "/b") return redirect(other + "/c");
    if (r.target == "/c") return redirect(sub + "/d");
    return status(200, "ok");
  });
  auto r = get(url("sub.test", "/a"), "0123456789abcdef", true);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 4u);
  // These are the counts for /a, /b, /c and /d. Lookup ignores case, so x-hwid finds three
  // spellings. The last zero is the important one: /d is on the first origin again, yet gets no
  // identifier.
  const std::vector<std::size_t> hwid_counts = {3, 3, 0, 0};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(seen[i].target);
    EXPECT_EQ(seen[i].values("x-hwid").size(), hwid_counts[i]);
    EXPECT_EQ(seen[i].values("x-device-id").size(), hwid_counts[i] == 0 ? 0u : 2u);
  }

  // Not sent with an empty identifier, nor when sending is off.
  for (auto [id, allowed] : {std::pair{"", true}, std::pair{"0123456789abcdef", false}}) {
    // The server keeps its requests for the whole test, so only growth by one and the newest entry
    // are checked.
    auto before = server_.requests().size();
    ASSERT_TRUE(get(url("sub.test", "/z"), id, allowed).has_value());
    auto after = server_.requests();
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_TRUE(after.back().values("hwid").empty());
    EXPECT_TRUE(after.back().values("x-device-id").empty());
  }
}

TEST_F(Download, BodyLimit) {
  const std::string exact(kSubscriptionBodyLimit, 'a');
  struct Case {
    std::size_t size;
    bool send_length;
    bool ok;
  };
  // A body of exactly the limit is accepted and one byte more is refused, with and without a
  // declared length. Without one, only counting the bytes as they arrive can find the excess.
  for (const Case c : {Case{kSubscriptionBodyLimit, true, true}, Case{kSubscriptionBodyLimit, false, true},
                       Case{kSubscriptionBodyLimit + 1, true, false}, Case{kSubscriptionBodyLimit + 1, false, false}}) {
    SCOPED_TRACE(testing::Message() << c.size << " length=" << c.send_length);
    script([c](const SeenRequest&, int) {
      ScriptedResponse r = status(200, std::string(c.size, 'a'));
      r.send_length = c.send_length;
      return r;
    });
    auto r = get(url("sub.test"));
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->body.size(), c.size);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, msg::kTooLarge);
    }
  }
  // A declared length over the limit is refused before any body arrives.
  script([](const SeenRequest&, int) {
    ScriptedResponse r = status(200, "tiny");
    // 8388609 is 8 MiB plus one byte. As no body byte is sent, the refusal has to come from the
    // header alone; a client that went on to read would report an interruption instead.
    r.headers = {{"Content-Length", "8388609"}};
    r.cut_after = 0;
    return r;
  });
  auto r = get(url("sub.test"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, msg::kTooLarge);
}

// Appending is all or nothing: 3 + 2 bytes fill a limit of 5 exactly, and the next byte is refused
// with the buffer left as it was.
TEST_F(Download, AppendWithinLimit) {
  std::string buffer = "abc";
  EXPECT_TRUE(append_within_limit(buffer, "de", 5).has_value());
  EXPECT_EQ(buffer, "abcde");
  auto r = append_within_limit(buffer, "f", 5);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, msg::kTooLarge);
  EXPECT_EQ(buffer, "abcde");
  // The room left has to be worked out without wrapping: an unsigned 5 - 6 would be a huge number
  // and let the x in. An empty piece needs no room and still succeeds.
  std::string over = "abcdef";  // already past the limit: no room, never negative
  EXPECT_TRUE(append_within_limit(over, "", 5).has_value());
  EXPECT_FALSE(append_within_limit(over, "x", 5).has_value());
}

TEST_F(Download, BodyCutShortIsInterrupted) {
  script([](const SeenRequest&, int) {
    ScriptedResponse r = status(200, std::string(1000, 'b'));
    // The connection ends after 10 of 1000 bytes. The status has already arrived by then, so this
    // is a failed read and not a failed attempt to connect.
    r.cut_after = 10;
    return r;
  });
  auto r = get(url("sub.test"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, msg::kInterrupted);
  EXPECT_EQ(server_.requests().size(), 1u);  // a read error is not retried
}

TEST_F(Download, TimeLimits) {
  // A body that dribbles past the request limit is interrupted, not retried.
  env_.limits.request = std::chrono::milliseconds(600);
  script([](const SeenRequest&, int) {
    ScriptedResponse r = status(200, std::string(100, 'c'));
    r.chunk_size = 1;
    r.chunk_pause = std::chrono::milliseconds(50);
    return r;
  });
  auto r = get(url("sub.test"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, msg::kInterrupted);

  // An answer that does not begin within the request limit is a transport
  // failure: retried, then reported.
  env_.limits.request = std::chrono::milliseconds(300);
  const auto asked_before = server_.requests().size();
  script([](const SeenRequest&, int) {
    ScriptedResponse late = status(200, "late");
    late.answer_delay = std::chrono::milliseconds(1500);
    return late;
  });
  r = get(url("sub.test"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, msg::request_failed("request timed out"));
  EXPECT_EQ(server_.requests().size(), asked_before + 3);

  // The whole download's deadline ends it wherever it is.
  script([](const SeenRequest&, int) {
    ScriptedResponse slow = status(200, std::string(100, 'c'));
    slow.chunk_size = 1;
    slow.chunk_pause = std::chrono::milliseconds(50);
    return slow;
  });
  // The request limit is raised well above the deadline, so that only the 800 ms deadline can end
  // this download.
  env_.limits.request = std::chrono::milliseconds(15000);
  env_.limits.deadline = std::chrono::milliseconds(800);
  const auto start = std::chrono::steady_clock::now();
  r = get(url("sub.test"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, msg::kTimedOut);
  // The full body would take about five seconds, so finishing within four shows that the download
  // was cut off and did not simply run out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));

  // Pauses between attempts count against the deadline too.
  env_.limits.deadline = std::chrono::milliseconds(45000);
  // The pauses have to take real time here. At 300 and 600 ms they pass the 500 ms deadline during
  // the second one; if they were not counted, three quick 503 answers would come back as a
  // response.
  env_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  env_.limits.deadline = std::chrono::milliseconds(500);
  script([](const SeenRequest&, int) { return status(503); });
  r = get(url("sub.test"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, msg::kTimedOut);
}

TEST_F(Download, AddressChecksBeforeAnyConnection) {
  struct Case {
    std::string url;
    std::string_view error;
  };
  // A short lookup limit keeps the case with the slow name from holding up the test.
  env_.limits.dns_lookup = std::chrono::milliseconds(100);
  const Case cases[] = {
      {url("mixed.test"), msg::kDnsNonPublic},  // one private answer refuses the host
      {url("empty.test"), msg::kDnsEmpty},
      {url("unknown.test"), msg::kDnsFailed},
      {url("slow.test"), msg::kDnsTimedOut},
      {"https://10.0.0.1:" + std::to_string(server_.port()) + "/", msg::kDnsNonPublic},
      {"https://[::1]:" + std::to_string(server_.port()) + "/", msg::kDnsNonPublic},
      {"http://sub.test/", msg::kUrlNotHttps},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = get(c.url);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_TRUE(server_.requests().empty());

  // An address literal is checked without a lookup.
  lookups_ = 0;
  script([](const SeenRequest&, int) { return status(200, "literal"); });
  auto r = get("https://127.0.0.1:" + std::to_string(server_.port()) + "/");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->body, "literal");
  EXPECT_EQ(lookups_.load(), 0);
}

TEST_F(Download, ConnectsOnlyToTheCheckedAddresses) {
  // The name resolves (for the check) to an address nothing listens on; the
  // connection must go there and fail rather than reach the real server.
  env_.resolve = [](std::string_view, std::uint16_t) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.2"};
  };
  // Every address is allowed, so the failure can only come from connecting and not from the
  // address check.
  env_.address_allowed = [](const IpAddress&) { return true; };
  script([](const SeenRequest&, int) { return status(200, "should not be reached"); });
  auto r = get(url("sub.test"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with(msg::request_failed(""))) << r.error().message;
  EXPECT_TRUE(server_.requests().empty());
}

TEST(DeviceOsName, FromTheEnvironment) {
  auto with = [](std::optional<std::string> os) {
    DownloadEnvironment env;
    // The value is returned for whatever name is asked. A variable that is set but empty is kept
    // as empty; only an unset one or one with an unusable byte falls back to Windows.
    env.get_env = [os](std::string_view) { return os; };
    return device_os_name(env);
  };
  EXPECT_EQ(with("Windows_NT"), "Windows_NT");
  EXPECT_EQ(with(""), "");
  EXPECT_EQ(with(std::nullopt), "Windows");
  EXPECT_EQ(with("bad\xff"), "Windows");
}

}  // namespace
}  // namespace tovra::subscriptions
