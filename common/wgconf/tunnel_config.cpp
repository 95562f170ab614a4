#include "common/wgconf/tunnel_config.h"

#include <algorithm>
#include <cstring>

#include "common/text/text.h"
#include "common/text/utf16.h"
#include "common/wgconf/awg_keys.h"
#include "common/wgconf/awg_rules.h"
#include "common/wgconf/conf_lines.h"
#include "common/wgconf/messages.h"

namespace tovra::wgconf {
namespace {

enum class Section { none, interface, peer };

// Long AmneziaWG names and the short ones the engines take.
constexpr std::pair<std::string_view, std::string_view> kAwgAliases[] = {
    {"JunkPacketCount", "Jc"},
    {"JunkPacketMinSize", "Jmin"},
    {"JunkPacketMaxSize", "Jmax"},
    {"InitPacketJunkSize", "S1"},
    {"ResponsePacketJunkSize", "S2"},
    {"InitPacketMagicHeader", "H1"},
    {"ResponsePacketMagicHeader", "H2"},
    {"UnderloadPacketMagicHeader", "H3"},
    {"TransportPacketMagicHeader", "H4"},
};

std::string_view short_awg_name(std::string_view canonical) {
  for (const auto& [from, to] : kAwgAliases) {
    if (from == canonical) return to;
  }
  return canonical;
}

// The text as UTF-8: a UTF-8 byte order mark dropped, UTF-16 with its byte
// order mark converted.
Result<std::string> as_utf8(std::string_view bytes) {
  if (bytes.size() >= 2 && ((bytes[0] == '\xFF' && bytes[1] == '\xFE') || (bytes[0] == '\xFE' && bytes[1] == '\xFF'))) {
    const bool little = bytes[0] == '\xFF';
    bytes.remove_prefix(2);
    if (bytes.size() % 2 != 0) return fail(std::string(msg::kTextNotUtf16));
    std::u16string wide(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < wide.size(); ++i) {
      const auto lo = static_cast<unsigned char>(bytes[2 * i + (little ? 0 : 1)]);
      const auto hi = static_cast<unsigned char>(bytes[2 * i + (little ? 1 : 0)]);
      wide[i] = static_cast<char16_t>(lo | (hi << 8));
    }
    std::string utf8 = text::utf16_to_utf8(wide);
    if (utf8.find("\xEF\xBF\xBD") != std::string::npos) return fail(std::string(msg::kTextNotUtf16));
    return utf8;
  }
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (!text::is_valid_utf8(bytes)) return fail(std::string(msg::kTextNotUtf8));
  return std::string(bytes);
}

class Reader {
 public:
  Result<TunnelConfig> read(std::string_view text);

 private:
  Status entry(std::string_view key, std::string_view value);
  Status interface_entry(std::string_view key, std::string_view lower, std::string_view value);
  Status interface_dns(std::string_view key, std::string_view value);
  Status interface_fwmark(std::string_view key, std::string_view value);
  Status interface_table(std::string_view key, std::string_view value);
  Status interface_awg(std::string_view key, std::string_view name, std::string_view value);
  Status peer_entry(std::string_view key, std::string_view lower, std::string_view value);
  // "line N: [Section] Key: what", `what` one of the texts of a value's
  // refusal; only inside a section.
  std::unexpected<Error> bad(std::string_view key, std::string_view what) const;

  // The engine's rules for the parameters together, once the MTU is known.
  Status check_awg_parameters() const;

  TunnelConfig config_;
  // Where each AmneziaWG parameter's line is, and its key as written, by
  // short name.
  struct AwgLine {
    std::string name;
    std::string key;
    std::size_t line = 0;
  };
  std::vector<AwgLine> awg_lines_;
  Section section_ = Section::none;
  bool has_private_key_ = false;
  std::vector<bool> has_public_key_;
  std::size_t line_number_ = 0;
};

std::unexpected<Error> Reader::bad(std::string_view key, std::string_view what) const {
  if (section_ == Section::peer) return fail(msg::peer_line_refused(line_number_, key, what));
  return fail(msg::interface_line_refused(line_number_, key, what));
}

std::optional<std::uint64_t> parse_number(std::string_view s, std::uint64_t max) {
  return text::parse_plus_decimal(s, max);
}

std::optional<net::IpPrefix> parse_prefix_item(std::string_view item) { return net::parse_ip_prefix(item); }

// Comma lists: every item counts; an empty one is a fault.
template <class F>
Status each_item(std::string_view value, F&& f) {
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = value.find(',', start);
    const std::string_view item =
        text::trim(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    TOVRA_TRY(f(item));
    if (comma == std::string_view::npos) return ok();
    start = comma + 1;
  }
}

std::optional<PeerEndpoint> parse_endpoint(std::string_view value) {
  const std::optional<EndpointParts> parts = split_endpoint(value);
  if (!parts || parts->host.empty()) return std::nullopt;
  if (parts->bracketed && !net::parse_ipv6(parts->host)) return std::nullopt;
  for (const char c : parts->host) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F || c == ',' || c == '/' || c == '[' || c == ']') return std::nullopt;
  }
  return PeerEndpoint{std::string(parts->host), parts->port};
}

// How the engine reads an AmneziaWG parameter: a 32-bit count, a 16-bit
// padding size, a 32-bit number or range "low-high" (the magic headers, the
// timings and the content padding), a flag, a 32-byte key in hex, or a packet
// template (I1..I5) that the engine reads itself.
enum class AwgForm { count, size, range, flag, key, chain };

struct AwgEngineParameter {
  std::string_view name;        // the short name of the text
  std::string_view engine_key;  // the engine's control protocol key
  AwgForm form;
};

constexpr AwgEngineParameter kAwgEngineParameters[] = {
    {"Jc", "jc", AwgForm::count},
    {"Jmin", "jmin", AwgForm::count},
    {"Jmax", "jmax", AwgForm::count},
    {"S1", "s1", AwgForm::size},
    {"S2", "s2", AwgForm::size},
    {"S3", "s3", AwgForm::size},
    {"S4", "s4", AwgForm::size},
    {"H1", "h1", AwgForm::range},
    {"H2", "h2", AwgForm::range},
    {"H3", "h3", AwgForm::range},
    {"H4", "h4", AwgForm::range},
    {"I1", "i1", AwgForm::chain},
    {"I2", "i2", AwgForm::chain},
    {"I3", "i3", AwgForm::chain},
    {"I4", "i4", AwgForm::chain},
    {"I5", "i5", AwgForm::chain},
    {"RekeyTimeout", "rekey_timeout", AwgForm::range},
    {"RekeyAfterTime", "rekey_after_time", AwgForm::range},
    {"RejectAfterTime", "reject_after_time", AwgForm::range},
    {"KeepaliveTimeout", "keepalive_timeout", AwgForm::range},
    {"MaxHandshakeAttempts", "max_handshake_attempts", AwgForm::range},
    {"ContentPaddingAddition", "content_padding_addition", AwgForm::range},
    {"RandomTrailers", "random_trailers", AwgForm::flag},
    {"DisableCookies", "disable_cookies", AwgForm::flag},
    {"HeaderProtectionKey", "header_protection_key", AwgForm::key},
};

const AwgEngineParameter* awg_engine_parameter(std::string_view name) {
  for (const AwgEngineParameter& p : kAwgEngineParameters) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// A header protection key: base64 as `awg genkey` writes it, or 64 hex
// digits; the engine takes hex.
std::optional<std::string> hex_key_value(std::string_view value) {
  if (value.size() == 64 && value.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos) {
    return text::ascii_lower(value);
  }
  const std::optional<WgKey> key = parse_key(value);
  if (!key) return std::nullopt;
  return text::hex_lower(std::string_view(reinterpret_cast<const char*>(key->data()), key->size()));
}

// The value in the form the engine reads, or nothing when the engine would
// refuse it.
std::optional<std::string> awg_engine_value(AwgForm form, std::string_view value) {
  switch (form) {
    case AwgForm::count:
    case AwgForm::size: {
      const auto n = parse_number(value, form == AwgForm::size ? 65535 : UINT32_MAX);
      return n ? std::optional<std::string>(std::to_string(*n)) : std::nullopt;
    }
    case AwgForm::range: {
      const std::size_t dash = value.find('-');
      const auto low = parse_number(text::trim(value.substr(0, dash)), UINT32_MAX);
      if (!low) return std::nullopt;
      if (dash == std::string_view::npos) return std::to_string(*low);
      const auto high = parse_number(text::trim(value.substr(dash + 1)), UINT32_MAX);
      if (!high || *high < *low) return std::nullopt;
      return std::to_string(*low) + "-" + std::to_string(*high);
    }
    case AwgForm::flag:
      for (const std::string_view t : {"true", "t", "1"}) {
        if (text::iequals_ascii(value, t)) return std::string("true");
      }
      for (const std::string_view f : {"false", "f", "0"}) {
        if (text::iequals_ascii(value, f)) return std::string("false");
      }
      return std::nullopt;
    case AwgForm::key:
      return hex_key_value(value);
    case AwgForm::chain:
      // One line of the control protocol.
      if (text::has_control_characters(value)) return std::nullopt;
      return std::string(value);
  }
  return std::nullopt;
}

// A mark in decimal or "0x" and up to eight hex digits.
std::optional<std::uint32_t> parse_fwmark(std::string_view value) {
  if (!text::starts_with_ascii_ci(value, "0x") || value.size() <= 2 || value.size() > 10) {
    const auto n = parse_number(value, UINT32_MAX);
    return n ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*n)) : std::nullopt;
  }
  std::uint32_t v = 0;
  for (const char c : value.substr(2)) {
    const int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  return v;
}

Status Reader::interface_entry(std::string_view key, std::string_view lower, std::string_view value) {
  TunnelInterface& in = config_.interface;
  if (lower == "privatekey") {
    const std::optional<WgKey> k = parse_key(value);
    if (!k) return bad(key, msg::kNotValidKey);
    in.private_key = *k;
    has_private_key_ = true;
    return ok();
  }
  if (lower == "address") {
    return each_item(value, [&](std::string_view item) -> Status {
      const std::optional<net::IpPrefix> p = parse_prefix_item(item);
      if (!p) return bad(key, msg::not_an_address(item));
      in.addresses.push_back(*p);
      return ok();
    });
  }
  if (lower == "dns") return interface_dns(key, value);
  if (lower == "listenport") {
    const auto n = parse_number(value, 65535);
    if (!n) return bad(key, msg::not_a_port(value));
    in.listen_port = static_cast<std::uint16_t>(*n);
    return ok();
  }
  if (lower == "mtu") {
    const auto n = parse_number(value, 65535);
    if (!n || *n < 576) return bad(key, msg::not_an_mtu(value));
    in.mtu = static_cast<std::uint16_t>(*n);
    return ok();
  }
  if (lower == "fwmark") return interface_fwmark(key, value);
  if (lower == "table") return interface_table(key, value);
  if (lower == "saveconfig") {
    if (!text::iequals_ascii(value, "true") && !text::iequals_ascii(value, "false")) {
      return bad(key, msg::not_true_or_false(value));
    }
    return ok();
  }
  if (const auto awg = normalize_awg_key(key)) return interface_awg(key, short_awg_name(awg->first), value);
  return bad(key, msg::kUnknownKey);
}

// Servers by address, anything else a search domain.
Status Reader::interface_dns(std::string_view key, std::string_view value) {
  TunnelInterface& in = config_.interface;
  return each_item(value, [&](std::string_view item) -> Status {
    if (item.empty()) return bad(key, msg::kEmptyItem);
    if (const std::optional<net::IpAddress> a = net::parse_ip_address(item)) {
      in.dns_servers.push_back(*a);
    } else if (item.find_first_of(" \t/\\[]=") == std::string_view::npos && !text::has_control_characters(item)) {
      in.dns_search.emplace_back(item);
    } else {
      return bad(key, msg::not_address_or_search_domain(item));
    }
    return ok();
  });
}

Status Reader::interface_fwmark(std::string_view key, std::string_view value) {
  if (text::iequals_ascii(value, "off")) {
    config_.interface.fwmark.reset();
    return ok();
  }
  const std::optional<std::uint32_t> mark = parse_fwmark(value);
  if (!mark) return bad(key, msg::not_a_mark(value));
  config_.interface.fwmark = *mark;
  return ok();
}

Status Reader::interface_table(std::string_view key, std::string_view value) {
  TunnelInterface& in = config_.interface;
  if (text::iequals_ascii(value, "off")) {
    in.routes_enabled = false;
    in.table.reset();
  } else if (text::iequals_ascii(value, "auto")) {
    in.routes_enabled = true;
    in.table.reset();
  } else if (const auto n = parse_number(value, UINT32_MAX)) {
    in.routes_enabled = true;
    in.table = static_cast<std::uint32_t>(*n);
  } else {
    return bad(key, msg::not_a_table(value));
  }
  return ok();
}

// An AmneziaWG parameter under its short name; a later one replaces an
// earlier one of the same name.
Status Reader::interface_awg(std::string_view key, std::string_view name, std::string_view value) {
  const AwgEngineParameter* engine = awg_engine_parameter(name);
  if (engine == nullptr) return bad(key, msg::kEngineDoesNotRead);
  if (value.empty() || !awg_engine_value(engine->form, value)) {
    return bad(key, msg::invalid_value(value));
  }
  if (engine->form == AwgForm::chain) {
    if (const Result<std::uint64_t> size = awg_packet_size(value); !size) return bad(key, size.error().message);
  }
  auto& list = config_.interface.awg;
  list.erase(std::remove_if(list.begin(), list.end(), [&](const AwgParameter& p) { return p.name == name; }),
             list.end());
  list.push_back(AwgParameter{std::string(name), std::string(value)});
  std::erase_if(awg_lines_, [&](const AwgLine& l) { return l.name == name; });
  awg_lines_.push_back(AwgLine{std::string(name), std::string(key), line_number_});
  return ok();
}

Status Reader::peer_entry(std::string_view key, std::string_view lower, std::string_view value) {
  TunnelPeer& peer = config_.peers.back();
  if (lower == "publickey") {
    const std::optional<WgKey> k = parse_key(value);
    if (!k) return bad(key, msg::kNotValidKey);
    peer.public_key = *k;
    has_public_key_.back() = true;
    return ok();
  }
  if (lower == "presharedkey") {
    const std::optional<WgKey> k = parse_key(value);
    if (!k) return bad(key, msg::kNotValidKey);
    peer.preshared_key = *k;
    return ok();
  }
  if (lower == "allowedips") {
    return each_item(value, [&](std::string_view item) -> Status {
      const std::optional<net::IpPrefix> p = parse_prefix_item(item);
      if (!p) return bad(key, msg::not_a_network(item));
      peer.allowed_ips.push_back(net::masked(*p));
      return ok();
    });
  }
  if (lower == "endpoint") {
    const std::optional<PeerEndpoint> e = parse_endpoint(value);
    if (!e) return bad(key, msg::not_host_port(value));
    peer.endpoint = *e;
    return ok();
  }
  if (lower == "persistentkeepalive") {
    if (text::iequals_ascii(value, "off")) {
      peer.persistent_keepalive = 0;
      return ok();
    }
    const auto n = parse_number(value, 65535);
    if (!n) return bad(key, msg::not_a_keepalive(value));
    peer.persistent_keepalive = static_cast<std::uint16_t>(*n);
    return ok();
  }
  if (lower == "reserved") {
    std::array<std::uint8_t, 3> bytes{};
    std::size_t count = 0;
    TOVRA_TRY(each_item(value, [&](std::string_view item) -> Status {
      const auto n = parse_number(item, 255);
      if (!n || count == 3) return bad(key, msg::not_three_bytes(value));
      bytes[count++] = static_cast<std::uint8_t>(*n);
      return ok();
    }));
    if (count != 3) return bad(key, msg::not_three_bytes(value));
    peer.reserved = bytes;
    return ok();
  }
  return bad(key, msg::kUnknownKey);
}

Status Reader::entry(std::string_view key, std::string_view value) {
  const std::string lower = text::ascii_lower(key);
  if (is_hook_key(key)) return fail(msg::hook_command_key(key));
  if (section_ == Section::none) return fail(msg::key_outside_section(line_number_, key));
  if (value.empty()) return bad(key, msg::kNoValue);
  if (section_ == Section::interface) return interface_entry(key, lower, value);
  return peer_entry(key, lower, value);
}

Result<TunnelConfig> Reader::read(std::string_view text) {
  bool seen_interface = false;
  LineSplitter lines(text);
  for (std::string_view raw; lines.next(raw);) {
    ++line_number_;
    std::string_view line = text::trim(raw);
    if (line.starts_with(';')) continue;
    line = text::trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    if (line.front() == '[') {
      const std::string_view name = section_name(line);
      if (line.back() == ']' && text::iequals_ascii(name, "interface")) {
        // A second [Interface] would silently mix two devices' settings.
        if (seen_interface) return fail(msg::second_interface(line_number_));
        seen_interface = true;
        section_ = Section::interface;
      } else if (line.back() == ']' && text::iequals_ascii(name, "peer")) {
        section_ = Section::peer;
        config_.peers.emplace_back();
        has_public_key_.push_back(false);
      } else {
        return fail(msg::unknown_section(line_number_, line));
      }
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return fail(msg::not_key_value_line(line_number_));
    }
    TOVRA_TRY(entry(text::trim(line.substr(0, eq)), text::trim(line.substr(eq + 1))));
  }
  if (!seen_interface) return fail(std::string(msg::kInterfaceMissing));
  if (!has_private_key_) return fail(std::string(msg::kPrivateKeyMissing));
  for (std::size_t i = 0; i < config_.peers.size(); ++i) {
    if (!has_public_key_[i]) return fail(msg::public_key_missing(i + 1));
  }
  TOVRA_TRY(check_awg_parameters());
  return std::move(config_);
}

Status Reader::check_awg_parameters() const {
  const std::optional<AwgRefusal> refused =
      awg_engine_refusal(config_.interface.awg, config_.interface.mtu.value_or(kDefaultTunnelMtu));
  if (!refused) return ok();
  for (const AwgLine& l : awg_lines_) {
    if (l.name == refused->name) {
      return fail(msg::interface_line_refused(l.line, l.key, refused->reason));
    }
  }
  // A parameter the text leaves out, as the engine takes it.
  return fail(msg::interface_parameter_refused(refused->name, refused->reason));
}

}  // namespace

std::string TunnelConfig::awg_engine_lines() const {
  std::string out;
  for (const AwgParameter& p : interface.awg) {
    const AwgEngineParameter* engine = awg_engine_parameter(p.name);
    const std::optional<std::string> value = engine ? awg_engine_value(engine->form, p.value) : std::nullopt;
    // The reading let only such values in.
    if (!value) continue;
    // A magic header of 0 is no header given, as in the texts' own
    // convention (every parameter 0 or absent is plain WireGuard); the
    // engine would take it as the number 0 and no longer speak to a plain
    // peer.
    const bool header = p.name.size() == 2 && p.name[0] == 'H';
    if (header && (*value == "0" || *value == "0-0")) continue;
    out += std::string(engine->engine_key) + "=" + *value + "\n";
  }
  return out;
}

Result<TunnelConfig> parse_tunnel_config(std::string_view bytes) {
  if (bytes.size() > kMaxTunnelConfigBytes) return fail(std::string(msg::kTextTooLarge));
  TOVRA_ASSIGN(const std::string text, as_utf8(bytes));
  if (text.find('\0') != std::string::npos) return fail(std::string(msg::kTextHoldsNul));
  return Reader().read(text);
}

std::string key_text(const WgKey& key) {
  return text::base64_encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

std::optional<WgKey> parse_key(std::string_view value) {
  std::string padded(value);
  const bool has_padding = padded.find('=') != std::string::npos;
  if (!has_padding) {
    while (padded.size() % 4 != 0) padded.push_back('=');
  }
  std::optional<std::string> bytes;
  for (const auto alphabet : {text::Base64Alphabet::standard, text::Base64Alphabet::url_safe}) {
    if (!bytes) bytes = text::base64_decode_exact(padded, alphabet, true);
  }
  if (!bytes || bytes->size() != 32) return std::nullopt;
  WgKey key{};
  std::memcpy(key.data(), bytes->data(), key.size());
  return key;
}

}  // namespace tovra::wgconf
