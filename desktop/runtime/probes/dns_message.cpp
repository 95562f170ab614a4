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

// The longest CNAME chain followed from the question's name.
constexpr int kMaxChain = 16;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Reads the name at `at`, following compression pointers, as its labels in
// lower case each followed by a dot ("www.example.test."), and moves `at`
// past the name where it was written. False when the name is malformed:
// past the end, more than 128 labels and pointers, a reserved label type.
bool read_name(std::string_view msg, std::size_t& at, std::string& name) {
  name.clear();
  std::size_t pos = at;
  bool jumped = false;
  for (int steps = 0; steps <= kMaxLabels; ++steps) {
    if (pos >= msg.size()) return false;
    const auto length = static_cast<unsigned char>(msg[pos]);
    if (length == 0) {
      if (!jumped) at = pos + 1;
      return true;
    }
    if ((length & 0xC0) == 0xC0) {
      if (pos + 1 >= msg.size()) return false;
      const std::size_t target = ((length & 0x3Fu) << 8) | static_cast<unsigned char>(msg[pos + 1]);
      if (target >= msg.size()) return false;
      if (!jumped) at = pos + 2;
      jumped = true;
      pos = target;
      continue;
    }
    if (length >= 64) return false;  // the reserved label types 01 and 10
    if (msg.size() - pos - 1 < length) return false;
    for (const char c : msg.substr(pos + 1, length)) name.push_back(lower(c));
    name.push_back('.');
    pos += 1 + length;
  }
  return false;
}

struct Record {
  std::string owner;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  std::size_t data = 0;  // where its data begins in the message
  std::uint16_t length = 0;
};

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
  std::vector<Record> records;
  std::size_t at = kHeaderSize + question.size();
  for (unsigned count = u16(msg, 6), i = 0; i < count; ++i) {
    Record r;
    if (!read_name(msg, at, r.owner)) return ignored;
    if (msg.size() - at < 10) return ignored;
    r.type = u16(msg, at);
    r.klass = u16(msg, at + 2);
    r.length = u16(msg, at + 8);
    at += 10;
    if (msg.size() - at < r.length) return ignored;
    r.data = at;
    at += r.length;
    records.push_back(std::move(r));
  }

  // Only the records of the question's name count, and where it is an alias,
  // those of the name it stands for, alias by alias: an answer may carry
  // addresses of other names that the asker never asked for.
  std::string name;
  std::size_t question_at = 0;
  if (!read_name(question, question_at, name)) return ignored;
  DnsReply reply{DnsReply::Kind::answer, {}};
  for (int hop = 0; hop <= kMaxChain; ++hop) {
    const Record* alias = nullptr;
    for (const Record& r : records) {
      if (r.klass != 1 || r.owner != name) continue;
      if (r.type == 1 && r.length == 4) {
        const std::uint32_t value = (static_cast<std::uint32_t>(u16(msg, r.data)) << 16) | u16(msg, r.data + 2);
        const net::IpAddress address = net::IpAddress::v4(value);
        if (std::find(reply.addresses.begin(), reply.addresses.end(), address) == reply.addresses.end()) {
          reply.addresses.push_back(address);
        }
      } else if (r.type == 5 && alias == nullptr) {
        alias = &r;
      }
    }
    if (!reply.addresses.empty() || alias == nullptr) break;
    std::size_t target_at = alias->data;
    std::string target;
    if (!read_name(msg, target_at, target) || target_at > alias->data + alias->length) return ignored;
    name = std::move(target);
  }
  return reply;
}

}  // namespace tovra::runtime
