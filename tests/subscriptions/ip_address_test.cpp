#include "desktop/subscriptions/ip_address.h"

#include <gtest/gtest.h>

namespace tovra::subscriptions {
namespace {

TEST(IpAddress, PublicAddressTable) {
  struct Case {
    const char* text;
    bool is_public;
  };
  const Case cases[] = {
      // IPv4 block edges: shared (CGNAT), private, IETF, documentation, multicast and above.
      {"8.8.8.8", true},          {"0.1.2.3", false},         {"10.0.0.1", false},
      {"100.63.255.255", true},   {"100.64.0.1", false},      {"100.127.255.255", false},
      {"100.128.0.0", true},      {"127.0.0.1", false},       {"169.254.10.1", false},
      {"172.15.0.1", true},       {"172.16.0.1", false},      {"172.31.255.255", false},
      {"172.32.0.1", true},       {"192.0.0.9", false},       {"192.0.1.1", true},
      {"192.0.2.1", false},       {"192.88.99.1", false},     {"192.168.1.1", false},
      {"198.18.0.1", false},      {"198.19.255.255", false},  {"198.20.0.1", true},
      {"198.51.100.7", false},    {"203.0.113.9", false},     {"223.255.255.255", true},
      {"224.0.0.1", false},       {"240.0.0.1", false},       {"255.255.255.255", false},
      // IPv6: mapped addresses follow their IPv4 address; only 2000::/3 minus its special blocks.
      {"::ffff:10.0.0.1", false}, {"::ffff:8.8.8.8", true},   {"::ffff:127.0.0.1", false},
      {"::", false},              {"::1", false},             {"::8.8.8.8", false},
      {"2001:db8::1", false},     {"2001:1ff::1", false},     {"2001::1", false},
      {"2001:200::1", true},      {"2002::1", false},         {"3fff::1", false},
      {"2a00::1", true},          {"3ffe::1", true},          {"4000::1", false},
      {"fc00::1", false},         {"fd12::1", false},         {"fe80::1", false},
      {"ff02::1", false},         {"[2a00:1450::1]", true},   {"fe80::1%eth0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parse_host_address(c.text);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(is_public_address(*a), c.is_public);
  }
}

TEST(IpAddress, HostForms) {
  EXPECT_EQ(parse_host_address("[2001:db8::1]"), parse_host_address("2001:db8::1"));
  EXPECT_EQ(parse_host_address("fe80::1%eth0"), parse_host_address("fe80::1"));
  EXPECT_EQ(parse_host_address("192.0.2.1"), ipv4_address(192, 0, 2, 1));
  EXPECT_EQ(mapped_ipv4(*parse_host_address("::ffff:10.0.0.1")), ipv4_address(10, 0, 0, 1));
  EXPECT_FALSE(mapped_ipv4(*parse_host_address("::10.0.0.1")).has_value());
  EXPECT_TRUE(address_less(ipv4_address(255, 0, 0, 0), *parse_host_address("::1")));
  for (const char* bad : {"", "1.2.3", "01.2.3.4", "256.1.1.1", "example.com", "1::2::3", "[::1", "g::1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_host_address(bad).has_value());
  }
}

}  // namespace
}  // namespace tovra::subscriptions
