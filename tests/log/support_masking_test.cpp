/*
 * Compares masked log text with the exact text expected, so both a missed secret and a lost
 * neighbouring character fail. The first two tests run tables of input and expected output, one
 * through the host and address step alone, the other through the masking of a whole support line.
 * Both tables also hold lines that must come back unchanged, which catches a rule that has grown
 * too greedy. The last test passes several lines at once through the log tail, where line ends
 * matter too.
 */
#include "desktop/log/support_masking.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace tovra::log {
namespace {

TEST(SupportMasking, HostsAndAddresses) {
  // Rows with equal halves guard against lookalikes: a clock time has colons like IPv6, a version
  // has dots like IPv4, and a placeholder already in the text must survive a second pass. The file
  // name exemption needs the whole ending, so "example.jsonp" still counts as a host.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"to 203.0.113.5", "to [redacted-address]"},
      {"to 203.0.113.5:443:", "to [redacted-address]:"},
      {"(2001:db8::1)", "([redacted-address])"},
      {"[2001:db8::1]:443", "[redacted-address]"},
      {"from=198.51.100.9:1234,", "from=[redacted-address],"},
      {"host example.com:8443 ok", "host [redacted-host] ok"},
      {"sub.domain.example.co.uk.", "[redacted-host]."},
      {"user@mail.example.com", "user@[redacted-host]"},
      {"wss://cdn.example.com/path", "[redacted-url]"},
      {"outbound/vless[proxy]: 0ms] 00:00:00 2026-01-01 v1.14.1", "outbound/vless[proxy]: 0ms] 00:00:00 2026-01-01 v1.14.1"},
      {"address=[redacted-id]", "address=[redacted-id]"},
      // File names of the program's own files are no hosts.
      {"settings.json tovra-sing-box.next.json core-err.log", "settings.json tovra-sing-box.next.json core-err.log"},
      {"example.jsonp", "[redacted-host]"},
      // Xray's destinations, hosts inside JSON, lists and internationalised
      // names.
      {"tunneling request to tcp:www.example.com:443 via 203.0.113.5:443",
       "tunneling request to tcp:[redacted-host] via [redacted-address]"},
      {"UDP:198.51.100.53:53 (tcp:[2001:db8::1]:443)", "UDP:[redacted-address] (tcp:[redacted-address])"},
      {"tcp:listen udp:", "tcp:listen udp:"},
      {R"({"server":"edge.example.com","server_port":443,"peer":"198.51.100.7"})",
       R"({"server":"[redacted-host]","server_port":443,"peer":"[redacted-address]"})"},
      {"a.example.com,b.example.net;198.51.100.7", "[redacted-host],[redacted-host];[redacted-address]"},
      {"\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444 m\u00fcnchen.de:443", "[redacted-host] [redacted-host]"},
      // A connection's two ends, a sentence's end, marked-up text and a
      // wildcard.
      {"10.20.30.41:443->203.0.113.5:8443", "[redacted-address]->[redacted-address]"},
      {"reach example.com! or edge.example.net?", "reach [redacted-host]! or [redacted-host]?"},
      {"`edge.example.com` |198.51.100.7| **cdn.example.org**",
       "`[redacted-host]` |[redacted-address]| **[redacted-host]**"},
      {"*.example.com", "*.[redacted-host]"},
      // IPv6 with a zone, an embedded IPv4 address, and "::" at an end.
      {"fe80::1%eth0 [fe80::1%eth0]:51820", "[redacted-address] [redacted-address]"},
      {"::ffff:203.0.113.8 (::1) 2001:db8::", "[redacted-address] ([redacted-address]) [redacted-address]"},
      // What only looks alike stays.
      {"a->b --verbose why? done! x|y **bold**", "a->b --verbose why? done! x|y **bold**"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(mask_hosts_and_addresses(line), expected) << line;
}

// The secrets prose carries without a key=value shape; the words around them
// stay.
TEST(SupportMasking, SecretsInProse) {
  // The rows own their strings because several are joined at run time, and a view of such a
  // temporary would dangle. The key has 44 characters; its first 20 after "peer" and its last 40
  // after "key" are masked as well, so a cut key does not slip through.
  const std::string key = "mF8gBvBGC6XjUPqM0mfoEHp5QL4XWwBGYtfAXc8WRnU=";
  const std::pair<std::string, std::string> cases[] = {
      {"user alice pass hunter2", "user alice pass [redacted]"},
      {"my password is hunter2", "my password is [redacted]"},
      {"Password: \"two words\" left", "Password: [redacted] left"},
      {"passphrase was hunter2.", "passphrase was [redacted]"},
      {"password", "password"},
      {"bypass hunter2 compass x", "bypass hunter2 compass x"},
      {"key " + key, "key [redacted-key]"},
      {"peer " + key + " handshake", "peer [redacted-key] handshake"},
      {"peer " + key.substr(0, 20) + " handshake", "peer [redacted-key] handshake"},
      {"PublicKey=(" + key + "),", "PublicKey=([redacted-key]),"},
      {"a key " + key.substr(4), "a key [redacted-key]"},
      {"peer closed the connection; key exchange failed", "peer closed the connection; key exchange failed"},
      {"digest " + key + " seen", "digest [redacted-key] seen"},
      // An AmneziaWG packet's chosen bytes; the tags' shape and sizes stay.
      {"I1 = <b 0xc0ffee00a1><r 16><b 0XAB12> I2=<b\t0x17>", "I1 = <b 0x[redacted]><r 16><b 0X[redacted]> I2=<b 0x[redacted]>"},
      {"<bogus 0x12> <b 0xZZ>", "<bogus 0x12> <b 0xZZ>"},
  };
  // Trigger words count only as whole words, so "bypass" and "compass" mask nothing. A quoted
  // value goes as one piece, quotes included.
  for (const auto& [line, expected] : cases) EXPECT_EQ(mask_support_line(line), expected) << line;
}

TEST(SupportMasking, AStoredErrorKeepsItsLinesAndIsRedactedToo) {
  // The input mixes "\r\n", "\n" and a last line with no end; each comes out ending in a single
  // "\n".
  EXPECT_EQ(masked_log_tail("dial tcp 203.0.113.5:443 failed\r\npassword=hunter2 token hunter3\n"
                            "see https://panel.example/a?b"),
            "dial tcp [redacted-address] failed\npassword=[redacted] token hunter3\nsee [redacted-url]\n");
}

}  // namespace
}  // namespace tovra::log
