#include "desktop/runtime/probes/dns_message.h"

#include <algorithm>

#include "common/text/text.h"

namespace tovra::runtime {

namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr int kMaxLabels = 128;

bool label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::uint16_t u16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]));
}

void put16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

// Moves `at` past one owner name; false when the name is malformed.
bool skip_name(std::string_view msg, std::size_t& at) {
  for (int labels = 0; labels <= kMaxLabels; ++labels) {
    if (at >= msg.size()) return false;
    const auto length = static_cast<unsigned char>(msg[at]);
    if (length == 0) {
      ++at;
      return true;
    }
    if ((length & 0xC0) == 0xC0) {
      if (at + 1 >= msg.size()) return false;
      const std::size_t target = ((length & 0x3Fu) << 8) | static_cast<unsigned char>(msg[at + 1]);
      if (target >= msg.size()) return false;
      at += 2;
      return true;
    }
    if (length >= 64) return false;  // the reserved label types 01 and 10
    at += 1 + length;
  }
  return false;
}

}  // namespace

std::optional<std::string> encode_dns_question(std::string_view host) {
  std::string_view name = text::trim(host);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return std::nullopt;
  std::string question;
  question.reserve(name.size() + 6);
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || !std::all_of(label.begin(), label.end(), label_char)) return std::nullopt;
    question.push_back(static_cast<char>(label.size()));
    question.append(label);
    start = dot + 1;
  }
  question.push_back('\0');
  put16(question, 1);  // A
  put16(question, 1);  // IN
  return question;
}

std::string dns_query(std::uint16_t id, std::string_view question) {
  std::string query;
  query.reserve(kHeaderSize + question.size());
  put16(query, id);
  query.push_back('\x01');  // recursion desired
  query.push_back('\x00');
  put16(query, 1);
  put16(query, 0);
  put16(query, 0);
  put16(query, 0);
  query.append(question);
  return query;
}

DnsReply read_dns_reply(std::string_view msg, std::uint16_t id, std::string_view question) {
  DnsReply ignored;
  if (msg.size() < kHeaderSize || u16(msg, 0) != id) return ignored;
  const auto flags_high = static_cast<unsigned char>(msg[2]);
  const auto flags_low = static_cast<unsigned char>(msg[3]);
  if ((flags_high & 0x80) == 0 || (flags_high & 0x02) != 0) return ignored;  // QR, TC
  const unsigned rcode = flags_low & 0x0F;
  if (rcode != 0 && rcode != 3) return ignored;
  if (u16(msg, 4) != 1) return ignored;
  if (msg.substr(kHeaderSize, question.size()) != question) return ignored;
  if (rcode == 3) return DnsReply{DnsReply::Kind::no_such_name, {}};
  DnsReply reply{DnsReply::Kind::answer, {}};
  std::size_t at = kHeaderSize + question.size();
  for (unsigned count = u16(msg, 6), i = 0; i < count; ++i) {
    if (!skip_name(msg, at)) return ignored;
    if (msg.size() - at < 10) return ignored;
    const std::uint16_t type = u16(msg, at);
    const std::uint16_t klass = u16(msg, at + 2);
    const std::uint16_t length = u16(msg, at + 8);
    at += 10;
    if (msg.size() - at < length) return ignored;
    if (type == 1 && klass == 1 && length == 4) {
      const std::uint32_t value = (static_cast<std::uint32_t>(u16(msg, at)) << 16) | u16(msg, at + 2);
      const net::IpAddress address = net::IpAddress::v4(value);
      if (std::find(reply.addresses.begin(), reply.addresses.end(), address) == reply.addresses.end()) {
        reply.addresses.push_back(address);
      }
    }
    at += length;
  }
  return reply;
}

}  // namespace tovra::runtime
