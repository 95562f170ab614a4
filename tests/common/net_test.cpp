/*
 * Runs literal texts through the address and prefix parsers and compares the results as canonical
 * text or through predicates. The address tests cover parsing, writing and classification; the
 * prefix tests build on the same parsers to check containment, masking and aggregation. Each test
 * keeps its own tables, so the tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/net/ip_address.h"
#include "common/net/ip_prefix.h"

namespace tovra::net {
namespace {

// Keeps the order of its input, so comparing its result also pins the order in which aggregate()
// returns networks.
std::vector<std::string> texts(const std::vector<IpPrefix>& prefixes) {
  std::vector<std::string> out;
  for (const IpPrefix& p : prefixes) out.push_back(prefix_text(p));
  return out;
}

TEST(IpAddress, ParsesThePlainTextFormsAndWritesThemCanonically) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
    // Left null when both forms agree. In this table only the IPv4-mapped rows differ.
    const char* groups_form = nullptr;  // when it differs from the canonical one
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"192.0.2.01", nullptr},  // a leading zero reads as octal elsewhere
      {"192.0.2.256", nullptr},
      {"192.0.2", nullptr},
      {"192.0.2.1.", nullptr},
      {"1.2.3.4.5", nullptr},
      {"0x7f.0.0.1", nullptr},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"0:0:1:0:0:1:0:0", "::1:0:0:1:0:0"},  // the first of two equal runs
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},  // a single zero group stays
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"0001:02:003::", "1:2:3::"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", "::ffff:c000:201"},
      {"::FFFF:c000:0201", "::ffff:192.0.2.1", "::ffff:c000:201"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7", nullptr},
      {"1::2::3", nullptr},
      {":1::", nullptr},
      {"1:", nullptr},
      {"1:2:3:4:5:6:7:8::", nullptr},
      {"12345::", nullptr},
      {"::1.2.3", nullptr},
      {"::01.2.3.4", nullptr},
      {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
      {"1.2.3.4::", nullptr},
      {"fe80::1%eth0", nullptr},
      {"[::1]", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<IpAddress> a = parse_ip_address(c.text);
    // Leaves the test on a mismatch, so a text that parses against expectation never has its
    // output compared with a null canonical.
    ASSERT_EQ(a.has_value(), c.canonical != nullptr);
    if (!a) continue;
    EXPECT_EQ(address_text(*a), c.canonical);
    EXPECT_EQ(address_text(*a, MappedForm::groups), c.groups_form ? c.groups_form : c.canonical);
    // Canonical text must parse back to the same address, or a value written out and read again
    // would change.
    EXPECT_EQ(parse_ip_address(address_text(*a)), a);
  }
}

TEST(IpAddress, Classification) {
  // One bit per predicate, so a row states the expected answer of all six. A loopback row
  // therefore also proves that the address is not private, link-local and so on.
  enum Kind : unsigned { loopback = 1, priv = 2, link_local = 4, cgnat = 8, multicast = 16, mapped = 32, none = 0 };
  struct Case {
    const char* text;
    unsigned kinds;
  };
  const Case cases[] = {
      {"127.0.0.1", loopback},       {"127.255.255.254", loopback}, {"128.0.0.1", none},
      {"10.0.0.1", priv},            {"11.0.0.1", none},            {"172.16.0.1", priv},
      {"172.31.255.255", priv},      {"172.32.0.0", none},          {"192.168.1.1", priv},
      {"192.169.0.0", none},         {"169.254.10.1", link_local},  {"169.255.0.0", none},
      {"100.64.0.1", cgnat},         {"100.127.255.255", cgnat},    {"100.128.0.0", none},
      {"224.0.0.1", multicast},      {"239.255.255.255", multicast}, {"240.0.0.0", none},
      {"::1", loopback},             {"::2", none},                 {"::", none},
      {"fc00::1", priv},             {"fdff::1", priv},             {"fe00::1", none},
      {"fe80::1", link_local},       {"febf::1", link_local},       {"fec0::1", none},
      {"ff02::1", multicast},        {"::ffff:127.0.0.1", mapped},  {"::fffe:127.0.0.1", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Dereferenced without a check, so each text in the table must parse.
    const IpAddress a = *parse_ip_address(c.text);
    EXPECT_EQ(is_loopback(a), (c.kinds & loopback) != 0);
    EXPECT_EQ(is_private(a), (c.kinds & priv) != 0);
    EXPECT_EQ(is_link_local(a), (c.kinds & link_local) != 0);
    EXPECT_EQ(is_cgnat(a), (c.kinds & cgnat) != 0);
    EXPECT_EQ(is_multicast(a), (c.kinds & multicast) != 0);
    EXPECT_EQ(is_v4_mapped(a), (c.kinds & mapped) != 0);
  }
  // A mapped loopback address counts only as mapped in the table above; is_loopback() accepts it
  // after unmapped(), which returns a plain IPv6 address unchanged.
  EXPECT_TRUE(is_loopback(unmapped(*parse_ip_address("::ffff:127.0.0.1"))));
  EXPECT_EQ(unmapped(*parse_ip_address("::1")), *parse_ip_address("::1"));
  EXPECT_TRUE(is_unspecified(*parse_ip_address("0.0.0.0")));
  EXPECT_TRUE(is_unspecified(*parse_ip_address("::")));
  EXPECT_FALSE(is_unspecified(*parse_ip_address("::1")));
}

TEST(IpPrefix, ContainsComparesTheNetworkBitsOfOneFamily) {
  const IpPrefix lan = *parse_ip_prefix("192.168.7.9/16");
  EXPECT_TRUE(contains(lan, *parse_ip_address("192.168.255.1")));
  EXPECT_FALSE(contains(lan, *parse_ip_address("192.169.0.1")));
  EXPECT_FALSE(contains(lan, *parse_ip_address("::ffff:192.168.0.1")));
  EXPECT_TRUE(contains(*parse_ip_prefix("::/0"), *parse_ip_address("2001:db8::1")));
  // Length 0 leaves no bits to compare, yet an IPv4 address is still outside: the family has to
  // match first.
  EXPECT_FALSE(contains(*parse_ip_prefix("::/0"), *parse_ip_address("10.0.0.1")));
  // Length 127 leaves the last bit free, so ::0 and ::1 endings share the network; length 128
  // compares that bit and separates them.
  EXPECT_TRUE(contains(*parse_ip_prefix("2001:db8::/127"), *parse_ip_address("2001:db8::1")));
  EXPECT_FALSE(contains(*parse_ip_prefix("2001:db8::/128"), *parse_ip_address("2001:db8::1")));
  // The first two groups use 32 bits, so bit 33 is the top bit of the third: ffff becomes 8000 and
  // everything after it is cleared.
  EXPECT_EQ(prefix_text(masked(*parse_ip_prefix("2001:db8:ffff::1/33"))), "2001:db8:8000::/33");
}

TEST(IpPrefix, ParsesNetworksAndBareAddresses) {
  const struct {
    // A bare address gets the full length of its family, 32 or 128. Host bits are kept rather than
    // masked, and a length of 000 reads as 0.
    const char* item;
    const char* network;
  } cases[] = {
      {"10.8.0.2", "10.8.0.2/32"},        {"10.8.0.77/24", "10.8.0.77/24"}, {"::", "::/128"},
      {"2001:DB8:0:0:1:0:0:1/64", "2001:db8::1:0:0:1/64"},               {"::ffff:1.2.3.4/96", "::ffff:1.2.3.4/96"},
      {"1:2:3:4:5:6:7:8/0", "1:2:3:4:5:6:7:8/0"},                      {"0.0.0.0/000", "0.0.0.0/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    const std::optional<IpPrefix> r = parse_ip_prefix(c.item);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(prefix_text(*r), c.network);
  }
}

// Merging must repeat until nothing more joins: two /2 networks make a /1, which joins the other
// /1 into /0. Neighbours join only when they are halves of one shorter prefix, so third octets 0
// and 1 become a /23 while 2 stays alone. A network inside another disappears, and IPv4 results
// come before IPv6 ones.
TEST(IpPrefix, AggregationMergesOverlappingAndAdjacentNetworks) {
  const struct {
    std::vector<const char*> networks;
    std::vector<std::string> aggregated;
  } cases[] = {
      {{"10.0.0.128/25", "10.0.0.0/25"}, {"10.0.0.0/24"}},
      {{"10.0.0.0/24", "10.0.1.0/24", "10.0.2.0/24"}, {"10.0.0.0/23", "10.0.2.0/24"}},
      {{"10.0.0.0/8", "10.1.2.0/24", "11.0.0.0/8"}, {"10.0.0.0/7"}},
      {{"0.0.0.0/2", "64.0.0.0/2", "128.0.0.0/1", "::/1", "8000::/1"}, {"0.0.0.0/0", "::/0"}},
      {{"255.255.255.255/32", "255.255.255.254/32"}, {"255.255.255.254/31"}},
      {{"0.0.0.0/0", "10.0.0.0/8"}, {"0.0.0.0/0"}},
  };
  for (const auto& c : cases) {
    std::vector<IpPrefix> nets;
    for (const char* n : c.networks) nets.push_back(*parse_ip_prefix(n));
    EXPECT_EQ(texts(aggregate(nets)), c.aggregated) << c.networks.front();
  }
}
}  // namespace
}  // namespace tovra::net
