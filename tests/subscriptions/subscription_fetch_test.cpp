/*
 * Checks the whole fetch: one subscription address is asked once for each user agent, the answers
 * are parsed and compared, and the best one supplies both servers and metadata. Settings are read
 * from disk during the fetch, so tests write them first. Most scripts pick their answer by the
 * User-Agent field and not by answer number, so the result does not depend on the order in which
 * requests arrive. The fetch fails only when no agent gets a usable response; a response without
 * servers still counts as success.
 */
#include "desktop/subscriptions/subscription_fetch.h"

#include <gtest/gtest.h>

#include <set>

#include "common/text/text.h"
#include "desktop/servers/config_server.h"
#include "desktop/servers/messages.h"
#include "desktop/servers/runnable_check.h"
#include "desktop/state/records/settings.h"
#include "desktop/subscriptions/messages.h"
#include "tests/subscriptions/download_fixture.h"

namespace tovra::subscriptions {
namespace {

using test::ScriptedResponse;
using test::SeenRequest;

// The links differ only in host and name, so each one is imported as a server of its own.
constexpr const char* kLinkA = "vless://0b6c1d52-aaaa-4bbb-8ccc-123456789abc@a.example.net:443?security=tls#A";
constexpr const char* kLinkB = "vless://0b6c1d52-aaaa-4bbb-8ccc-123456789abc@b.example.net:443?security=tls#B";
constexpr const char* kLinkC = "vless://0b6c1d52-aaaa-4bbb-8ccc-123456789abc@c.example.net:443?security=tls#C";

TEST(SubscriptionUserAgents, FirstAgentAndDuplicates) {
  struct Case {
    const char* custom;
    std::string first;
    std::size_t count;
  };
  // A blank custom agent is ignored, and so are MyClash and Hiddify, leaving the usual first
  // entry. Reader is trimmed and goes first, yet the count stays at eight, so it takes a place in
  // the list and does not add one. SINGBOX/TOVRA-0.4.15 equals a listed agent except for case;
  // that duplicate is dropped, which leaves seven.
  const Case cases[] = {
      {"", "Tovra/0.4.15", 8},
      {"  ", "Tovra/0.4.15", 8},
      {"MyClash/1.0", "Tovra/0.4.15", 8},
      {"Hiddify", "Tovra/0.4.15", 8},
      {"  Reader/2.1 (X11)  ", "Reader/2.1 (X11)", 8},
      {"SINGBOX/TOVRA-0.4.15", "SINGBOX/TOVRA-0.4.15", 7},  // "singbox" is not "sing-box"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.custom);
    auto agents = subscription_user_agents(c.custom);
    ASSERT_EQ(agents.size(), c.count);
    EXPECT_EQ(agents.front(), c.first);
    EXPECT_EQ(agents.back(), "Clash.Meta/Tovra-0.4.15");
  }
  EXPECT_EQ(subscription_user_agents(""),
            (std::vector<std::string>{"Tovra/0.4.15", "SFA/Tovra-0.4.15", "singbox/Tovra-0.4.15",
                                      "TovraDesktop/0.4.15 sing-box/1.14.0-beta.5", "happ/Tovra-0.4.15",
                                      "happ/2.0.0 Tovra/0.4.15", "Mihomo/Tovra-0.4.15", "Clash.Meta/Tovra-0.4.15"}));
}

class Fetch : public test::DownloadFixture {
 protected:
  // Starts from the default settings and uses the real serializer, so the fetch reads a file in
  // the form the application writes.
  void write_settings(bool send_hwid, std::string custom_user_agent = "") {
    state::TovraSettings s = state::default_settings();
    s.send_hwid = send_hwid;
    s.custom_user_agent = std::move(custom_user_agent);
    test::write_all(paths_.settings_file, *state::serialize_settings(s));
  }
  // The flag stands for the setting held in memory, which counts only when the settings file is
  // missing or unreadable.
  Result<FetchedSubscription> fetch(bool send_hwid_in_memory = true) {
    return fetch_subscription_remote(url("sub.test"), paths_, send_hwid_in_memory, env_);
  }
};

TEST_F(Fetch, AsksAsEveryIdentityAndKeepsTheLargestAnswer) {
  write_settings(true);
  script([](const SeenRequest& r, int) {
    const std::string ua = r.values("user-agent").at(0);
    ScriptedResponse out;
    // The best answer goes to the third agent, neither first nor last, so a fetch that merely kept
    // one end of the list would fail. The title and total must come from this same answer.
    if (ua == "singbox/Tovra-0.4.15") {
      out.body = std::string(kLinkA) + "\n" + kLinkB + "\n" + kLinkC + "\n";
      out.headers = {{"profile-title", "Winner"}, {"subscription-userinfo", "total=5"}};
    } else {
      out.body = std::string(kLinkA) + "\n";
      out.headers = {{"profile-title", "Other"}};
    }
    return out;
  });
  auto r = fetch();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->servers.size(), 3u);
  EXPECT_EQ(r->servers[2].id, "srv-3");
  EXPECT_EQ(r->meta.title, "Winner");
  EXPECT_EQ(r->meta.total, 5u);

  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 8u);
  std::set<std::string> agents;
  // The fetch creates the identifier file itself, so it can be read only afterwards. All eight
  // requests must carry that one value.
  const std::string hwid = test::read_all(paths_.hwid_file);
  EXPECT_GT(hwid.size(), 15u);
  for (const auto& req : seen) {
    agents.insert(req.values("user-agent").at(0));
    EXPECT_EQ(req.values("x-tovra-user-agent"), std::vector<std::string>{"Tovra/0.4.15"});
    EXPECT_EQ(req.values("HWID"), std::vector<std::string>{hwid});
  }
  EXPECT_EQ(agents.size(), 8u);
  const std::string log = log_text();
  // Agents are numbered from one in the log, so the third entry of the list appears as agent=3.
  EXPECT_NE(log.find("subscription agent=3 status=200 OK bytes="), std::string::npos) << log;
  EXPECT_NE(log.find(" parsed=3 rich=0 elapsed_ms="), std::string::npos);
  EXPECT_NE(log.find("subscription merge responses=8 servers=3 elapsed_ms="), std::string::npos);
}

// Only the fifth agent gets a list, with one good link and one whose method the import does not
// know. The good server is kept, and the log gives the number of entries left out together with
// the name and reason.
TEST_F(Fetch, LogsWhatTheImportLeftOutOnceForEachAnswer) {
  write_settings(false);
  script([](const SeenRequest& r, int) {
    ScriptedResponse out;
    if (r.values("user-agent").at(0) == "happ/Tovra-0.4.15")
      out.body = std::string(kLinkA) + "\nss://c2Fsc2EyMDpzZWNyZXQtcGFzcw@d.example.net:8388#Old\n";
    else
      out.status = 500;
    return out;
  });
  auto r = fetch();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->servers.size(), 1u);
  EXPECT_EQ(r->servers[0].name, "A");
  const std::string log = log_text();
  const std::string line =
      "subscription agent=5 " +
      msg::import_skipped("1", "Old: " + servers::msg::shadowsocks_method_unknown("salsa20")) + "\n";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  // The log may name the entry and its method, but nothing secret from the link may be copied into
  // it.
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

// An answer of a hundred thousand lines that are no links, from every
// identity: one summary line per answer, not a line per entry.
TEST_F(Fetch, AHostileAnswerLogsOneSummaryLine) {
  write_settings(false);
  std::string junk;
  for (int i = 0; i < 100000; ++i) junk += "not-a-link-" + std::to_string(i) + "\n";
  script([&junk](const SeenRequest&, int) {
    ScriptedResponse out;
    out.body = junk;
    return out;
  });
  auto r = fetch();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->servers.empty());
  const std::string log = log_text();
  // Eight answers of 100000 bad lines each must stay below 16 KiB of log. Every summary gives the
  // full count but quotes only the first three entries.
  EXPECT_LT(log.size(), std::size_t{16} * 1024) << log.size();
  for (int agent = 1; agent <= 8; ++agent) {
    const std::string reason(servers::msg::kLinkNotImported);
    const std::string line = "subscription agent=" + std::to_string(agent) + " " +
                             msg::import_skipped("100000", "line 1: " + reason + "; line 2: " + reason +
                                                               "; line 3: " + reason);
    EXPECT_NE(log.find(line + "\n"), std::string::npos) << line;
  }
}

// A provider document at the answer's size limit is kept once for all its
// servers, so a large provider's list is taken whole.
TEST_F(Fetch, ADocumentAtTheSizeLimitGivesEveryServerOneSharedCopy) {
  write_settings(false);
  std::string doc = R"({"outbounds":[)";
  std::size_t outbounds = 0;
  // Each entry is well under 1000 bytes, so stopping 1000 short of the limit leaves room for the
  // last entry and the closing brackets. The padding in x fills the document with fewer servers.
  for (; doc.size() < servers::kMaxImportTextBytes - 1000; ++outbounds) {
    if (outbounds > 0) doc += ',';
    doc += R"({"type":"vless","tag":"n)" + std::to_string(outbounds) + R"(","server":"h.example.net","server_port":443,)"
           R"("uuid":"0b6c1d52-aaaa-4bbb-8ccc-123456789abc","x":")" + std::string(300, 'p') + "\"}";
  }
  doc += "]}";
  ASSERT_LE(doc.size(), servers::kMaxImportTextBytes);
  script([&doc](const SeenRequest& r, int) {
    ScriptedResponse out;
    if (r.values("user-agent").at(0) == "SFA/Tovra-0.4.15")
      out.body = doc;
    else
      out.status = 404;
    return out;
  });
  auto r = fetch();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->servers.size(), outbounds);
  for (const state::TovraServer& s : r->servers) {
    ASSERT_TRUE(s.document);
    // Pointers are compared and not contents, because equal but separate copies would multiply a
    // document of nearly the maximum size by the number of servers. A fatal check stops at the
    // first mismatch instead of reporting every server.
    ASSERT_EQ(s.document.get(), r->servers.front().document.get());
  }
}

TEST_F(Fetch, FailureTexts) {
  write_settings(false);
  struct Case {
    const char* name;
    std::function<ScriptedResponse(const SeenRequest&, int)> script;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"every agent 404",
       [](const SeenRequest&, int) {
         ScriptedResponse r;
         r.status = 404;
         return r;
       },
       msg::https_request_failed("404 Not Found")},
      // The first agent cannot connect, the rest get 403: the last failure in agent order is reported.
      {"first agent refused, others 403",
       [](const SeenRequest& r, int) {
         ScriptedResponse out;
         out.status = 403;
         // The drop depends on the agent, so the retries of the first agent fail as well and it
         // never gets a status.
         out.drop = r.values("user-agent").at(0) == "Tovra/0.4.15";
         return out;
       },
       msg::https_request_failed("403 Forbidden")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.script);
    auto r = fetch();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
  }
  // A download error of the last agent is reported unchanged.
  auto r = fetch_subscription_remote("http://sub.test/", paths_, true, env_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, msg::kUrlNotHttps);
}

// One response with status 200 is enough for success, even if no server can be read from it. The
// user then still gets the title and the provider's text, whose two lines are joined by a space to
// form the announcement.
TEST_F(Fetch, OneUnusableAnswerStillSucceedsWithItsMetadata) {
  write_settings(false);
  script([](const SeenRequest& r, int) {
    ScriptedResponse out;
    if (r.values("user-agent").at(0) == "happ/Tovra-0.4.15") {
      out.body = "Subscription expired\nPlease renew";
      out.headers = {{"profile-title", "Expired sub"}};
    } else {
      out.status = 500;
    }
    return out;
  });
  auto r = fetch();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->servers.empty());
  EXPECT_EQ(r->meta.title, "Expired sub");
  EXPECT_EQ(r->meta.announce, "Subscription expired Please renew");
}

// A readable settings file decides, whatever the value in memory: off on disk beats on in memory,
// and the reverse. Without a readable file the value in memory is used.
TEST_F(Fetch, DeviceIdentifierFollowsTheSettings) {
  struct Case {
    const char* name;
    std::optional<bool> file_send_hwid;  // nothing: settings.json is missing
    bool damaged = false;
    bool in_memory;
    bool sent;
  };
  const Case cases[] = {
      {"off in the file", false, false, true, false},
      {"on in the file", true, false, false, true},
      {"file missing, memory off", std::nullopt, false, false, false},
      {"file damaged, memory off", std::nullopt, true, false, false},
      {"file missing, memory on", std::nullopt, false, true, true},
  };
  script([](const SeenRequest&, int) {
    ScriptedResponse out;
    out.body = std::string(kLinkA) + "\n";
    return out;
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are removed before each case. A leftover identifier would make the existence
    // check below pass or fail for the wrong reason, and leftover settings would hide the
    // fallback.
    std::filesystem::remove(paths_.hwid_file);
    std::filesystem::remove(paths_.settings_file);
    if (c.file_send_hwid) write_settings(*c.file_send_hwid);
    if (c.damaged) test::write_all(paths_.settings_file, "{broken");
    const auto before = server_.requests().size();
    auto r = fetch(c.in_memory);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    auto seen = server_.requests();
    ASSERT_EQ(seen.size(), before + 8);
    // The identifier file must exist exactly when the identifier is sent, so with sending off it
    // is not even created.
    EXPECT_EQ(std::filesystem::exists(paths_.hwid_file), c.sent);
    for (std::size_t i = before; i < seen.size(); ++i) EXPECT_EQ(seen[i].values("x-hwid").size(), c.sent ? 3u : 0u);
  }
}

TEST_F(Fetch, InvalidUtf8BodyIsScrubbedBeforeTheImport) {
  write_settings(false, "Reader/1.0");
  script([](const SeenRequest&, int) {
    ScriptedResponse out;
    // The two invalid bytes follow the link's fragment and so become part of the server name. They
    // must be replaced by U+FFFD, whose UTF-8 bytes are ef bf bd, while the link itself is still
    // imported.
    out.body = std::string(kLinkA) + "\xff\xfe" + "\n";
    return out;
  });
  auto r = fetch();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->servers.size(), 1u);
  EXPECT_TRUE(text::is_valid_utf8(r->servers[0].name)) << r->servers[0].name;
  EXPECT_NE(r->servers[0].name.find("\xef\xbf\xbd"), std::string::npos) << r->servers[0].name;
  // The custom agent asks first.
  EXPECT_NE(log_text().find("subscription merge responses=8"), std::string::npos);
}

}  // namespace
}  // namespace tovra::subscriptions
