// The support bundle and the support report through the dispatcher; the
// report goes to the scripted HTTPS server (a test CA) standing in for the
// panel service. A draft's body is what the user sees, and exactly that body
// is what the server receives.

#include "desktop/shell/support_report.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>

#include "common/json/reader.h"
#include "desktop/shell/dispatcher.h"
#include "desktop/state/store/durable.h"
#include "platform/platform.h"
#include "tests/subscriptions/download_fixture.h"
#include "tests/support/fake_desktop_tools.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/records.h"

namespace tovra::shell {
namespace {

namespace fs = std::filesystem;

// Planted in the device file by the fixture and looked for again in expect_no_secrets; the same
// value goes into support_client_id when the draft's client id is checked.
constexpr std::string_view kHwid = "hwid-0123456789abcdef-secret";
constexpr std::string_view kSubscriptionToken = "sub-token-7f3a91";
constexpr std::string_view kPeerKey = "mF8gBvBGC6XjUPqM0mfoEHp5QL4XWwBGYtfAXc8WRnU=";

test::ScriptedResponse panel_answer(int status, std::string body,
                              std::vector<std::pair<std::string, std::string>> headers = {}) {
  test::ScriptedResponse out;
  out.status = status;
  out.body = std::move(body);
  out.headers = std::move(headers);
  return out;
}

// Puts a state full of recognisable secrets behind a dispatcher whose panel address is the
// scripted server. Tests call commands by name through run, prepare and send, then compare the
// reply with the requests the server recorded.
class SupportReportTest : public test::DownloadFixture {
 protected:
  SupportReportTest() {
    test::write_all(paths_.hwid_file, std::string(kHwid));
    state.data.with([](state::AppStateData& d) {
      // The spaces, the capitals and the dot after the host put the clean-up to work: the draft
      // must still name the domain as sub.example.com, and nothing from the path or query may
      // follow it.
      d.settings.subscription_url = "  HTTPS://Sub.Example.COM./api/v1/" + std::string(kSubscriptionToken) + "?token=x ";
      d.settings.socks_password = "socks-secret-pw";
      d.servers = state::ServerList{test::server("srv-1"), test::server("srv-2")};
      d.selected_server_id = "srv-2";
      // Mixes the forms the masking has to tell apart. In the bundle both links become
      // [redacted-url], the bare host [redacted-host], the numeric address [redacted-address], and
      // the word after "my password is" [redacted]; the line feed stays, escaped as JSON.
      d.last_error =
          "connect failed for vless://secret-uuid@node.example.net:443?sni=x see https://panel.example/a?b\n"
          "node.example.net (198.51.100.4) said: my password is hunter4";
    });
    test::write_all(paths_.logs_dir / "tovra.log", app_log);
    // The excerpt must keep the ERROR line with its address masked, while the host visited in the
    // INFO line must not show up at all.
    test::write_all(paths_.logs_dir / "core-err.log",
                    "+0000 2026-01-01 00:00:00 INFO [1 0ms] inbound connection to visited.example.org:443\n"
                    "+0000 2026-01-01 00:00:01 ERROR [2 0ms] dial tcp 203.0.113.9:443: refused\n");
    // The answer is read when a request arrives, so a test may change next_answer between
    // preparing a draft and sending it.
    script([this](const test::SeenRequest&, int) { return next_answer; });
  }

  CommandReply run(std::string_view name, std::string_view args_json = "{}") {
    auto args = json::parse(args_json);
    EXPECT_TRUE(args.has_value()) << args_json;
    std::optional<CommandReply> reply;
    dispatcher.dispatch_command(name, args.value_or(json::Object{}), [&](CommandReply r) { reply = std::move(r); });
    // The reply may come from the pool, and the callback writes to a local by reference; waiting
    // here lets it finish before reply is read or goes out of scope.
    fake.pool.wait_idle();
    EXPECT_TRUE(reply.has_value());
    // A command that gave no reply turns into an ordinary failure here, so callers can compare it
    // instead of reading an empty optional.
    return reply.value_or(fail("no reply"));
  }

  // prepare_support_report's reply as an object.
  json::Value prepare(std::string_view message) {
    std::string args = R"({"message":)";
    json::write_string(args, message);
    args += '}';
    const CommandReply reply = run("prepare_support_report", args);
    EXPECT_TRUE(reply.has_value()) << reply.error().message;
    return reply ? *json::parse(*reply) : json::Value();
  }
  CommandReply send(const std::string& draft_id) {
    std::string args = R"({"draftId":)";
    json::write_string(args, draft_id);
    args += '}';
    return run("send_support_report", args);
  }

  // Called from the initialiser of dispatcher, when the base fixture is complete and server_ can
  // already tell its port. It changes a copy, so env_ keeps its own panel address.
  subscriptions::DownloadEnvironment panel_env() const {
    subscriptions::DownloadEnvironment env = env_;
    env.panel_base = "https://sub.test:" + std::to_string(server_.port());
    return env;
  }

  // Each line after the first holds one kind of secret: a password assignment, a host with its
  // address, socks credentials, a peer key. It is also the reference for the check that the
  // commands left tovra.log unchanged.
  const std::string app_log = "1718000000.000 started\n1718000001.000 password=hunter2\n"
                              "1718000002.000 connect to node.example.net:443 via 198.51.100.4\n"
                              "1718000003.000 socks user alice pass hunter3\n"
                              "1718000004.000 awg peer " + std::string(kPeerKey) + " handshake\n";
  test::ScriptedResponse next_answer = panel_answer(200, R"({"id":"rep-42"})");
  state::TovraAppState state{paths_};
  test::FakeApp fake;
  test::FakeDesktopTools desktop;
  // Declared last because it is built from fake, state and desktop: members are built in this
  // order and destroyed in reverse, so those three outlive it.
  Dispatcher dispatcher{fake.handle, state, command_table(), desktop.services(panel_env())};
};

// Nothing the test put into the settings, the servers, the device file or
// the logs in the clear may appear in an export.
void expect_no_secrets(std::string_view text) {
  for (const std::string_view secret :
       {kHwid, kSubscriptionToken, std::string_view("socks-secret-pw"), std::string_view("secret-srv-1"),
        std::string_view("secret-srv-2"), std::string_view("secret-uuid"), std::string_view("hunter2"),
        std::string_view("visited.example.org"), std::string_view("203.0.113.9"), std::string_view("srv-1.example.net"),
        std::string_view("node.example.net"), std::string_view("198.51.100.4"), std::string_view("panel.example"),
        std::string_view("hunter3"), std::string_view("hunter4"), kPeerKey}) {
    EXPECT_EQ(text.find(secret), std::string_view::npos) << secret;
  }
}

TEST_F(SupportReportTest, TheSentBodyIsTheDraftTheUserSaw) {
  const json::Value draft = prepare("  The app\tfailed password=hunter2\n");
  const std::string body = *draft.get_string("body");
  EXPECT_EQ(*draft.get_string("address"), "https://sub.test:" + std::to_string(server_.port()) + "/api/client/support-report");
  EXPECT_TRUE(server_.requests().empty());  // preparing sends nothing

  const auto fields = json::parse(body);
  ASSERT_TRUE(fields && fields->is_object());
  EXPECT_EQ(*fields->get_string("domain"), "sub.example.com");
  // The outer spaces and the final line feed are trimmed, the tab is dropped without a space in
  // its place, and the password's value is masked while its label stays.
  EXPECT_EQ(*fields->get_string("message"), "The appfailed password=[redacted]");
  EXPECT_EQ(fields->get("clientConsent")->as_bool(), true);
  const std::string client_id = *fields->get_string("clientId");
  // The system the report comes from, as the platform describes it.
  const platform::SystemDescription system = platform::describe_system("TestOS");
  EXPECT_EQ(*fields->get_string("platform"), system.platform);
  EXPECT_EQ(*fields->get_string("osVersion"), system.os_version);
  EXPECT_EQ(*fields->get_string("deviceModel"), system.device_model);
  EXPECT_EQ(client_id, support_client_id(kHwid, system.platform));
  // The length is that of the platform name, plus one character, plus 16 more, so a platform of
  // five letters gives 22.
  EXPECT_EQ(client_id.size(), system.platform.size() + 1 + 16u);
  EXPECT_EQ(*fields->get_string("appVersion"), "0.4.15");
  const std::string logs = *fields->get_string("logs");
  EXPECT_TRUE(logs.starts_with("SUMMARY\n{\n  \"admin\": ")) << logs;
  EXPECT_NE(logs.find("\"selectedServer\": \"Server srv-2\""), std::string::npos) << logs;
  EXPECT_NE(logs.find("\n\nLOGS\n--- tovra.log ---\n"), std::string::npos) << logs;
  EXPECT_NE(logs.find("ERROR [2 0ms] dial tcp [redacted-address]: refused"), std::string::npos) << logs;
  expect_no_secrets(body);

  EXPECT_EQ(send(*draft.get_string("draftId")), CommandReply(std::string(R"("rep-42")")));
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/client/support-report");
  // Compared as raw text, not as parsed fields: rebuilding the report at send time, even with the
  // same fields in another order, would fail here.
  EXPECT_EQ(seen[0].body, body);
  // The header is expected to say windows whatever system runs the test, unlike the platform field
  // in the body, which follows describe_system.
  EXPECT_EQ(seen[0].values("x-tovra-platform"), std::vector<std::string>{"windows"});
  EXPECT_EQ(seen[0].values("x-app-version"), std::vector<std::string>{"0.4.15"});

  // A sent draft is gone: pressing again sends nothing.
  EXPECT_EQ(send(*draft.get_string("draftId")), CommandReply(fail(std::string(
                                                    "Отчет не отправлен: он устарел или уже отправлен; подготовьте его заново"))));
  // An unknown id and a spent one get the same text, so the reply does not tell which it was.
  EXPECT_EQ(send("not-a-draft").error().message, send(*draft.get_string("draftId")).error().message);
  EXPECT_EQ(server_.requests().size(), 1u);
  // Neither command keeps anything in the state or writes the log.
  EXPECT_EQ(state.data.with([](const state::AppStateData& d) { return d.last_error; })->find("connect failed"), 0u);
  EXPECT_EQ(log_text(), app_log);
}

TEST_F(SupportReportTest, PanelAnswers) {
  struct Case {
    const char* name;
    test::ScriptedResponse answer;
    CommandReply expected;
  };
  // Both 2xx cases succeed whatever the body holds: a string id would be passed on, while a
  // numeric id or a body that is not JSON gives "ok". For a refusal the panel's own error text is
  // preferred, and without one the status line is shown.
  const Case cases[] = {
      {"2xx with a numeric id", panel_answer(201, R"({"id":7})"), std::string(R"("ok")")},
      {"2xx that is not JSON", panel_answer(200, "thanks"), std::string(R"("ok")")},
      {"500 with an empty body", panel_answer(500, ""), fail("Отчет не отправлен: HTTP 500 Internal Server Error")},
      {"refusal with its own text", panel_answer(422, R"({"error":"message too short"})"),
       fail("Отчет не отправлен: message too short")},
      // A redirect is never followed, not even to another path of the panel.
      {"a redirect", panel_answer(302, "", {{"Location", "https://other.test/collect"}}), fail("Отчет не отправлен: HTTP 302 Found")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    next_answer = c.answer;
    // The server keeps recording across the cases, so requests are counted from here: one more
    // after the first send, none after the second.
    const std::size_t before = server_.requests().size();
    const std::string id = *prepare("x").get_string("draftId");
    EXPECT_EQ(send(id), c.expected);
    EXPECT_EQ(server_.requests().size(), before + 1);
    // Answered is spent, refused or not: the same draft never goes twice.
    EXPECT_EQ(send(id), CommandReply(fail(std::string(
                            "Отчет не отправлен: он устарел или уже отправлен; подготовьте его заново"))));
    EXPECT_EQ(server_.requests().size(), before + 1);
  }
}

TEST_F(SupportReportTest, ADraftThatDidNotGoOutCanBeSentAgain) {
  const std::string id = *prepare("").get_string("draftId");
  // The server now breaks off without an answer. That is not a refusal: the error opens with other
  // words, and the draft stays usable.
  next_answer.drop = true;
  const CommandReply failed = send(id);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message.starts_with("Не удалось отправить отчет: ")) << failed.error().message;
  next_answer = panel_answer(200, R"({"id":"second-try"})");
  EXPECT_EQ(send(id), CommandReply(std::string(R"("second-try")")));
  const auto seen = server_.requests();
  // The dropped attempt counts too, since the server had already recorded its request.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, seen[1].body);
  EXPECT_EQ(json::parse(seen[1].body)->get_string("message")->c_str(), std::string("Tovra Desktop support report"));
}

TEST_F(SupportReportTest, NoSubscriptionAddressMeansNoReport) {
  state.data.with([](state::AppStateData& d) { d.settings.subscription_url = "   "; });
  EXPECT_EQ(run("prepare_support_report", R"({"message":"hi"})"),
            CommandReply(fail("Сначала добавьте подписку провайдера")));
  EXPECT_FALSE(run("prepare_support_report", "{}").has_value());  // the message is required
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(SupportReportTest, BundleIsAnOwnerOnlyFileWithoutSecretsWrittenBesideAnyLink) {
  // A link planted at the bundle's name is replaced, never written through.
  const fs::path outside = dir_.path() / "outside.txt";
  test::write_all(outside, "keep me");
  fs::create_symlink(outside, paths_.logs_dir / "tovra-support-bundle.txt");

  const CommandReply reply = run("export_support_bundle");
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  const fs::path path = paths_.logs_dir / "tovra-support-bundle.txt";
  EXPECT_EQ(*reply, "\"" + path.string() + "\"");
  EXPECT_EQ(test::read_all(outside), "keep me");
  EXPECT_FALSE(fs::is_symlink(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask leaves the nine permission bits; 0600 is read and write for the owner and nothing for
  // group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string text = test::read_all(path);
  EXPECT_TRUE(text.starts_with("TOVRA SUPPORT BUNDLE (REDACTED)\nversion=0.4.15\ntime=")) << text;
  EXPECT_NE(text.find("\n\nSUMMARY\n{\n"), std::string::npos);
  // The last error is masked as the log excerpt is: no host, no address.
  EXPECT_NE(text.find("\"lastError\": \"connect failed for [redacted-url] see [redacted-url]\\n"
                      "[redacted-host] ([redacted-address]) said: my password is [redacted]\""),
            std::string::npos)
      << text;
  // The excerpt ends with its own line feed, then one more.
  EXPECT_TRUE(text.ends_with("dial tcp [redacted-address]: refused\n\n")) << text;
  expect_no_secrets(text);
}

TEST(SupportReportParts, SubscriptionDomain) {
  // The scheme is optional, and port, path, query and a final dot are cut off. In the IPv6 case
  // the brackets stay, and the port begins after the closing one, not at the first colon. Outer
  // spaces are trimmed, but spaces inside make the result empty, as does an address without a
  // host.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://Sub.Example.COM./path", "sub.example.com"},
      {"  sub.example.com/path?x=1 ", "sub.example.com"},
      {"example.com:8443/sub", "example.com"},
      {"https://[2001:db8::1]:8443/s", "[2001:db8::1]"},
      {"", ""},
      {"   ", ""},
      {"https://", ""},
      {"a b c", ""},
  };
  for (const auto& [address, expected] : cases) EXPECT_EQ(subscription_domain(address), expected) << address;
}

TEST(SupportReportParts, MessageCleaning) {
  const std::string long_text(300, 'a');
  // A message with nothing left after trimming becomes the standard text; 300 characters are cut
  // to 240; non-ASCII UTF-8 passes unchanged. A link in the message keeps its host and loses its
  // path, unlike in the last error, where the whole link is masked.
  const std::pair<std::string, std::string> cases[] = {
      {"\n\n  \r\n ", "Tovra Desktop support report"},
      {long_text, std::string(240, 'a')},
      {"word\tword", "wordword"},
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"see https://sub.example.com/secret-path", "see https://sub.example.com/[redacted]"},
  };
  for (const auto& [message, expected] : cases) EXPECT_EQ(clean_report_message(message), expected) << message;
}

TEST(SupportReportParts, SummaryOfAnUnknownSelection) {
  state::AppSnapshot snapshot;
  snapshot.servers = state::ShownServers(state::ServerList{test::server("srv-1")}, {});
  // Names no server in the list, so the selection's fields come out as empty strings, whereas a
  // missing last error is null. The list is still counted.
  snapshot.selected_server_id = "srv-9";
  const json::Value summary = support_summary(snapshot);
  EXPECT_EQ(*summary.get_string("selectedServer"), "");
  EXPECT_EQ(*summary.get_string("selectedProtocol"), "");
  EXPECT_TRUE(summary.get("lastError")->is_null());
  EXPECT_EQ(summary.get("serverCount")->as_unsigned(), 1u);
}

}  // namespace
}  // namespace tovra::shell
