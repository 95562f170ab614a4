#include "common/wgconf/awg_rules.h"

#include <array>
#include <utility>
#include <vector>

#include "common/text/text.h"
#include "common/wgconf/messages.h"

// The engine's code each rule answers (package device of amneziawg-go):
// - obf.go newObfChain: an I value is a run of "<name value>" tags split by
//   blanks (strings.Fields); text outside the tags is skipped, an unknown
//   name, an empty tag or a missing ">" refuses the whole value. The
//   builders: obf_bytes.go newBytesObf (hex after an optional "0x", an even
//   number of digits, not empty), obf_rand.go, obf_randchars.go and
//   obf_randdigits.go (strconv.Atoi: a negative size is read and panics in
//   make at the first handshake), obf_timestamp.go (4 bytes, no value).
// - send.go SendHandshakeInitiation: each I packet is one buffer of
//   ObfuscatedLen(0) bytes, then JunkPackets, then the initiation, all
//   handed to one bind.Send; conn/bind_std.go Send writes them into a batch
//   of conn.IdealBatchSize (128) messages and indexes past it beyond that.
// - noise-protocol.go JunkPackets: each of Jc packets is min+fastrandn(max-
//   min) bytes, in uint32: Jmin above Jmax wraps round to gigabytes.
// - send.go: the paddings go in front of the initiation (148 bytes), the
//   response (92) and the cookie reply (64), and in front of every
//   transport message (16 bytes of header, the packet, 16 of tag), which is
//   read into a buffer of MaxSegmentSize (queueconstants_windows.go: 2016
//   bytes on Windows, the smallest the helper runs with).
// - uapi.go mergeWithDevice: H1..H4 (each 1, 2, 3, 4 when not set, as
//   device.go NewDevice leaves them) must not overlap, and a header
//   protection key needs every padding of at least HeaderCipherNonceSize
//   (noise-types.go: 12).
namespace tovra::wgconf {
namespace {

constexpr std::uint64_t kMaxTagSize = 65535;
constexpr std::uint64_t kSendBatch = 128;
constexpr std::uint64_t kTransportBuffer = 2048 - 32;
constexpr std::uint64_t kTransportOverhead = 16 + 16;
constexpr std::uint64_t kHeaderNonce = 12;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The blank-separated fields of a tag's inside.
std::vector<std::string_view> fields_of(std::string_view inside) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < inside.size()) {
    while (i < inside.size() && is_blank(inside[i])) ++i;
    const std::size_t start = i;
    while (i < inside.size() && !is_blank(inside[i])) ++i;
    if (i > start) out.push_back(inside.substr(start, i - start));
  }
  return out;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The bytes one tag sends, or why it is refused.
Result<std::uint64_t> tag_size(std::string_view inside) {
  const std::vector<std::string_view> fields = fields_of(inside);
  if (fields.empty()) return fail(std::string(msg::kAwgTagEmpty));
  const std::string_view name = fields[0];
  const std::string_view value = fields.size() > 1 ? fields[1] : std::string_view();
  const bool sized = name == "r" || name == "rc" || name == "rd";
  if (name != "b" && name != "t" && !sized) return fail(msg::awg_unknown_tag(name));
  if (name == "t") {
    if (fields.size() > 1) return fail(msg::awg_timestamp_value(value));
    return std::uint64_t{4};
  }
  if (fields.size() > 2) return fail(msg::awg_tag_values(name, inside));
  if (name == "b") {
    const std::string_view hex = value.starts_with("0x") ? value.substr(2) : value;
    bool whole = !hex.empty() && hex.size() % 2 == 0;
    for (const char c : hex) whole = whole && is_hex_digit(c);
    if (!whole) return fail(msg::awg_bytes_not_hex(value));
    return std::uint64_t{hex.size() / 2};
  }
  const std::optional<std::uint64_t> n =
      value.find_first_not_of("0123456789") == std::string_view::npos ? text::parse_plus_decimal(value, kMaxTagSize)
                                                                       : std::nullopt;
  if (!n) return fail(msg::awg_size_invalid(name, value));
  return *n;
}

std::optional<std::uint64_t> number_of(const AwgParameter& p) { return text::parse_plus_decimal(text::trim(p.value)); }

struct Range {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
};

Range range_of(std::string_view value) {
  const std::size_t dash = value.find('-');
  const std::uint64_t low = text::parse_plus_decimal(text::trim(value.substr(0, dash))).value_or(0);
  if (dash == std::string_view::npos) return {low, low};
  return {low, text::parse_plus_decimal(text::trim(value.substr(dash + 1))).value_or(low)};
}

std::string range_text(const Range& r) {
  return r.low == r.high ? std::to_string(r.low) : std::to_string(r.low) + "-" + std::to_string(r.high);
}

// The values the rules look at, by short name; absent ones as the engine
// leaves them.
struct Values {
  std::uint64_t jc = 0;
  std::uint64_t jmin = 0;
  std::uint64_t jmax = 0;
  std::array<std::uint64_t, 4> s{};
  std::array<Range, 4> h{{{1, 1}, {2, 2}, {3, 3}, {4, 4}}};
  std::array<bool, 4> h_given{};
  std::vector<std::pair<std::string, std::uint64_t>> packets;  // I1..I5: name, size
  bool header_protection = false;
};

Values values_of(std::span<const AwgParameter> awg) {
  Values v;
  for (const AwgParameter& p : awg) {
    const std::string& n = p.name;
    if (n == "Jc") v.jc = number_of(p).value_or(0);
    if (n == "Jmin") v.jmin = number_of(p).value_or(0);
    if (n == "Jmax") v.jmax = number_of(p).value_or(0);
    const bool two = n.size() == 2 && n[1] >= '1' && n[1] <= '5';
    const std::size_t index = two ? static_cast<std::size_t>(n[1] - '1') : 0;
    if (two && n[0] == 'S' && index < 4) v.s[index] = number_of(p).value_or(0);
    if (two && n[0] == 'H' && index < 4) {
      const Range r = range_of(p.value);
      // A header of 0 is none given (TunnelConfig::awg_engine_lines).
      if (r.low != 0 || r.high != 0) {
        v.h[index] = r;
        v.h_given[index] = true;
      }
    }
    if (two && n[0] == 'I') v.packets.emplace_back(n, awg_packet_size(p.value).value_or(0));
    if (n == "HeaderProtectionKey") v.header_protection = true;
  }
  return v;
}

std::optional<AwgRefusal> junk_refusal(const Values& v, std::uint16_t mtu) {
  if (v.jmin > v.jmax) return AwgRefusal{"Jmin", msg::awg_junk_range_backwards(v.jmin, v.jmax)};
  if (v.jmax > mtu) return AwgRefusal{"Jmax", msg::awg_junk_above_mtu(v.jmax, mtu)};
  const std::uint64_t packets = v.jc + v.packets.size() + 1;
  if (packets > kSendBatch) return AwgRefusal{"Jc", msg::awg_too_many_packets(v.jc, packets, v.packets.size())};
  for (const auto& [name, size] : v.packets) {
    if (size > mtu) return AwgRefusal{name, msg::awg_packet_above_mtu(std::string_view(name).substr(1), size, mtu)};
  }
  return std::nullopt;
}

// The padded handshake message `index` (S1 the initiation, S2 the response,
// S3 the cookie reply) that does not fit the MTU.
std::string padded_above_mtu(std::size_t index, std::uint64_t padding, std::uint64_t size, std::uint16_t mtu) {
  if (index == 0) return msg::awg_initiation_above_mtu(padding, size, mtu);
  if (index == 1) return msg::awg_response_above_mtu(padding, size, mtu);
  return msg::awg_cookie_reply_above_mtu(padding, size, mtu);
}

std::optional<AwgRefusal> padding_refusal(const Values& v, std::uint16_t mtu) {
  // The bytes of each handshake message before its padding.
  constexpr std::uint64_t kHandshake[] = {148, 92, 64};
  for (std::size_t i = 0; i < std::size(kHandshake); ++i) {
    const std::uint64_t size = v.s[i] + kHandshake[i];
    if (size > mtu) return AwgRefusal{"S" + std::to_string(i + 1), padded_above_mtu(i, v.s[i], size, mtu)};
  }
  const std::uint64_t transport = v.s[3] + kTransportOverhead + mtu;
  if (v.s[3] != 0 && transport > kTransportBuffer) {
    return AwgRefusal{"S4", msg::awg_transport_padding_too_large(v.s[3], transport, mtu, kTransportBuffer)};
  }
  if (v.header_protection) {
    for (std::size_t i = 0; i < v.s.size(); ++i) {
      if (v.s[i] < kHeaderNonce) {
        return AwgRefusal{"S" + std::to_string(i + 1), msg::awg_padding_below_nonce(i + 1, v.s[i], kHeaderNonce)};
      }
    }
  }
  return std::nullopt;
}

std::optional<AwgRefusal> header_refusal(const Values& v) {
  for (std::size_t j = 1; j < v.h.size(); ++j) {
    for (std::size_t i = 0; i < j; ++i) {
      if (v.h[i].low > v.h[j].high || v.h[j].low > v.h[i].high) continue;
      // The one the text gives is named, the later one first.
      const std::size_t named = v.h_given[j] ? j : i;
      const std::size_t other = named == j ? i : j;
      // The named one is given: two headers both left at their values (1, 2,
      // 3 and 4) never overlap.
      const std::string other_value =
          v.h_given[other] ? range_text(v.h[other]) : msg::awg_header_left_out(range_text(v.h[other]));
      return AwgRefusal{"H" + std::to_string(named + 1),
                        msg::awg_headers_overlap(named + 1, range_text(v.h[named]), other + 1, other_value)};
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::uint64_t> awg_packet_size(std::string_view chain) {
  std::uint64_t total = 0;
  bool any = false;
  std::string_view rest = chain;
  while (true) {
    const std::size_t open = rest.find('<');
    const std::string_view before = text::trim(rest.substr(0, open));
    if (!before.empty()) return fail(msg::awg_text_outside_tag(before));
    if (open == std::string_view::npos) break;
    const std::size_t close = rest.find('>', open);
    if (close == std::string_view::npos) return fail(std::string(msg::kAwgTagUnclosed));
    TOVRA_ASSIGN(const std::uint64_t size, tag_size(rest.substr(open + 1, close - open - 1)));
    total += size;
    any = true;
    rest.remove_prefix(close + 1);
  }
  if (!any) return fail(std::string(msg::kAwgNoTag));
  return total;
}

std::optional<AwgRefusal> awg_engine_refusal(std::span<const AwgParameter> awg, std::uint16_t mtu) {
  const Values v = values_of(awg);
  if (auto r = junk_refusal(v, mtu)) return r;
  if (auto r = padding_refusal(v, mtu)) return r;
  return header_refusal(v);
}

}  // namespace tovra::wgconf
