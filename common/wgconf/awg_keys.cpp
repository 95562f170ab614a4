#include "common/wgconf/awg_keys.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/text/text.h"

namespace tovra::wgconf {
namespace {

struct AwgKeyRow {
  std::string_view reduced;
  std::string_view canonical;
  int generation;
};

constexpr std::array<AwgKeyRow, 34> kAwgKeys{{
    {"jc", "Jc", 2},
    {"jmin", "Jmin", 2},
    {"jmax", "Jmax", 2},
    {"s1", "S1", 2},
    {"s2", "S2", 2},
    {"s3", "S3", 2},
    {"s4", "S4", 2},
    {"h1", "H1", 2},
    {"h2", "H2", 2},
    {"h3", "H3", 2},
    {"h4", "H4", 2},
    {"i1", "I1", 2},
    {"i2", "I2", 2},
    {"i3", "I3", 2},
    {"i4", "I4", 2},
    {"i5", "I5", 2},
    {"junkpacketcount", "JunkPacketCount", 2},
    {"junkpacketminsize", "JunkPacketMinSize", 2},
    {"junkpacketmaxsize", "JunkPacketMaxSize", 2},
    {"initpacketjunksize", "InitPacketJunkSize", 2},
    {"responsepacketjunksize", "ResponsePacketJunkSize", 2},
    {"initpacketmagicheader", "InitPacketMagicHeader", 2},
    {"responsepacketmagicheader", "ResponsePacketMagicHeader", 2},
    {"underloadpacketmagicheader", "UnderloadPacketMagicHeader", 2},
    {"transportpacketmagicheader", "TransportPacketMagicHeader", 2},
    {"rekeytimeout", "RekeyTimeout", 3},
    {"rekeyaftertime", "RekeyAfterTime", 3},
    {"rejectaftertime", "RejectAfterTime", 3},
    {"keepalivetimeout", "KeepaliveTimeout", 3},
    {"maxhandshakeattempts", "MaxHandshakeAttempts", 3},
    {"randomtrailers", "RandomTrailers", 3},
    {"disablecookies", "DisableCookies", 3},
    {"headerprotectionkey", "HeaderProtectionKey", 3},
    {"contentpaddingaddition", "ContentPaddingAddition", 3},
}};

constexpr std::size_t kLongestAwgKey = 26;  // "underloadpacketmagicheader"

// First letters of the reduced keys: most keys of a text or a link query are
// turned away by their first letter.
constexpr std::uint32_t kAwgFirstLetters = [] {
  std::uint32_t mask = 0;
  for (const AwgKeyRow& row : kAwgKeys) mask |= 1u << (row.reduced[0] - 'a');
  return mask;
}();

}  // namespace

std::optional<std::pair<std::string, int>> normalize_awg_key(std::string_view key) {
  char reduced[kLongestAwgKey];
  std::size_t n = 0;
  for (const char c : key) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!digit && !letter) continue;
    if (n == kLongestAwgKey) return std::nullopt;
    const char lower = text::ascii_lower(c);
    if (n == 0 && (digit || (kAwgFirstLetters & (1u << (lower - 'a'))) == 0)) return std::nullopt;
    reduced[n++] = lower;
  }
  const std::string_view r(reduced, n);
  for (const AwgKeyRow& row : kAwgKeys) {
    if (row.reduced == r) return std::pair<std::string, int>(std::string(row.canonical), row.generation);
  }
  return std::nullopt;
}

}  // namespace tovra::wgconf
