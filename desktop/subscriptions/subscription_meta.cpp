/*
 * Turns a provider's response headers and body into the metadata of a subscription: titles, links,
 * an announcement and traffic counters. read_subscription_meta takes the headers first, lets a
 * JSON body fill only what they left unset, then adds device notices, and falls back to showing
 * the body as the announcement when no servers came. Header values are read through
 * subscription_header_text, which undoes percent-encoding and prefixed base64.
 * normalize_subscription_meta is a separate, later step on the filled record: it completes the
 * titles, cuts long texts, clears links that fail validation and returns the reasons. The
 * functions share no state beyond the record passed to them by reference.
 */
#include "desktop/subscriptions/subscription_meta.h"

#include <array>
#include <optional>
#include <utility>

#include "common/json/reader.h"
#include "common/json/value.h"
#include "common/text/text.h"
#include "common/url/url.h"
#include "desktop/servers/config_import.h"
#include "desktop/servers/link_decoding.h"
#include "desktop/state/records/settings_validation.h"
#include "desktop/subscriptions/messages.h"

namespace tovra::subscriptions {
namespace {

using state::SubscriptionMeta;

// Accepts tabs and printable ASCII only. A header with raw UTF-8 bytes fails and then reads as
// absent, so non-ASCII text has to arrive percent-encoded or in base64.
bool is_clean_header_value(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  return true;
}

// The rest after a base64 prefix, if the text has one.
std::optional<std::string_view> after_base64_prefix(std::string_view t) {
  // The match is case-sensitive: "BASE64:" counts as no prefix. The returned view points into the
  // caller's text.
  for (std::string_view p : {"base64:", "Base64:", "b64:"})
    if (t.starts_with(p)) return t.substr(p.size());
  return std::nullopt;
}

std::optional<std::string> decode_utf8_base64(std::string_view t) {
  auto bytes = servers::decode_base64_lenient(t);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

// Gives nullopt both without a prefix and when the payload is not base64 of UTF-8 text. A payload
// of blanks gives an empty string instead, which the caller accepts as the value.
std::optional<std::string> decode_prefixed(std::string_view t) {
  auto rest = after_base64_prefix(t);
  if (!rest) return std::nullopt;
  auto decoded = decode_utf8_base64(*rest);
  if (!decoded) return std::nullopt;
  return std::string(text::trim(*decoded));
}

// A test of shape only: both base64 alphabets pass, even mixed, and so does an ordinary word of
// the right length. "MyProviderTitle1" has 16 characters, a multiple of 4, and passes.
bool looks_like_bare_base64(std::string_view t) {
  if (t.size() < 16) return false;
  for (unsigned char c : t) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '/' || c == '=' || c == '_';
    if (!ok) return false;
  }
  return t.size() % 4 == 0 || t.ends_with('=');
}

// The four ranges that digits and letters leave free in printable ASCII; the space (0x20) is not
// among them.
bool is_ascii_punctuation(char32_t cp) {
  return (cp >= 0x21 && cp <= 0x2f) || (cp >= 0x3a && cp <= 0x40) || (cp >= 0x5b && cp <= 0x60) ||
         (cp >= 0x7b && cp <= 0x7e);
}

std::optional<std::uint64_t> read_number(std::string_view t) { return text::parse_plus_decimal(t); }

// Names are tried in order of preference. A header that is blank or not clean reads as empty, so
// it does not hide the next name.
std::string first_header_of(const HeaderMap& h, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    std::string t = subscription_header_text(h, n);
    if (!t.empty()) return t;
  }
  return {};
}

// A value starting with a bracket or brace is taken as JSON as it stands. Otherwise it must be
// URL-safe base64 of UTF-8 text; if that fails too, the header without "x-" is used. What the
// base64 holds is not checked to be JSON.
std::string premium_features_from(const HeaderMap& h) {
  std::string t = subscription_header_text(h, "x-tovra-premium-features");
  if (!t.empty() && (t.front() == '[' || t.front() == '{')) return t;
  if (!t.empty()) {
    auto decoded = text::base64_decode_exact(t, text::Base64Alphabet::url_safe, false);
    if (decoded && text::is_valid_utf8(*decoded)) return *decoded;
  }
  return subscription_header_text(h, "tovra-premium-features");
}

// Reads pairs such as "upload=5; total=9": the first pass takes "upload=5", the second trims "
// total=9" and ends the loop, as no semicolon follows. Keys ignore ASCII case and unknown ones are
// skipped. A repeated key overwrites the earlier number, even when the new value cannot be read.
void read_userinfo(const HeaderMap& h, SubscriptionMeta& meta) {
  const std::string info = subscription_header_text(h, "subscription-userinfo");
  if (info.empty()) return;
  std::string_view rest = info;
  while (true) {
    auto semi = rest.find(';');
    std::string_view part = text::trim(rest.substr(0, semi));
    auto eq = part.find('=');
    const std::string key = text::ascii_lower(text::trim(part.substr(0, eq)));
    // Without the check, a part with no '=' would make eq + 1 wrap to 0 and the whole part would
    // be read as its own value.
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : text::trim(part.substr(eq + 1));
    std::optional<std::uint64_t>* field = key == "upload"     ? &meta.upload
                                          : key == "download" ? &meta.download
                                          : key == "total"    ? &meta.total
                                          : key == "expire"   ? &meta.expire
                                                              : nullptr;
    if (field != nullptr) *field = read_number(value);
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
}

void read_headers(const HeaderMap& h, SubscriptionMeta& meta) {
  meta.title = first_header_of(h, {"profile-title", "profile_title"});
  // read_body may still fill an empty title but does not touch profile_title, which holds header
  // text only until normalize_subscription_meta runs.
  meta.profile_title = meta.title;
  meta.web_page_url = first_header_of(h, {"profile-web-page-url", "profile-webpage-url"});
  meta.support_url = first_header_of(h, {"profile-support-url", "support-url"});
  meta.announce_url = first_header_of(h, {"profile-announce-url"});
  meta.announce = first_header_of(h, {"profile-announce", "announce"});
  meta.update_interval = read_number(subscription_header_text(h, "profile-update-interval"));
  meta.premium_features = premium_features_from(h);
  read_userinfo(h, meta);
}

// Ties a text member to the body keys that can fill it, in order of preference. The key list only
// refers to an array that lives as long as the table it is written in, so an entry must not be
// copied out to outlive that table.
struct TextField {
  std::string SubscriptionMeta::*member;
  std::initializer_list<std::string_view> keys;
};
// The same for counters, where an empty optional means unset and zero is a real value.
struct NumberField {
  std::optional<std::uint64_t> SubscriptionMeta::*member;
  std::initializer_list<std::string_view> keys;
};

// The first key present decides, whatever its value: with {"name": 5, "title": "A"} the caller
// gets the 5, finds no string, and takes no title from that object.
const json::Value* first_present(const json::Object& o, std::initializer_list<std::string_view> keys) {
  for (auto k : keys)
    if (const json::Value* v = o.find(k)) return v;
  return nullptr;
}

// A body that is not JSON, or whose top level is not an object, changes nothing. The candidate
// pointers refer into `doc`, which has to outlive them.
void read_body(std::string_view body, SubscriptionMeta& meta) {
  const std::string normalised = servers::normalize_import_body(body);
  auto doc = json::parse(text::trim(normalised));
  if (!doc) return;
  std::vector<const json::Object*> candidates;
  if (doc->is_object()) {
    candidates.push_back(&doc->as_object());
    for (std::string_view k : {"subscription", "profile", "user", "userInfo", "user_info"})
      if (const json::Value* v = doc->as_object().find(k); v != nullptr && v->is_object())
        candidates.push_back(&v->as_object());
  }
  const TextField texts[] = {
      {&SubscriptionMeta::title, {"profile_title", "profileTitle", "profile-name", "profileName", "name", "title"}},
      {&SubscriptionMeta::announce, {"announce", "profile_announce", "message", "error", "detail"}},
      {&SubscriptionMeta::announce_url, {"announce_url", "announceURL", "profile_announce_url"}},
      {&SubscriptionMeta::web_page_url, {"web_page_url", "webPageURL", "profile_web_page_url"}},
      {&SubscriptionMeta::support_url, {"support_url", "supportURL"}},
  };
  const NumberField numbers[] = {
      {&SubscriptionMeta::upload, {"upload", "uploaded"}},
      {&SubscriptionMeta::download, {"download", "downloaded"}},
      {&SubscriptionMeta::total, {"total", "traffic_total"}},
      {&SubscriptionMeta::expire, {"expire", "expires_at"}},
  };
  // The top-level object comes before the nested ones and filled fields are skipped, so the
  // outermost value wins. A "total" found only in "userInfo" is still used.
  for (const json::Object* c : candidates) {
    for (const auto& f : texts) {
      std::string& field = meta.*f.member;
      if (!field.empty()) continue;
      const json::Value* v = first_present(*c, f.keys);
      if (v != nullptr && v->is_string() && !v->as_string().empty()) field = v->as_string();
    }
    for (const auto& f : numbers) {
      auto& field = meta.*f.member;
      if (field) continue;
      const json::Value* v = first_present(*c, f.keys);
      // Only an unsigned JSON number counts; a quoted one such as "100" is left out.
      if (v != nullptr && v->kind() == json::Kind::Unsigned) field = v->as_unsigned();
    }
  }
}

// Must run after the headers and body are read, so that the notices follow the provider's own
// announcement on a new line. If both flags are set, the two notices form one line. Nothing is
// added when the announcement already holds that same text.
void add_device_notices(const HeaderMap& h, SubscriptionMeta& meta) {
  std::string joined;
  if (text::iequals_ascii(subscription_header_text(h, "x-hwid-not-supported"), "true")) joined = kNoticeHwidNotAccepted;
  if (text::iequals_ascii(subscription_header_text(h, "x-hwid-max-devices-reached"), "true")) {
    if (!joined.empty()) joined += ' ';
    joined += kNoticeHwidLimit;
  }
  if (joined.empty()) return;
  const std::string_view trimmed = text::trim(meta.announce);
  if (trimmed.empty()) {
    meta.announce = joined;
  } else if (meta.announce.find(joined) == std::string::npos) {
    meta.announce = std::string(trimmed) + "\n" + joined;
  }
}

// Finds a message for the user in an answer without servers. Text containing "://" may be links
// rather than a message, so it is not shown. A JSON object with none of the keys below falls
// through and is shown as raw text.
void explain_empty_answer(std::string_view body, SubscriptionMeta& meta) {
  const std::string normalised = servers::normalize_import_body(body);
  const std::string_view t = text::trim(normalised);
  if (t.empty() || t.find("://") != std::string_view::npos) return;
  if (auto doc = json::parse(t); doc && doc->is_object()) {
    // Unlike in read_body, a key with an unfit value is passed over: {"message": "", "status":
    // "expired"} gives "expired".
    for (std::string_view k : {"message", "error", "detail", "status", "reason"}) {
      const json::Value* v = doc->as_object().find(k);
      if (v == nullptr || !v->is_string()) continue;
      const std::string_view s = text::trim(v->as_string());
      if (s.empty()) continue;
      meta.announce = std::string(text::first_code_points(s, 500));
      return;
    }
  }
  std::string joined;
  std::string_view rest = t;
  // Joins at most the first four lines with spaces, so "a\r\nb" becomes "a b".
  for (int line = 0; line < 4; ++line) {
    auto nl = rest.find('\n');
    std::string_view piece = rest.substr(0, nl);
    if (nl != std::string_view::npos && piece.ends_with('\r')) piece.remove_suffix(1);
    if (line > 0) joined += ' ';
    joined += piece;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  meta.announce = std::string(text::first_code_points(joined, 500));
}

}  // namespace

// Rates how little a string looks like readable text; lower is better. Letters, ASCII digits,
// ASCII punctuation and white space other than control characters score 0, and an emoji scores 1.
// The byte 0x01 scores 5: 4 as a control character and 1 for being none of the readable kinds.
std::size_t text_noise_score(std::string_view s) {
  std::size_t score = 0, pos = 0;
  while (pos < s.size()) {
    const char32_t cp = text::next_code_point(s, pos);
    if (text::is_control(cp)) score += 4;
    const bool alphanumeric = text::is_unicode_alphabetic(cp) || (cp >= '0' && cp <= '9');
    if (!alphanumeric && !text::is_unicode_white_space(cp) && !is_ascii_punctuation(cp)) score += 1;
  }
  return score;
}

// Absent, unclean and blank headers all give an empty string, so callers cannot tell them apart.
// "base64:SGVsbG8=" gives "Hello".
std::string subscription_header_text(const HeaderMap& headers, std::string_view name) {
  auto raw = headers.first(name);
  if (!raw || !is_clean_header_value(*raw)) return {};
  std::string t(text::trim(*raw));
  if (t.empty()) return {};
  if (auto decoded = decode_prefixed(t)) return *decoded;
  if (t.find('%') != std::string::npos)
    if (auto pd = servers::percent_decode(t)) t = *pd;
  // Tried a second time because percent-encoding can hide the prefix: "base64%3ASGVsbG8%3D" shows
  // it only once decoded.
  if (auto decoded = decode_prefixed(t)) return *decoded;
  if (!after_base64_prefix(t)) {
    const std::string_view trimmed = text::trim(t);
    if (looks_like_bare_base64(trimmed)) {
      auto decoded = decode_utf8_base64(trimmed);
      if (decoded && text_noise_score(*decoded) < text_noise_score(t)) return std::string(text::trim(*decoded));
    }
  }
  return std::string(text::trim(t));
}

SubscriptionMeta read_subscription_meta(const HeaderMap& headers, std::string_view body, std::size_t server_count) {
  SubscriptionMeta meta;
  read_headers(headers, meta);
  read_body(body, meta);
  add_device_notices(headers, meta);
  // Comes after the device notices on purpose: a notice already explains the missing servers, and
  // the body is then not shown.
  if (server_count == 0 && text::trim(meta.announce).empty()) explain_empty_answer(body, meta);
  // Decoded headers and bodies can carry any byte ("%00", "%1B"): none of
  // it is shown or stored, so every exported backup restores. Line breaks
  // stay where the text has lines.
  for (std::string* t : {&meta.title, &meta.profile_title, &meta.announce_url, &meta.support_url, &meta.web_page_url})
    *t = std::string(text::trim(text::remove_control_characters(*t, "\t")));
  // The line break that add_device_notices puts before a notice has to survive here.
  meta.announce = text::remove_control_characters(meta.announce, "\t\n");
  meta.premium_features = text::remove_control_characters(meta.premium_features, "\t\n\r");
  return meta;
}

namespace {

// The link in the form it is stored, or why it is not.
Result<std::string> storable_link(std::string_view text, std::string_view label) {
  // A blank link is a success with an empty result, so an unset link is not reported as dropped.
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return std::string();
  // "t.me/provider" and "www.provider.example" are web pages the provider
  // wrote without their scheme; anything else with a scheme of its own
  // ("mailto:", "javascript:") then fails the address rules.
  std::string link(trimmed);
  if (link.find("://") == std::string::npos && !text::starts_with_ascii_ci(link, "tg:")) link = "https://" + link;
  TOVRA_TRY(state::validate_provider_link(link, label));
  return link;
}

}  // namespace

// Changes `meta` in place and returns one text for each value it had to clear. Shortened titles
// and announcements are not reported. `address` matters only when both titles are blank.
std::vector<std::string> normalize_subscription_meta(SubscriptionMeta& meta, std::string_view address) {
  if (text::trim(meta.title).empty()) meta.title = std::string(text::trim(meta.profile_title));
  if (text::trim(meta.profile_title).empty()) meta.profile_title = std::string(text::trim(meta.title));
  // Still blank here only if both titles were. The host or default goes into title alone, and
  // profile_title stays empty.
  if (text::trim(meta.title).empty()) {
    auto parsed = url::parse(address);
    if (parsed && parsed->host && !parsed->host->empty())
      meta.title = *parsed->host;
    else
      meta.title = std::string(kDefaultSubscriptionTitle);
  }

  std::vector<std::string> dropped;
  for (std::string* title : {&meta.title, &meta.profile_title}) {
    *title = std::string(text::first_code_points(*title, kMaxTitleChars));
  }
  meta.announce = std::string(text::first_code_points(meta.announce, kMaxAnnounceChars));
  const std::pair<std::string*, std::string_view> links[] = {
      {&meta.web_page_url, state::msg::kWebPageLinkLabel},
      {&meta.support_url, state::msg::kSupportLinkLabel},
      {&meta.announce_url, state::msg::kAnnouncementLinkLabel},
  };
  for (const auto& [link, label] : links) {
    Result<std::string> kept = storable_link(*link, label);
    if (kept) {
      *link = std::move(*kept);
    } else {
      // One bad link costs only itself; the rest of the metadata is kept.
      link->clear();
      dropped.push_back(msg::meta_value_dropped(label, kept.error().message));
    }
  }
  // Cleared whole rather than cut, since the value may be JSON, which a cut would break. This
  // limit counts bytes, while the title and announcement limits count code points.
  if (meta.premium_features.size() > state::kMaxMetadataText) {
    meta.premium_features.clear();
    dropped.push_back(msg::meta_value_dropped("provider profile", msg::kProviderProfileTooLong));
  }
  return dropped;
}

}  // namespace tovra::subscriptions
