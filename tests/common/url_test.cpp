#include "common/url/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/json/reader.h"
#include "common/url/idna.h"

namespace tovra::url {
namespace {

// Cases picked from the web-platform-tests URL data (url/resources/urltestdata.json):
// {"input", "base" (string or null), "href"} or {"input", "base", "failure": true}.
struct FixtureCase {
  std::string input;
  std::optional<std::string> base;
  std::optional<std::string> href;  // absent: parsing must fail
};

std::vector<FixtureCase> load_fixture() {
  const std::string path = std::string(TOVRA_FIXTURE_DIR) + "/url/urltestdata_subset.json";
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot open " << path;
    return {};
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = json::parse(text);
  if (!doc || !doc->is_array()) {
    ADD_FAILURE() << path << ": " << (doc ? "not an array" : doc.error().message);
    return {};
  }
  std::vector<FixtureCase> cases;
  for (const json::Value& item : doc->as_array()) {
    FixtureCase c;
    c.input = *item.get_string("input");
    if (const std::string* base = item.get_string("base")) c.base = *base;
    const json::Value* failure = item.get("failure");
    if (!(failure && failure->is_bool() && failure->as_bool())) c.href = *item.get_string("href");
    cases.push_back(std::move(c));
  }
  return cases;
}

TEST(UrlFixture, MatchesPlatformTestData) {
  const std::vector<FixtureCase> cases = load_fixture();
  ASSERT_FALSE(cases.empty());
  for (const FixtureCase& c : cases) {
    SCOPED_TRACE("input: " + c.input + "  base: " + c.base.value_or("(none)"));
    Result<Url> url = [&]() -> Result<Url> {
      if (!c.base) return parse(c.input);
      Result<Url> base = parse(*c.base);
      if (!base) return fail("base failed: " + base.error().message);
      return parse(c.input, *base);
    }();
    if (!c.href) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      continue;
    }
    ASSERT_TRUE(url.has_value()) << url.error().message;
    EXPECT_EQ(url->href(), *c.href);
    // Serialising is idempotent: the href parses back to itself.
    Result<Url> again = parse(url->href());
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(again->href(), *c.href);
  }
}

TEST(UrlShareLinks, VlessKeepsEveryComponentAndPort443) {
  Result<Url> url = parse(
      "vless://0f6c7a3e-1b2c-4d5e-8f90-123456789abc@Edge.Example.com:443"
      "?encryption=none&security=tls&type=ws&path=%2Fws#My%20Node");
  ASSERT_TRUE(url.has_value()) << url.error().message;
  EXPECT_EQ(url->scheme, "vless");
  EXPECT_FALSE(url->is_special());
  EXPECT_EQ(url->username, "0f6c7a3e-1b2c-4d5e-8f90-123456789abc");
  EXPECT_EQ(url->password, "");
  // Non-special hosts are opaque: no lowercasing, no IDNA.
  EXPECT_EQ(url->host, "Edge.Example.com");
  EXPECT_EQ(url->port, 443);
  EXPECT_EQ(url->port_or_default(), 443);
  EXPECT_EQ(url->host_port(), "Edge.Example.com:443");
  EXPECT_EQ(url->path, "");
  EXPECT_FALSE(url->opaque_path);
  EXPECT_EQ(url->query, "encryption=none&security=tls&type=ws&path=%2Fws");
  EXPECT_EQ(url->fragment, "My%20Node");
  EXPECT_EQ(percent_decode(*url->fragment), "My Node");
}

TEST(UrlShareLinks, UserinfoHostsAndFragments) {
  struct Case {
    std::string input;
    std::string username;
    std::string password;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string path;
    std::optional<std::string> fragment;
  };
  const std::vector<Case> cases = {
      // Base64 userinfo: '=' is in the userinfo set, the host stays textual.
      {"ss://YWVzLTI1Ni1nY206cGFzcw==@198.51.100.7:8388#hk", "YWVzLTI1Ni1nY206cGFzcw%3D%3D", "",
       "198.51.100.7", 8388, "", "hk"},
      {"trojan://p%40ss@[2001:DB8:0:0::1]:443?sni=a.example#t", "p%40ss", "", "[2001:db8::1]", 443,
       "", "t"},
      {"hysteria2://user:pa ss@h.example:8443/?obfs=salamander", "user", "pa%20ss", "h.example",
       8443, "/", std::nullopt},
      {"trojan://pw@h:1#\xE8\x8A\x82\xE7\x82\xB9", "pw", "", "h", 1, "",
       "%E8%8A%82%E7%82%B9"},
      // Only the last '@' ends the userinfo.
      {"vless://a@b@h:2", "a%40b", "", "h", 2, "", std::nullopt},
      {"dns://[::1]:53", "", "", "[::1]", 53, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Result<Url> url = parse(c.input);
    ASSERT_TRUE(url.has_value()) << url.error().message;
    EXPECT_EQ(url->username, c.username);
    EXPECT_EQ(url->password, c.password);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->fragment, c.fragment);
  }
  Result<Url> node = parse("trojan://pw@h:1#\xE8\x8A\x82\xE7\x82\xB9");
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(percent_decode(*node->fragment), "\xE8\x8A\x82\xE7\x82\xB9");
}

TEST(UrlHosts, SpecialHostsAreParsedNonSpecialKeptOpaque) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://[0:f:0:0:f:f:0:0]/", "[0:f::f:f:0:0]"},  // first longest zero run only
      {"http://[::ffff:192.168.0.1]/", "[::ffff:c0a8:1]"},
      {"http://[2001:db8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]"},
      {"http://0300.0250.0.01/", "192.168.0.1"},  // octal parts
      {"http://0x7F.1/", "127.0.0.1"},            // hex, last part fills three bytes
      {"vless://u@0x7F.1:1", "0x7F.1"},           // the same text is opaque when not special
      {"https://B%C3%BCcher.example/", "xn--bcher-kva.example"},
      {"wss://EXAMPLE.com./", "example.com."},
      {"ss://u@[::]:1", "[::]"},
  };
  for (const auto& [input, host] : cases) {
    SCOPED_TRACE(input);
    Result<Url> url = parse(input);
    ASSERT_TRUE(url.has_value()) << url.error().message;
    EXPECT_EQ(url->host, host);
  }
}

TEST(UrlErrors, ShortReasons) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"vless://id@host:65536", "invalid URL: port out of range"},
      {"vless://id@host:12a", "invalid URL: invalid port"},
      {"https://example.com:99999999999999999999/", "invalid URL: port out of range"},
      {"vless://id@:443", "invalid URL: missing host"},
      {"https://user@/x", "invalid URL: missing host"},
      {"no-scheme-here", "invalid URL: missing scheme"},
      {"trojan://pw@[2001:db8::1", "invalid URL: invalid IPv6 address"},
      {"http://[1::2::3]/", "invalid URL: invalid IPv6 address"},
      {"http://1.2.3.256/", "invalid URL: invalid IPv4 address"},
      {"ss://u@a b:1", "invalid URL: forbidden host code point"},
  };
  for (const auto& [input, message] : cases) {
    SCOPED_TRACE(input);
    Result<Url> url = parse(input);
    ASSERT_FALSE(url.has_value()) << url->href();
    EXPECT_EQ(url.error().message, message);
  }
}

TEST(UrlFields, SpecialDefaultsOpaquePathsAndFiles) {
  Result<Url> https = parse("HTTPS://User:Pw@EXAMPLE.com:443/a/./b/../c?x#y");
  ASSERT_TRUE(https.has_value());
  EXPECT_EQ(https->scheme, "https");
  EXPECT_TRUE(https->is_special());
  EXPECT_EQ(https->host, "example.com");
  EXPECT_EQ(https->port, std::nullopt);  // the default port is dropped
  EXPECT_EQ(https->port_or_default(), 443);
  EXPECT_EQ(https->written_port, 443);  // but kept as written
  EXPECT_EQ(parse("https://example.com/")->written_port, std::nullopt);
  EXPECT_EQ(parse("vless://id@host:8443")->written_port, 8443);
  EXPECT_EQ(https->host_port(), "example.com");
  EXPECT_EQ(https->path, "/a/c");
  EXPECT_EQ(https->href(), "https://User:Pw@example.com/a/c?x#y");

  Result<Url> mail = parse("mailto:someone@example.com?subject=hi");
  ASSERT_TRUE(mail.has_value());
  EXPECT_TRUE(mail->opaque_path);
  EXPECT_EQ(mail->host, std::nullopt);
  EXPECT_EQ(mail->path, "someone@example.com");
  EXPECT_EQ(mail->query, "subject=hi");
  EXPECT_EQ(mail->port_or_default(), std::nullopt);

  Result<Url> file = parse("file:///C|/Users/x.txt");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->host, "");
  EXPECT_EQ(file->path, "/C:/Users/x.txt");
  EXPECT_EQ(file->href(), "file:///C:/Users/x.txt");

  // A path that starts with "//" and no host keeps "/." in the href only.
  Result<Url> dotted = parse("web+demo:/.//not-a-host/");
  ASSERT_TRUE(dotted.has_value());
  EXPECT_EQ(dotted->path, "//not-a-host/");
  EXPECT_EQ(dotted->href(), "web+demo:/.//not-a-host/");

  // The relative overload resolves against a parsed base, including one
  // whose path has empty segments.
  Result<Url> base = parse("sc://h/a//b/c?q#f");
  ASSERT_TRUE(base.has_value());
  Result<Url> rel = parse("../d", *base);
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ(rel->href(), "sc://h/a//d");

  EXPECT_FALSE(parse("relative", Url{}).has_value());
}

TEST(UrlSchemes, DefaultPortsAndSpecialness) {
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21},
      {"file", std::nullopt}, {"vless", std::nullopt}, {"HTTP", std::nullopt},
  };
  for (const auto& [scheme, port] : cases) {
    SCOPED_TRACE(scheme);
    EXPECT_EQ(default_port(scheme), port);
  }
  for (const char* scheme : {"http", "https", "ws", "wss", "ftp", "file"}) {
    EXPECT_TRUE(is_special_scheme(scheme)) << scheme;
  }
  for (const char* scheme : {"vless", "ss", "trojan", "hysteria2", "dns", "", "https2"}) {
    EXPECT_FALSE(is_special_scheme(scheme)) << scheme;
  }
}

TEST(UrlPercent, DecodeLeavesMalformedEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"%41%7a", "Az"},     {"a%2Bb", "a+b"}, {"%", "%"},           {"%4", "%4"},
      {"%zz%4g", "%zz%4g"}, {"%%41", "%A"},   {"%e2%82%AC", "\xE2\x82\xAC"},
      {"%00x", std::string("\0x", 2)},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(percent_decode(input), expected);
  }
}

TEST(UrlPercent, EncodeSetsDifferWhereTheStandardSays) {
  struct Case {
    PercentEncodeSet set;
    std::string input;
    std::string expected;
  };
  const std::string sample = " \"#'/:=@[^]`{|}+,$%&?";
  const std::vector<Case> cases = {
      {PercentEncodeSet::c0_control, sample + "\x7F\xC3\xA9", sample + "%7F%C3%A9"},
      {PercentEncodeSet::fragment, sample, "%20%22#'/:=@[^]%60{|}+,$%&?"},
      {PercentEncodeSet::query, sample, "%20%22%23'/:=@[^]`{|}+,$%&?"},
      {PercentEncodeSet::special_query, sample, "%20%22%23%27/:=@[^]`{|}+,$%&?"},
      {PercentEncodeSet::path, sample, "%20%22%23'/:=@[%5E]%60%7B|%7D+,$%&%3F"},
      {PercentEncodeSet::userinfo, sample, "%20%22%23'%2F%3A%3D%40%5B%5E%5D%60%7B%7C%7D+,$%&%3F"},
      {PercentEncodeSet::component, sample,
       "%20%22%23'%2F%3A%3D%40%5B%5E%5D%60%7B%7C%7D%2B%2C%24%25%26%3F"},
      // Ill-formed UTF-8 becomes U+FFFD before encoding.
      {PercentEncodeSet::component, "a\xFF", "a%EF%BF%BD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " set " + std::to_string(static_cast<int>(c.set)));
    EXPECT_EQ(percent_encode(c.input, c.set), c.expected);
  }
  // Only the component set round-trips arbitrary text.
  const std::string text = "100% a+b=c&d/e?f#g";
  EXPECT_EQ(percent_decode(percent_encode(text, PercentEncodeSet::component)), text);
}

TEST(UrlForm, SplitsDecodesAndTurnsPlusIntoBlank) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_form_urlencoded("a=1&b=x+y&c=%2B&&d&=e&f=a=b&g%20h=%zz"),
            (Pairs{{"a", "1"}, {"b", "x y"}, {"c", "+"}, {"d", ""}, {"", "e"}, {"f", "a=b"},
                   {"g h", "%zz"}}));
  EXPECT_EQ(parse_form_urlencoded(""), Pairs{});
  EXPECT_EQ(parse_form_urlencoded("&&"), Pairs{});
  // Bytes that are not UTF-8 decode to U+FFFD.
  EXPECT_EQ(parse_form_urlencoded("n=%FF%E2%82%AC"), (Pairs{{"n", "\xEF\xBF\xBD\xE2\x82\xAC"}}));
  // A share link's query read as parameters.
  Result<Url> url = parse("vless://id@h:443?type=ws&host=cdn.example&path=%2Fray%3Fed%3D2048");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(parse_form_urlencoded(*url->query),
            (Pairs{{"type", "ws"}, {"host", "cdn.example"}, {"path", "/ray?ed=2048"}}));
}

TEST(UrlIdna, DomainToAsciiLenientAndStrict) {
  struct Case {
    std::string domain;
    bool strict;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"B\xC3\xBC" "cher.example", false, "xn--bcher-kva.example"},
      {"fa\xC3\x9F.example", false, "xn--fa-hia.example"},  // non-transitional: ß stays
      {"\xE2\x98\x95.example", true, "xn--53h.example"},
      {"a_b.example", false, "a_b.example"},
      {"a_b.example", true, std::nullopt},  // STD3 rules
      {"-lead.example", false, "-lead.example"},
      {"-lead.example", true, std::nullopt},  // hyphen rules
      {"a..b", false, "a..b"},
      {"a..b", true, std::nullopt},  // empty label under DNS length rules
      {"a\xE2\x80\x8D" "b.example", false, std::nullopt},  // ZWJ outside its context
      {"\xD7\x90" "1a.example", false, std::nullopt},      // bidi rule
      {"xn--a.example", false, std::nullopt},              // bad Punycode
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain + (c.strict ? " strict" : " lenient"));
    EXPECT_EQ(domain_to_ascii(c.domain, c.strict), c.expected);
  }
}

}  // namespace
}  // namespace tovra::url
