#pragma once
// The small DNS client's messages: an A query for one name, and a reader of
// the reply that is bounded everywhere (label count, label types, compression
// pointers, record lengths), since the reply comes from the network.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/ip_address.h"

namespace tovra::runtime {

// The question for `host` (trimmed, trailing dots removed): each label as a
// length byte and its bytes, a zero byte, QTYPE A and QCLASS IN. None when
// the name is not 1..253 bytes of labels of 1..63 letters, digits, "-" and
// "_": such names are left to the system resolver.
std::optional<std::string> encode_dns_question(std::string_view host);

// The 12-byte header (the identifier, only recursion desired, one question)
// followed by the question.
std::string dns_query(std::uint16_t id, std::string_view question);

struct DnsReply {
  enum class Kind : std::uint8_t {
    // Not the answer to this query, or not well formed: passed over.
    ignored,
    // A well-formed answer; `addresses` may be empty (no A record).
    answer,
    // A well-formed NXDOMAIN: the name does not exist.
    no_such_name,
  };
  Kind kind = Kind::ignored;
  std::vector<net::IpAddress> addresses;  // in order, without repeats
};

// Reads one datagram received for the query with `id` and `question`. It
// is ignored when it is shorter than a header, carries another identifier,
// is no response, is truncated, has an RCODE other than 0 or 3, a QDCOUNT
// other than 1, does not repeat the question byte for byte, or breaks while
// its answers are read (a name past the end, more than 128 labels, a label
// type of 64..191, a pointer without its second byte or pointing past the
// end, a record running past the end). The addresses are the A records of
// the question's name or, where it is an alias, of the name its CNAME chain
// leads to (16 aliases at most); records of any other name are passed over.
DnsReply read_dns_reply(std::string_view datagram, std::uint16_t id, std::string_view question);

}  // namespace tovra::runtime
