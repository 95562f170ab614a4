#include "desktop/subscriptions/subscription_meta.h"

#include <gtest/gtest.h>

#include "common/text/text.h"

namespace tovra::subscriptions {
namespace {

using state::SubscriptionMeta;

TEST(SubscriptionHeaderText, Decoding) {
  struct Case {
    const char* name;
    std::string value;
    std::string expected;
  };
  const Case cases[] = {
      {"base64 prefix", "base64:" + text::base64_encode("  Title  "), "Title"},
      {"Base64 prefix", "Base64:" + text::base64_encode("Title"), "Title"},
      {"b64 prefix", "b64:" + text::base64_encode("Title"), "Title"},
      {"prefix that does not decode", "base64:!!!", "base64:!!!"},
      {"prefix decoding to invalid UTF-8", "b64:" + text::base64_encode("\xff\xfe"), "b64:" + text::base64_encode("\xff\xfe")},
      {"percent escape", "Te%73t", "Test"},
      {"bad percent escape", "Te%zzt", "Te%zzt"},
      {"percent escape hiding a prefix", "b64%3A" + text::base64_encode("Hidden"), "Hidden"},
      {"percent-encoded UTF-8", "%D0%9F%D1%80%D0%BE", "\xd0\x9f\xd1\x80\xd0\xbe"},
      {"trimmed", " \t padded \t", "padded"},
      {"short base64-looking text", "SGVsbG8=", "SGVsbG8="},
      // Base64 of text with control characters scores no lower: kept.
      {"base64 of noise", text::base64_encode("\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0c\x0e"),
       text::base64_encode("\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0c\x0e")},
      {"raw non-ASCII byte", "Caf\xc3\xa9", ""},
      {"control byte", "a\x01" "b", ""},
      {"only blanks", "   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderMap h{{"Profile-Title", c.value}};
    EXPECT_EQ(subscription_header_text(h, "profile-title"), c.expected);
  }
  EXPECT_EQ(subscription_header_text(HeaderMap{}, "profile-title"), "");
  // Only the first value of a repeated field counts.
  EXPECT_EQ(subscription_header_text(HeaderMap{{"a", "\x01"}, {"A", "second"}}, "a"), "");
}

TEST(SubscriptionHeaderText, NoiseScore) {
  EXPECT_EQ(text_noise_score("Plain text, with punctuation!"), 0u);
  EXPECT_EQ(text_noise_score("\t"), 4u);            // a control character that is white space
  EXPECT_EQ(text_noise_score("\x01"), 5u);          // one that is not
  EXPECT_EQ(text_noise_score("\xe2\x98\x83"), 1u);  // a symbol
  EXPECT_EQ(text_noise_score("Привет"), 0u);
}

TEST(SubscriptionMetaHeaders, FieldsAndFallbacks) {
  HeaderMap h{
      {"profile-title", ""},
      {"profile_title", "base64:" + text::base64_encode("My VPN")},
      {"profile-webpage-url", "https://web.example/"},
      {"support-url", "https://t.me/support"},
      {"profile-announce-url", "https://news.example/"},
      {"announce", "Maintenance tonight"},
      {"profile-update-interval", "+12"},
      {"subscription-userinfo", "upload=10; download=20; total=100; expire=1767225600"},
  };
  SubscriptionMeta m = read_subscription_meta(h, "", 1);
  EXPECT_EQ(m.title, "My VPN");
  EXPECT_EQ(m.profile_title, "My VPN");
  EXPECT_EQ(m.web_page_url, "https://web.example/");
  EXPECT_EQ(m.support_url, "https://t.me/support");
  EXPECT_EQ(m.announce_url, "https://news.example/");
  EXPECT_EQ(m.announce, "Maintenance tonight");
  EXPECT_EQ(m.update_interval, 12u);
  EXPECT_EQ(m.upload, 10u);
  EXPECT_EQ(m.download, 20u);
  EXPECT_EQ(m.total, 100u);
  EXPECT_EQ(m.expire, 1767225600u);
}

TEST(SubscriptionMetaHeaders, UserInfoParts) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> upload, total;
  };
  const Case cases[] = {
      {"Upload = 5", 5, std::nullopt},
      {"total=-1", std::nullopt, std::nullopt},
      {"total=5; total=x", std::nullopt, std::nullopt},
      {"total=x; total=7", std::nullopt, 7},
      {"upload; total=+", std::nullopt, std::nullopt},
      {"upload=18446744073709551616", std::nullopt, std::nullopt},
      {"other=1;upload=3;", 3, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SubscriptionMeta m = read_subscription_meta(HeaderMap{{"subscription-userinfo", c.text}}, "", 1);
    EXPECT_EQ(m.upload, c.upload);
    EXPECT_EQ(m.total, c.total);
  }
}

TEST(SubscriptionMetaHeaders, PremiumFeatures) {
  const std::string json = R"({"routing":true})";
  std::string url_safe = text::base64_encode(json);
  while (url_safe.ends_with('=')) url_safe.pop_back();
  struct Case {
    const char* name;
    HeaderMap headers;
    std::string expected;
  };
  const Case cases[] = {
      {"JSON as it is", HeaderMap{{"x-tovra-premium-features", json}}, json},
      {"URL-safe unpadded base64", HeaderMap{{"x-tovra-premium-features", url_safe}}, json},
      {"padded base64 is refused, fallback", HeaderMap{{"x-tovra-premium-features", "e30="}, {"tovra-premium-features", "fallback"}},
       "fallback"},
      {"only the second field", HeaderMap{{"tovra-premium-features", "[1]"}}, "[1]"},
      {"none", HeaderMap{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_subscription_meta(c.headers, "", 1).premium_features, c.expected);
  }
}

TEST(SubscriptionMetaBody, FillsWhatHeadersLeftEmpty) {
  struct Case {
    const char* body;
    std::string title;
    std::optional<std::uint64_t> upload;
  };
  const Case cases[] = {
      {R"({"name": "Alpha", "profile": {"title": "Beta"}})", "Alpha", std::nullopt},
      {R"({"profile_title": 7, "title": "X"})", "", std::nullopt},
      {R"({"profile_title": "", "profile": {"name": "Inner"}})", "Inner", std::nullopt},
      {R"({"upload": 1.5})", "", std::nullopt},
      {R"({"upload": "15"})", "", std::nullopt},
      {R"({"upload": -3, "user": {"uploaded": 9}})", "", 9},
      {R"({"userInfo": {"upload": 4}, "user_info": {"upload": 5}})", "", 4},
      {R"([{"name": "array root"}])", "", std::nullopt},
      {"not json", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    SubscriptionMeta m = read_subscription_meta(HeaderMap{}, c.body, 1);
    EXPECT_EQ(m.title, c.title);
    EXPECT_EQ(m.profile_title, "");  // never read from the body
    EXPECT_EQ(m.upload, c.upload);
  }
  // Headers win over the body; the body fills the rest.
  SubscriptionMeta m = read_subscription_meta(
      HeaderMap{{"profile-title", "Header"}, {"subscription-userinfo", "total=1"}},
      R"({"title": "Body", "total": 2, "download": 3, "support_url": "https://s.example/"})", 1);
  EXPECT_EQ(m.title, "Header");
  EXPECT_EQ(m.total, 1u);
  EXPECT_EQ(m.download, 3u);
  EXPECT_EQ(m.support_url, "https://s.example/");
}

TEST(SubscriptionMetaNotices, DeviceNotices) {
  const std::string a(kNoticeHwidNotAccepted), b(kNoticeHwidLimit);
  struct Case {
    const char* name;
    HeaderMap headers;
    std::string announce;
  };
  const Case cases[] = {
      {"both, in capitals", HeaderMap{{"x-hwid-not-supported", "TRUE"}, {"x-hwid-max-devices-reached", "True"}},
       a + " " + b},
      {"limit only", HeaderMap{{"x-hwid-max-devices-reached", "true"}}, b},
      {"not exactly true", HeaderMap{{"x-hwid-not-supported", "yes"}, {"x-hwid-max-devices-reached", "true1"}}, ""},
      {"after an announcement", HeaderMap{{"announce", " News "}, {"x-hwid-not-supported", "true"}}, "News\n" + a},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_subscription_meta(c.headers, "", 1).announce, c.announce);
  }
  // An announcement (here from the body) that already holds the notices stays as it is.
  const std::string body = R"({"announce": "Note: )" + a + R"("})";
  EXPECT_EQ(read_subscription_meta(HeaderMap{{"x-hwid-not-supported", "true"}}, body, 1).announce, "Note: " + a);
}

TEST(SubscriptionMetaNotices, ExplainsAnEmptyAnswer) {
  struct Case {
    std::string body;
    std::size_t servers;
    std::string announce;
  };
  const Case cases[] = {
      {"Subscription expired\r\nRenew it", 0, "Subscription expired Renew it"},
      {"one\n\nthree\nfour\nfive", 0, "one  three four"},
      {"see https://renew.example", 0, ""},
      {R"({"status": 5, "reason": "  Blocked  "})", 0, "Blocked"},
      {R"({"message": "   ", "detail": "Gone"})", 0, "Gone"},
      {R"({"other": 1})", 0, R"({"other": 1})"},
      {"Subscription expired", 3, ""},  // servers were found: no explanation
      {"   ", 0, ""},
      {std::string(600, 'x'), 0, std::string(500, 'x')},
      {std::string(300, 'x') + "\xd0\x96" + std::string(300, 'y'), 0,
       std::string(300, 'x') + "\xd0\x96" + std::string(199, 'y')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    EXPECT_EQ(read_subscription_meta(HeaderMap{}, c.body, c.servers).announce, c.announce);
  }
  // An announcement from the headers is kept.
  EXPECT_EQ(read_subscription_meta(HeaderMap{{"announce", "From header"}}, "text", 0).announce, "From header");
}

TEST(NormalizeSubscriptionMeta, Titles) {
  struct Case {
    const char* title;
    const char* profile_title;
    const char* url;
    const char* out_title;
    const char* out_profile_title;
  };
  const Case cases[] = {
      {"", " Profile ", "https://sub.example/x", "Profile", " Profile "},
      {" Title ", "", "https://sub.example/x", " Title ", "Title"},
      {"", "", "https://Sub.Example:8443/x", "sub.example", ""},
      {"", "", "not a url", "Tovra subscription", ""},
      {"  ", "", "", "Tovra subscription", ""},
      {"A", "B", "https://sub.example/", "A", "B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    SubscriptionMeta m;
    m.title = c.title;
    m.profile_title = c.profile_title;
    normalize_subscription_meta(m, c.url);
    EXPECT_EQ(m.title, c.out_title);
    EXPECT_EQ(m.profile_title, c.out_profile_title);
  }
}

// Links are stored as the program opens them and a backup restores them:
// a scheme-less web page gets https, http(s) and tg: stay, anything else
// goes (with a log line that names the link, not its value).
TEST(NormalizeSubscriptionMeta, LinksAreKeptInAnOpenableFormOrDropped) {
  struct Case {
    std::string link;
    std::string stored;  // "" with `dropped`
    bool dropped;
  };
  const Case cases[] = {
      {" t.me/provider_help ", "https://t.me/provider_help", false},
      {"www.provider.example/support?x=1", "https://www.provider.example/support?x=1", false},
      {"tg://resolve?domain=provider_help", "tg://resolve?domain=provider_help", false},
      {"https://provider.example/help", "https://provider.example/help", false},
      {"http://provider.example", "http://provider.example", false},
      {"", "", false},
      {"mailto:help@provider.example", "", true},
      {"javascript:alert(1)", "", true},
      {"ftp://files.provider.example/", "", true},
      {"https://user:pw@provider.example/", "", true},
      {"https://provider.example/" + std::string(5000, 'a'), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link.substr(0, 60));
    SubscriptionMeta m;
    m.title = "T";
    m.support_url = c.link;
    m.web_page_url = c.link;
    const std::vector<std::string> lines = normalize_subscription_meta(m, "https://sub.example/");
    EXPECT_EQ(m.support_url, c.stored);
    EXPECT_EQ(m.web_page_url, c.stored);
    ASSERT_EQ(lines.size(), c.dropped ? 2u : 0u);
    if (c.dropped) {
      EXPECT_TRUE(lines[0].starts_with("subscription web page was not stored: ")) << lines[0];
      EXPECT_TRUE(lines[1].starts_with("subscription support was not stored: ")) << lines[1];
      EXPECT_EQ(lines[0].find("provider.example"), std::string::npos) << lines[0];
    }
  }
}

TEST(NormalizeSubscriptionMeta, LongTextsAreBounded) {
  SubscriptionMeta m;
  m.title = std::string(70000, 'T');
  m.profile_title = "\u00e9" + std::string(300, 'P');  // a two-byte first character
  m.announce = std::string(1 << 20, 'a');
  m.premium_features = "{\"x\":\"" + std::string(state::kMaxMetadataText, 'f') + "\"}";
  const std::vector<std::string> lines = normalize_subscription_meta(m, "https://sub.example/");
  EXPECT_EQ(m.title, std::string(kMaxTitleChars, 'T'));
  EXPECT_EQ(m.profile_title, "\u00e9" + std::string(kMaxTitleChars - 1, 'P'));
  EXPECT_EQ(m.announce.size(), kMaxAnnounceChars);
  EXPECT_TRUE(m.premium_features.empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("provider profile was not stored: ")) << lines[0];
  // A profile of the backup's size is kept whole.
  m.premium_features = std::string(state::kMaxMetadataText, 'f');
  EXPECT_TRUE(normalize_subscription_meta(m, "https://sub.example/").empty());
  EXPECT_EQ(m.premium_features.size(), state::kMaxMetadataText);
}

}  // namespace
}  // namespace tovra::subscriptions
