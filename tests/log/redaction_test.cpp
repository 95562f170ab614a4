#include "desktop/log/redaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/text/text.h"

namespace tovra::log {
namespace {

struct Case {
  std::string_view input;
  std::string_view expected;
};

// base64 of "aes-256-gcm:secretpw@198.51.100.7:8388".
constexpr std::string_view kLegacySs = "YWVzLTI1Ni1nY206c2VjcmV0cHdAMTk4LjUxLjEwMC43OjgzODg=";
// URL-safe base64 of "chacha20-ietf-poly1305:p@ss@[2001:db8::7]:443", no padding.
constexpr std::string_view kLegacySsIpv6 = "Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwQHNzQFsyMDAxOmRiODo6N106NDQz";
// base64 of a vmess JSON record with address, port and identifier.
constexpr std::string_view kVmessJson =
    "eyJ2IjoiMiIsInBzIjoibm9kZSIsImFkZCI6IjIwMy4wLjExMy45IiwicG9ydCI6IjQ0MyIsImlkIjoiMDEyM2FiY2QtNDU2"
    "Ny04OWVmLWFiY2QtMDEyMzQ1Njc4OWVmIn0=";

TEST(RedactToken, KeyValuePairs) {
  const Case cases[] = {
      {"password=hunter2", "password=[redacted]"},
      {"Token=abc", "Token=[redacted]"},
      {"apikey=1", "apikey=[redacted]"},
      {"monkey=banana", "monkey=[redacted]"},
      {"X-HWID=abc=def", "X-HWID=[redacted]"},
      {"Authorization=Basic", "Authorization=[redacted]"},
      {"password=", "password=[redacted]"},
      {"(uuid=abc),", "uuid=[redacted]"},
      {"path=C:\\temp", "path=C:\\temp"},
      {"user=bob", "user=bob"},
      {"=secret", "=secret"},
      {"(hello),", "(hello),"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(redact_token(c.input), c.expected);
  }
}

TEST(RedactToken, UrlsKeepSchemeHostAndPort) {
  const Case cases[] = {
      {"https://192.0.2.10:8443/sub/abc?token=x", "https://192.0.2.10:8443/[redacted]"},
      {"https://192.0.2.10:443/sub/abc?token=x", "https://192.0.2.10/[redacted]"},
      {"http://Example.COM:80/x", "http://example.com/[redacted]"},
      {"https://user:pass@example.com/x#frag", "https://example.com/[redacted]"},
      {"https://b\xC3\xBC" "cher.example/x", "https://xn--bcher-kva.example/[redacted]"},
      {"http://[2001:DB8::1]:8080/x", "http://[2001:db8::1]:8080/[redacted]"},
      {"vless://0123abcd-4567-89ef-abcd-0123456789ef@edge.example:443?security=reality&sni=x#Node",
       "vless://edge.example:443/[redacted]"},
      {"trojan://pass@198.51.100.7:8443", "trojan://198.51.100.7:8443/[redacted]"},
      // Trim characters around a URL are dropped with it.
      {"(\"https://a.example/p\"),", "https://a.example/[redacted]"},
      {"https://", "[redacted-url]"},
      {"vless://", "[redacted-url]"},
      // A field keeps its name; a secret field loses its address whole.
      {"url=https://a.example/?token=1", "url=https://a.example/[redacted]"},
      {"token=https://a.example/x", "token=[redacted]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(redact_token(c.input), c.expected);
  }
}

TEST(RedactToken, EncodedShareLinksLoseTheirBlob) {
  const std::string vmess = "vmess://" + std::string(kVmessJson);
  const std::string ss = "ss://" + std::string(kLegacySs) + "#Tokyo";
  const std::string ss_percent = "ss://" + std::string(kLegacySs.substr(0, kLegacySs.size() - 1)) + "%3D";
  const std::string ss_ipv6 = "ss://" + std::string(kLegacySsIpv6);
  const std::string ss_no_host = "ss://YWVzLTI1Ni1nY206cHc=";  // "aes-256-gcm:pw"
  const std::string ssr = "ssr://MTk4LjUxLjEwMC43OjgzODg6b3JpZ2luOmFlcy0yNTYtY2ZiOnBsYWluOmNHRnpjdy8/cmVtYXJrcz14";
  const std::string vmess_upper = "VMESS://" + std::string(kVmessJson.substr(0, 20)) + "/x";
  const std::string other = "foo://bWV0aG9kOnBhc3N3b3JkQGhvc3Q6MQ==";  // "method:password@host:1"
  const Case cases[] = {
      {vmess, "vmess://[redacted]"},
      {vmess_upper, "vmess://[redacted]"},
      // The user-info forms already name the real host.
      {"vmess://0123abcd-4567-89ef-abcd-0123456789ef@v.example:443?type=ws", "vmess://v.example:443/[redacted]"},
      {"ss://YWVzLTI1Ni1nY206cGFzcw@198.51.100.7:8388#tag", "ss://198.51.100.7:8388/[redacted]"},
      {ss, "ss://198.51.100.7:8388/[redacted]"},
      {ss_percent, "ss://198.51.100.7:8388/[redacted]"},
      {ss_ipv6, "ss://[2001:db8::7]:443/[redacted]"},
      {ss_no_host, "ss://[redacted]"},
      {"ss://not*base64", "ss://[redacted]"},
      {ssr, "ssr://[redacted]"},
      {other, "foo://[redacted]"},
      // A short dotless host is an ordinary host.
      {"foo://router:8080/x", "foo://router:8080/[redacted]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string out = redact_token(c.input);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(out.find("YWVz"), std::string::npos);
    EXPECT_EQ(out.find("eyJ2"), std::string::npos);
  }
}

TEST(RedactToken, Identifiers) {
  const Case cases[] = {
      {"0123ABCD-4567-89EF-abcd-0123456789EF", "[redacted-id]"},
      // Trim characters around an identifier stay.
      {"\"0123abcd-4567-89ef-abcd-0123456789ef\",", "\"[redacted-id]\","},
      {"0123abc-4567-89ef-abcd-0123456789efa", "0123abc-4567-89ef-abcd-0123456789efa"},
      {"0123abcd-4567-89ef-abcd-0123456789eg", "0123abcd-4567-89ef-abcd-0123456789eg"},
      {"0123abcd-4567-89ef-abcd-0123456789ef0", "0123abcd-4567-89ef-abcd-0123456789ef0"},
      {"0123abcd_4567-89ef-abcd-0123456789ef", "0123abcd_4567-89ef-abcd-0123456789ef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(redact_token(c.input), c.expected);
  }
}

TEST(RedactToken, CompactJsonMembers) {
  EXPECT_EQ(redact_token(R"({"password":"hunter2","user":"bob"})"),
            R"({"password":"[redacted]","user":"bob"})");
  EXPECT_EQ(redact_token(R"({"a":"b=c","hwid":12})"), R"({"a":"b=c","hwid":"[redacted]"})");
  EXPECT_EQ(redact_token(R"({"user":"bob"})"), R"({"user":"bob"})");
}

TEST(RedactLogText, WhiteSpaceBecomesSingleBlanks) {
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  first line\n\tsecond\t\tline \r\nthird ", "first line second line third"},
      // U+00A0 and U+3000 are white space too.
      {"a\xC2\xA0" "b\xE3\x80\x80" "c", "a b c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(redact_log_text(c.input), c.expected);
  }
}

TEST(RedactLogText, AddressAppearsOnceInRedactedForm) {
  const std::string out = redact_log_text("refresh of https://sub.example:8443/api/v1/client/abc?flag=1 failed");
  EXPECT_EQ(out, "refresh of https://sub.example:8443/[redacted] failed");
  // Already redacted forms that the URL pass must recognise, not cut again.
  EXPECT_EQ(redact_log_text("see http://[::1]:8080/x and xhttp://a'b/c"),
            "see http://[::1]:8080/[redacted] and xhttp://a'b/[redacted]");
  EXPECT_EQ(redact_log_text("at https://a.example/x."), "at https://a.example/[redacted]");
  EXPECT_EQ(redact_log_text(out), out);
}

TEST(RedactLogText, KeyValueSplitByBlanks) {
  const Case cases[] = {
      {"login password = hunter2 done", "login password=[redacted] done"},
      {"login password= hunter2 done", "login password=[redacted] done"},
      {"login password =hunter2 done", "login password=[redacted] done"},
      {"(Token = abc), next", "Token=[redacted] next"},
      {"password = \"correct horse battery\" done", "password=[redacted] done"},
      {"password=\"correct horse\" done", "password=[redacted] done"},
      {"secret='a b c", "secret=[redacted]"},
      // Nothing follows, so nothing is hidden; other keys are left alone.
      {"password =", "password ="},
      {"the user = bob", "the user = bob"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(redact_log_text(c.input), c.expected);
  }
}

// The fields of the program's own log lines keep their names, and their
// values where these are no secret.
TEST(RedactLogText, LogFieldsKeepTheirNames) {
  const Case cases[] = {
      {"fetch subscription source=https://sub.example:8443/ id=0123456789ab",
       "fetch subscription source=https://sub.example:8443/[redacted] id=0123456789ab"},
      {"refresh_subscription start source=invalid-url/ id=0123456789ab",
       "refresh_subscription start source=invalid-url/ id=0123456789ab"},
      {"subscription merge responses=8 servers=3 elapsed_ms=12 send_hwid=false",
       "subscription merge responses=8 servers=3 elapsed_ms=12 send_hwid=false"},
      {"provider background fallback key=0123456789ab error=provider background URL is invalid",
       "provider background fallback key=0123456789ab error=provider background URL is invalid"},
      // The same names with values that may be secrets are masked.
      {"send_hwid=0b6c1d52", "send_hwid=[redacted]"},
      {"key=0123456789abc", "key=[redacted]"},
      {"key=ABCDEF", "key=[redacted]"},
      {"apikey=0123456789ab", "apikey=[redacted]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(redact_log_text(c.input), c.expected);
  }
}

TEST(RedactLogText, JsonMembersWithSecretKeys) {
  const Case cases[] = {
      {R"(login failed: {"user": "bob", "password": "hunter 2", "Api-Key": 12345})",
       R"(login failed: {"user": "bob", "password": "[redacted]", "Api-Key": "[redacted]"})"},
      {R"({"secret" : {"a": "b, c"}, "n": 1})", R"({"secret" : "[redacted]", "n": 1})"},
      {R"({'password': 'p w', 'name': 'x'})", R"({'password': '[redacted]', 'name': 'x'})"},
      {R"(body {\"token\": \"abc def\"})", R"(body {\"token\": \"[redacted]\"})"},
      {R"({"password": "a \" b", "n": 1})", R"({"password": "[redacted]", "n": 1})"},
      {R"({"token": hunter two, "n": 1})", R"({"token": "[redacted]", "n": 1})"},
      {R"({"name": "my key", "note": "a b"})", R"({"name": "my key", "note": "a b"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(redact_log_text(c.input), c.expected);
  }
}

TEST(RedactLogText, CredentialsInOtherSpellings) {
  const Case cases[] = {
      {"select_server id=0b6c1d52-aaaa-4bbb-8ccc-123456789abc", "select_server id=[redacted-id]"},
      {"server 0b6c1d52-aaaa-4bbb-8ccc-123456789abc: timed out", "server [redacted-id]: timed out"},
      {"ids=0b6c1d52-aaaa-4bbb-8ccc-123456789abc,1b6c1d52-aaaa-4bbb-8ccc-123456789abc",
       "ids=[redacted-id],[redacted-id]"},
      {"password: hunter2 next", "password: [redacted] next"},
      {"password:hunter2", "password:[redacted]"},
      {"Password: \"correct horse\" next", "Password: [redacted] next"},
      {"pass=hunter2", "pass=[redacted]"},
      {"socks_pass=hunter2", "socks_pass=[redacted]"},
      {"auth=abc123", "auth=[redacted]"},
      {"auth-str: abc123", "auth-str: [redacted]"},
      {R"({"v":"2","add":"a.example","id":"0b6c1d52-aaaa-4bbb-8ccc-123456789abc"})",
       R"({"v":"2","add":"a.example","id":"[redacted-id]"})"},
      {R"({"id": "0b6c1d52-aaaa-4bbb-8ccc-123456789abc", "aid": 0})", R"({"id": "[redacted-id]", "aid": 0})"},
      {"GET /sub Authorization: Bearer abc.def next", "GET /sub Authorization: [redacted] next"},
      {"sent bearer abc.def", "sent bearer [redacted]"},
      {"settings file is invalid; automatic overwrite was blocked: invalid type: string \"hunter 2\", expected a "
       "boolean at line 3 column 20",
       "settings file is invalid; automatic overwrite was blocked: invalid type: string \"[redacted]\", expected a "
       "boolean at line 3 column 20"},
      {R"(invalid type: string "a \" b", expected u16)", R"(invalid type: string "[redacted]", expected u16)"},
      // Words that only contain the short ones are not keys of secrets.
      {"bypass_lan=true author=bob oauthority: x", "bypass_lan=true author=bob oauthority: x"},
      {"at 12:30 done", "at 12:30 done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(redact_log_text(c.input), c.expected);
    // The support exports' excerpt applies the same rules (a bearer line is
    // cut there instead, see below).
    if (text::ascii_lower(c.input).find("bearer ") == std::string::npos) {
      EXPECT_EQ(redacted_log_tail(c.input), std::string(c.expected) + "\n");
    }
  }
}

TEST(RedactedLogTail, BearerLinesAreCutAtTheBearerValue) {
  EXPECT_EQ(redacted_log_tail("GET /sub Authorization: Bearer abc.def token=1\n"),
            "GET /sub Authorization: Bearer [redacted]\n");
  EXPECT_EQ(redacted_log_tail("AUTHORIZATION: BEARER abc"), "AUTHORIZATION: Bearer [redacted]\n");
  // Without the blank after it the line is not cut there, but the value
  // after the word is still a credential.
  EXPECT_EQ(redacted_log_tail("bearer\tx"), "bearer [redacted]\n");
}

TEST(RedactedLogTail, LinesArePiecewiseRedacted) {
  const Case cases[] = {
      {"", ""},
      {"\n", "\n"},
      {"a\r\nb\n", "a\nb\n"},
      {"one  two\n\nthree", "one two\n\nthree\n"},
      {"x password = p w https://h.example/p\r\n", "x password=[redacted] w https://h.example/[redacted]\n"},
      {"cfg {\"uuid\": \"0123abcd-4567-89ef-abcd-0123456789ef\"}", "cfg {\"uuid\": \"[redacted]\"}\n"},
      // A quoted value spans the blanks of its own line only.
      {"password=\"a\nb\"", "password=[redacted]\nb\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(redacted_log_tail(c.input), c.expected);
  }
}

TEST(RedactedLogTail, KeepsTheLast300Lines) {
  std::string text;
  for (int i = 1; i <= 301; ++i) text += "line" + std::to_string(i) + "\n";
  const std::string out = redacted_log_tail(text);
  EXPECT_TRUE(out.starts_with("line2\nline3\n"));
  EXPECT_TRUE(out.ends_with("line300\nline301\n"));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 300);
}

TEST(RedactedLogTail, CutAfter60000Characters) {
  // Two-byte characters, so a cut by bytes would show.
  std::string line;
  for (int i = 0; i < 1000; ++i) line += "\xC3\xA9";
  std::string text;
  for (int i = 1; i <= 300; ++i) text += line + "\n";

  const std::string out = redacted_log_tail(text);
  ASSERT_TRUE(text::is_valid_utf8(out));
  std::size_t characters = 0;
  for (std::size_t pos = 0; pos < out.size(); ++characters) text::next_code_point(out, pos);
  EXPECT_EQ(characters, 60000u);
  // 59 whole lines of 1001 characters, then 941 characters of the sixtieth.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 59);
  EXPECT_EQ(out.size() - out.rfind('\n') - 1, 941u * 2);
}

}  // namespace
}  // namespace tovra::log
