// Which addresses a DNS answer gives: the A records of the asked name or of
// the names its CNAME chain leads to, never those of any other name the
// answer happens to carry.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/runtime/probes/dns_message.h"

namespace tovra::runtime {
namespace {

std::string be16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

// A name in wire form: "a.test" gives "\1a\4test\0".
std::string wire(const std::string& name) {
  std::string out;
  std::size_t start = 0;
  while (start < name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    out.push_back(static_cast<char>(dot - start));
    out += name.substr(start, dot - start);
    start = dot + 1;
  }
  out.push_back('\0');
  return out;
}

std::string record(const std::string& owner, std::uint16_t type, const std::string& data) {
  return owner + be16(type) + be16(1) + std::string("\0\0\0\x3C", 4) + be16(static_cast<std::uint16_t>(data.size())) +
         data;
}
std::string a(const std::string& owner, unsigned char last) { return record(owner, 1, std::string("\xC0\x00\x02", 3) + static_cast<char>(last)); }
std::string cname(const std::string& owner, const std::string& target) { return record(owner, 5, target); }

// The pointer to the question's name, right after the header.
const std::string kQname("\xC0\x0C", 2);

struct Case {
  const char* label;
  std::vector<std::string> records;
  std::vector<int> addresses;  // last bytes of 192.0.2.x
};

TEST(DnsReply, AddressesComeFromTheQuestionsNameAndItsAliasChainOnly) {
  const std::string question = *encode_dns_question("www.Example.test");
  const std::string cdn = wire("edge.cdn.test");
  const std::string origin = wire("origin.cdn.test");
  // "edge.cdn.test" again, as a pointer into the first record's data.
  const std::size_t first_data = 12 + question.size() + kQname.size() + 10;
  const std::string cdn_pointer{static_cast<char>(0xC0 | (first_data >> 8)), static_cast<char>(first_data & 0xFF)};
  const std::vector<Case> cases = {
      {"the name itself", {a(kQname, 1), a(kQname, 2), a(kQname, 1)}, {1, 2}},
      {"its own name in other letter case", {a(wire("WWW.example.TEST"), 3)}, {3}},
      {"an alias chain in any order, with a stray address of another name",
       {cname(kQname, cdn), a(wire("tracker.test"), 9), a(origin, 5), cname(cdn_pointer, origin)},
       {5}},
      {"addresses of another name only", {a(wire("other.test"), 7)}, {}},
      {"an alias whose target has no address, beside another name's", {cname(kQname, cdn), a(origin, 6)}, {}},
      {"a loop of aliases", {cname(kQname, cdn), cname(cdn_pointer, wire("www.example.test"))}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string answers;
    for (const std::string& r : c.records) answers += r;
    const std::string msg = be16(0x1234) + std::string("\x81\x80", 2) + be16(1) +
                            be16(static_cast<std::uint16_t>(c.records.size())) + be16(0) + be16(0) + question + answers;
    const DnsReply reply = read_dns_reply(msg, 0x1234, question);
    ASSERT_EQ(reply.kind, DnsReply::Kind::answer);
    std::vector<net::IpAddress> want;
    for (int last : c.addresses) want.push_back(net::IpAddress::v4(0xC0000200u | static_cast<unsigned>(last)));
    EXPECT_EQ(reply.addresses, want);
  }
}

}  // namespace
}  // namespace tovra::runtime
