#include "desktop/servers/link_decoding.h"

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "common/text/hex.h"
#include "common/text/text.h"
#include "common/url/url.h"
#include "desktop/servers/query_map.h"
#include "desktop/servers/runnable_check.h"

namespace tovra::servers {
namespace {

struct CountryKeyword {
  std::string_view keyword;
  std::string_view code;
};

// Order matters: the first row found in the text wins, wherever it occurs.
constexpr std::array<CountryKeyword, 67> kCountryKeywords = {{
    {"эстони", "EE"}, {"estonia", "EE"}, {" ee ", "EE"}, {"ee.", "EE"}, {"ee-", "EE"},
    {"нидерланд", "NL"}, {"netherlands", "NL"}, {"holland", "NL"}, {" nl", "NL"}, {"nl.", "NL"},
    {"швеци", "SE"}, {"sweden", "SE"}, {" se", "SE"}, {"se.", "SE"},
    {"росси", "RU"}, {"russia", "RU"}, {" ru", "RU"}, {"ru.", "RU"},
    {"польш", "PL"}, {"poland", "PL"}, {" pl", "PL"}, {"pl.", "PL"},
    {"герман", "DE"}, {"germany", "DE"}, {" de", "DE"}, {"de.", "DE"},
    {"финлян", "FI"}, {"finland", "FI"}, {" fi", "FI"}, {"fi.", "FI"},
    {"франц", "FR"}, {"france", "FR"}, {" fr", "FR"}, {"fr.", "FR"},
    {"латви", "LV"}, {"latvia", "LV"}, {" lv", "LV"},
    {"литв", "LT"}, {"lithuan", "LT"}, {" lt", "LT"},
    {"британ", "GB"}, {"united kingdom", "GB"}, {"london", "GB"}, {" uk", "GB"}, {" gb", "GB"},
    {"сша", "US"}, {"usa", "US"}, {"united states", "US"}, {" us", "US"},
    {"турци", "TR"}, {"turkey", "TR"}, {" tr", "TR"},
    {"чех", "CZ"}, {"czech", "CZ"}, {" cz", "CZ"},
    {"япон", "JP"}, {"japan", "JP"}, {" jp", "JP"},
    {"сингап", "SG"}, {"singapore", "SG"}, {" sg", "SG"},
    {"румын", "RO"}, {"romania", "RO"}, {" ro", "RO"},
    {"молдав", "MD"}, {"moldova", "MD"}, {" md", "MD"},
}};

constexpr char32_t kRegionalIndicatorA = 0x1F1E6;
constexpr char32_t kRegionalIndicatorZ = 0x1F1FF;
constexpr char32_t kGlobe = 0x1F310;

bool is_regional_indicator(char32_t cp) { return cp >= kRegionalIndicatorA && cp <= kRegionalIndicatorZ; }

std::string flag_of(std::string_view code) {
  std::string flag;
  for (const char c : code) text::append_utf8(flag, kRegionalIndicatorA + static_cast<char32_t>(c - 'A'));
  return flag;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  if (text.find('%') == std::string_view::npos) {
    if (!text::is_valid_utf8(text)) return std::nullopt;
    return std::string(text);
  }
  // Decoding never lengthens the text: write into a buffer of its size.
  std::string out(text.size(), '\0');
  char* w = out.data();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const auto a = static_cast<unsigned char>(text[i + 1]);
      const auto b = static_cast<unsigned char>(text[i + 2]);
      // Two bytes that split a multi-byte character make the whole text
      // undecodable (two ASCII bytes never do).
      if ((a | b) >= 0x80 && !text::is_valid_utf8(text.substr(i + 1, 2))) return std::nullopt;
      const int hi = text::hex_digit_value(static_cast<char>(a));
      const int lo = text::hex_digit_value(static_cast<char>(b));
      if (hi >= 0 && lo >= 0) {
        *w++ = static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    *w++ = c;
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
  if (!text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::optional<std::string> decode_base64_lenient(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  std::string compact;
  compact.reserve(trimmed.size() + 3);
  for (const char c : trimmed) {
    if (c != ' ' && c != '\r' && c != '\n') compact.push_back(c);
  }
  if (compact.empty()) return std::nullopt;
  std::string padded = compact;
  while (padded.size() % 4 != 0) padded.push_back('=');
  if (auto bytes = text::base64_decode_exact(padded, text::Base64Alphabet::standard, true)) return bytes;
  if (auto bytes = text::base64_decode_exact(padded, text::Base64Alphabet::url_safe, true)) return bytes;
  return text::base64_decode_exact(compact, text::Base64Alphabet::url_safe, false);
}

CountryGuess guess_country(std::string_view name, std::string_view host) {
  // A flag already in the name is taken as it stands.
  std::size_t pos = 0;
  bool previous_indicator = false;
  std::size_t previous_start = 0;
  while (pos < name.size()) {
    const std::size_t start = pos;
    const char32_t cp = text::next_code_point(name, pos);
    const bool indicator = is_regional_indicator(cp);
    if (indicator && previous_indicator) {
      std::string_view first = name.substr(previous_start, start - previous_start);
      std::string_view second = name.substr(start, pos - start);
      std::size_t p = 0;
      const char32_t a = text::next_code_point(first, p);
      CountryGuess guess;
      guess.country_code.push_back(static_cast<char>('A' + (a - kRegionalIndicatorA)));
      guess.country_code.push_back(static_cast<char>('A' + (cp - kRegionalIndicatorA)));
      guess.flag.append(first);
      guess.flag.append(second);
      return guess;
    }
    previous_indicator = indicator;
    previous_start = start;
  }

  std::string joined;
  joined.reserve(name.size() + host.size() + 1);
  joined.append(name);
  joined.push_back(' ');
  joined.append(host);
  const std::string lowered = text::unicode_lower(joined);
  for (const CountryKeyword& row : kCountryKeywords) {
    if (lowered.find(row.keyword) != std::string::npos) {
      return CountryGuess{std::string(row.code), flag_of(row.code)};
    }
  }
  std::string globe;
  text::append_utf8(globe, kGlobe);
  return CountryGuess{"VPN", std::move(globe)};
}

std::vector<std::pair<std::string, std::string>> link_query_pairs(std::string_view query) {
  // Most links have no "&amp;": their query is read where it stands.
  if (query.find("&amp;") == std::string_view::npos) return url::parse_form_urlencoded(query);
  return url::parse_form_urlencoded(unescape_html_separators(query));
}

TovraServer make_link_server(std::uint64_t position, ImportCheck check, std::string protocol, std::string name,
                             std::string address, std::uint16_t port, json::Object raw) {
  TovraServer server;
  server.id = "srv-" + std::to_string(position + 1);
  server.order = position;
  CountryGuess country = guess_country(name, address);
  server.country_code = std::move(country.country_code);
  server.flag = std::move(country.flag);
  raw.set("tag", json::Value(name));
  const json::Value outbound(std::move(raw));
  server.raw = outbound;
  server.tag = name;
  server.name = std::move(name);
  server.protocol = std::move(protocol);
  server.address = std::move(address);
  server.port = port;
  server.available = true;
  if (check == ImportCheck::run) {
    server.link_parse.checked = true;
    if (std::optional<std::string> refusal = import_refusal(server, outbound)) {
      server.link_parse.refusal = std::make_shared<const std::string>(std::move(*refusal));
    }
  }
  return server;
}

}  // namespace tovra::servers
