// The DNS client's reply reader on any datagram: it never reads past the
// end, and what it accepts is consistent (an answer's addresses are IPv4
// and without repeats, NXDOMAIN carries none, and only a datagram that
// repeats the question is taken). The identifier is the datagram's own, so
// the reader gets past its first check; the question is a fixed one the
// seeds repeat. The name encoder is fed the same bytes as a host text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/runtime/probes/dns_message.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovra;
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  static const std::string question = *runtime::encode_dns_question("probe.test");
  const std::uint16_t id = size >= 2 ? static_cast<std::uint16_t>((data[0] << 8) | data[1]) : 0;
  const runtime::DnsReply reply = runtime::read_dns_reply(datagram, id, question);
  if (reply.kind != runtime::DnsReply::Kind::ignored) {
    fuzz::check(size >= 12 + question.size() && datagram.substr(12, question.size()) == question,
                "a taken reply repeats the question");
  }
  if (reply.kind == runtime::DnsReply::Kind::no_such_name) fuzz::check(reply.addresses.empty(), "NXDOMAIN has no address");
  for (std::size_t i = 0; i < reply.addresses.size(); ++i) {
    fuzz::check(reply.addresses[i].is_v4(), "answers are IPv4");
    fuzz::check(std::count(reply.addresses.begin(), reply.addresses.end(), reply.addresses[i]) == 1,
                "answers have no repeats");
  }
  if (const auto encoded = runtime::encode_dns_question(datagram)) {
    fuzz::check(encoded->size() <= 253 + 6, "a question holds at most a 253-byte name");
    const std::string query = runtime::dns_query(id, *encoded);
    fuzz::check(runtime::read_dns_reply(query, id, *encoded).kind == runtime::DnsReply::Kind::ignored,
                "a query is not a reply");
  }
  return 0;
}
