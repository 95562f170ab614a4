#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/net/ip_prefix.h"
#include "common/wgconf/tunnel_config.h"

namespace tovra::wgconf {
namespace {

// Two keys: 32 bytes of 0x01 and of 0x02 in standard base64.
const std::string kKey1 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
const std::string kKey2 = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";

std::string minimal(const std::string& interface_extra = "", const std::string& peer_extra = "") {
  return "[Interface]\nPrivateKey = " + kKey1 + "\nAddress = 10.8.0.2/24\n" + interface_extra + "\n[Peer]\nPublicKey = " +
         kKey2 + "\nAllowedIPs = 0.0.0.0/0\n" + peer_extra;
}

std::vector<std::string> prefixes(const std::vector<net::IpPrefix>& list) {
  std::vector<std::string> out;
  for (const net::IpPrefix& p : list) out.push_back(net::prefix_text(p));
  return out;
}

TEST(TunnelConfig, ReadsEveryKeyIntoItsTypedValue) {
  const std::string text =
      "\xEF\xBB\xBF# exported\r\n"
      "[interface]\r\n"
      "PrivateKey = " + kKey1 + "\r\n"
      "Address = 10.8.0.2/24, fd00::2/64\r\n"
      "address = 10.9.0.3\r\n"
      "ListenPort = 51820\n"
      "FwMark = 0x10\n"
      "MTU = 1380 # small link\n"
      "DNS = 1.1.1.1, 2606:4700::1111, corp.example\n"
      "Table = 1234\n"
      "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 0\nH1 = 100-200\nI1 = <b 0xf6ab>\n"
      "junk_packet_count = 5\n"
      "; comment line\n"
      "[ Peer ]\n"
      "PublicKey = " + kKey2 + "\n"
      "PresharedKey = " + kKey1 + "\n"
      "AllowedIPs = 10.8.0.77/24\nAllowedIPs = ::/0\n"
      "Endpoint = [2001:db8::1]:51820\n"
      "PersistentKeepalive = 25\n"
      "Reserved = 1, 2, 3\n"
      "[Peer]\n"
      "PublicKey = AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI\n"
      "Endpoint = vpn.example:443\n";
  const Result<TunnelConfig> c = parse_tunnel_config(text);
  ASSERT_TRUE(c) << c.error().message;
  const TunnelInterface& in = c->interface;
  EXPECT_EQ(key_text(in.private_key), kKey1);
  EXPECT_EQ(prefixes(in.addresses), (std::vector<std::string>{"10.8.0.2/24", "fd00::2/64", "10.9.0.3/32"}));
  EXPECT_EQ(in.listen_port, 51820);
  EXPECT_EQ(in.fwmark, 16u);
  EXPECT_EQ(in.mtu, 1380);
  ASSERT_EQ(in.dns_servers.size(), 2u);
  EXPECT_EQ(net::address_text(in.dns_servers[1]), "2606:4700::1111");
  EXPECT_EQ(in.dns_search, (std::vector<std::string>{"corp.example"}));
  EXPECT_TRUE(in.routes_enabled);
  EXPECT_EQ(in.table, 1234u);
  // The long alias is the same parameter as its short name; the later line wins.
  EXPECT_EQ(in.awg, (std::vector<AwgParameter>{{"Jmin", "40"}, {"Jmax", "70"}, {"S1", "0"}, {"H1", "100-200"},
                                               {"I1", "<b 0xf6ab>"}, {"Jc", "5"}}));
  EXPECT_EQ(c->awg_engine_lines(), "jmin=40\njmax=70\ns1=0\nh1=100-200\ni1=<b 0xf6ab>\njc=5\n");

  ASSERT_EQ(c->peers.size(), 2u);
  const TunnelPeer& p = c->peers[0];
  EXPECT_EQ(key_text(p.public_key), kKey2);
  ASSERT_TRUE(p.preshared_key);
  EXPECT_EQ(key_text(*p.preshared_key), kKey1);
  EXPECT_EQ(prefixes(p.allowed_ips), (std::vector<std::string>{"10.8.0.0/24", "::/0"}));
  EXPECT_EQ(p.endpoint, (PeerEndpoint{"2001:db8::1", 51820}));
  EXPECT_EQ(p.persistent_keepalive, 25);
  EXPECT_EQ(p.reserved, (std::array<std::uint8_t, 3>{1, 2, 3}));
  // An unpadded key is the same key.
  EXPECT_EQ(c->peers[1].public_key, p.public_key);
  EXPECT_EQ(c->peers[1].endpoint, (PeerEndpoint{"vpn.example", 443}));
  EXPECT_TRUE(c->peers[1].allowed_ips.empty());
}

// Every AmneziaWG parameter goes to the engine under its control protocol
// key, in the form the engine reads: numbers in decimal, ranges without
// blanks, flags as true or false, the header protection key in hex.
TEST(TunnelConfig, EveryAmneziaWgParameterReachesTheEngineInItsForm) {
  struct Case {
    const char* label;
    std::string extra;
    std::string lines;
  };
  const Case cases[] = {
      {"no parameters", "", ""},
      {"generation 1.0", "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 15\nS2 = 18\nH1 = 1853641271\nH2 = 2\nH3 = 3\nH4 = +4\n",
       "jc=4\njmin=40\njmax=70\ns1=15\ns2=18\nh1=1853641271\nh2=2\nh3=3\nh4=4\n"},
      {"generation 2.0", "S3 = 12\nS4 = 32\nH1 = 100 - 200\nH2 = 7-7\nI1 = <b 0xc200><r 16><t>\nI5 = <rc 4>\n",
       "s3=12\ns4=32\nh1=100-200\nh2=7-7\ni1=<b 0xc200><r 16><t>\ni5=<rc 4>\n"},
      {"generation 3 timings and padding",
       "RekeyTimeout = 5\nRekeyAfterTime = 100-120\nRejectAfterTime = 180\nKeepaliveTimeout = 10\n"
       "MaxHandshakeAttempts = 3-6\nContentPaddingAddition = 0-32\n",
       "rekey_timeout=5\nrekey_after_time=100-120\nreject_after_time=180\nkeepalive_timeout=10\n"
       "max_handshake_attempts=3-6\ncontent_padding_addition=0-32\n"},
      {"generation 3 flags", "RandomTrailers = True\nDisableCookies = 0\n",
       "random_trailers=true\ndisable_cookies=false\n"},
      // The engine takes a header protection key only with every padding of
      // 12 bytes or more.
      {"a header protection key in base64",
       "S1 = 12\nS2 = 12\nS3 = 12\nS4 = 12\nHeaderProtectionKey = AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n",
       "s1=12\ns2=12\ns3=12\ns4=12\n"
       "header_protection_key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n"},
      {"a header protection key in hex",
       "S1 = 12\nS2 = 12\nS3 = 12\nS4 = 12\n"
       "HeaderProtectionKey = 000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F\n",
       "s1=12\ns2=12\ns3=12\ns4=12\n"
       "header_protection_key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n"},
      {"long names", "JunkPacketCount = 2\nInitPacketMagicHeader = 9\n", "jc=2\nh1=9\n"},
      // A header of 0 is none: the engine keeps WireGuard's own type.
      {"a header of zero", "Jc = 0\nH1 = 0\nH2 = +0\nH3 = 0-0\n", "jc=0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Result<TunnelConfig> config = parse_tunnel_config(minimal(c.extra));
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->awg_engine_lines(), c.lines);
  }
}

TEST(TunnelConfig, TableOffTurnsRoutesOff) {
  for (const char* value : {"off", "OFF", "Off"}) {
    const Result<TunnelConfig> c = parse_tunnel_config(minimal(std::string("Table = ") + value + "\n"));
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_FALSE(c->interface.routes_enabled) << value;
  }
  const Result<TunnelConfig> c = parse_tunnel_config(minimal("Table = auto\n"));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->interface.routes_enabled);
  EXPECT_FALSE(c->interface.table);
}

TEST(TunnelConfig, ReadsUtf16TextWithItsByteOrderMark) {
  const std::string utf8 = minimal();
  for (const bool little : {true, false}) {
    std::string bytes = little ? "\xFF\xFE" : "\xFE\xFF";
    for (const char ch : utf8) {
      if (little) {
        bytes += ch;
        bytes += '\0';
      } else {
        bytes += '\0';
        bytes += ch;
      }
    }
    const Result<TunnelConfig> c = parse_tunnel_config(bytes);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(key_text(c->interface.private_key), kKey1);
  }
}

TEST(TunnelConfig, RefusesWhatATunnelMustNotRunAndNamesIt) {
  struct Case {
    const char* label;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a PostUp hook", minimal("PostUp = iptables -F\n"), "WireGuard hook commands are not allowed: PostUp"},
      {"a hook in a peer, any case", minimal("", "predown = rm -rf /\n"),
       "WireGuard hook commands are not allowed: predown"},
      {"a hook before any section", "PreUp = x\n" + minimal(), "WireGuard hook commands are not allowed: PreUp"},
      {"an unknown key", minimal("Adress = 10.0.0.1\n"), "line 4: [Interface] Adress: unknown key"},
      {"an unknown peer key", minimal("", "AllowedIP = 10.0.0.0/8\n"), "line 8: [Peer] AllowedIP: unknown key"},
      {"an unknown section", minimal() + "[Proxy]\n", "line 8: unknown section [Proxy]"},
      {"a line without =", minimal("just words\n"), "line 4: not a key = value line"},
      {"a key before any section", "MTU = 1400\n" + minimal(), "line 1: MTU: key outside a section"},
      {"a second interface", minimal() + "[Interface]\n", "line 8: a second [Interface] section"},
      {"no interface", "[Peer]\nPublicKey = " + kKey2 + "\n", "the [Interface] section is missing"},
      {"no private key", "[Interface]\nAddress = 10.0.0.2/32\n", "[Interface] PrivateKey is missing"},
      {"a 31-byte key", "[Interface]\nPrivateKey = AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ==\n",
       "line 2: [Interface] PrivateKey: not a valid key"},
      {"a peer without a key", minimal() + "[Peer]\nAllowedIPs = 10.0.0.0/8\n", "[Peer] 2: PublicKey is missing"},
      {"an empty value", minimal("DNS =\n"), "line 4: [Interface] DNS: no value"},
      {"a trailing comma", minimal("", "AllowedIPs = 10.0.0.0/8,\n"), "line 8: [Peer] AllowedIPs: not a network: \"\""},
      {"a bad address", minimal("Address = 10.0.0.300/32\n"),
       "line 4: [Interface] Address: not an address: \"10.0.0.300/32\""},
      {"an MTU too small", minimal("MTU = 500\n"), "line 4: [Interface] MTU: not an MTU from 576 to 65535: \"500\""},
      {"a port 0 endpoint", minimal("", "Endpoint = h:0\n"), "line 8: [Peer] Endpoint: not host:port: \"h:0\""},
      {"an endpoint without a port", minimal("", "Endpoint = host\n"),
       "line 8: [Peer] Endpoint: not host:port: \"host\""},
      {"a bare IPv6 endpoint", minimal("", "Endpoint = 2001:db8::1:51820\n"),
       "line 8: [Peer] Endpoint: not host:port: \"2001:db8::1:51820\""},
      {"a keepalive too large", minimal("", "PersistentKeepalive = 65536\n"),
       "line 8: [Peer] PersistentKeepalive: not off or 0 to 65535: \"65536\""},
      {"two reserved bytes", minimal("", "Reserved = 1, 2\n"), "line 8: [Peer] Reserved: not three bytes: \"1, 2\""},
      {"a junk count that is not a number", minimal("Jc = many\n"), "line 4: [Interface] Jc: invalid value: \"many\""},
      // Values the engine would not read.
      {"a padding above 16 bits", minimal("S1 = 65536\n"), "line 4: [Interface] S1: invalid value: \"65536\""},
      {"a header range upside down", minimal("H2 = 200-100\n"), "line 4: [Interface] H2: invalid value: \"200-100\""},
      {"a header above 32 bits", minimal("H3 = 4294967296\n"), "line 4: [Interface] H3: invalid value: \"4294967296\""},
      {"a timing that is no number", minimal("RekeyTimeout = soon\n"),
       "line 4: [Interface] RekeyTimeout: invalid value: \"soon\""},
      {"a flag that is no flag", minimal("RandomTrailers = yes\n"),
       "line 4: [Interface] RandomTrailers: invalid value: \"yes\""},
      {"a short header protection key", minimal("HeaderProtectionKey = 0011\n"),
       "line 4: [Interface] HeaderProtectionKey: invalid value: \"0011\""},
      {"a reversed header range", minimal("H3 = 9-3\n"), "line 4: [Interface] H3: invalid value: \"9-3\""},
      {"a listen port above 16 bits", minimal("ListenPort = 70000\n"), "line 4: [Interface] ListenPort: not a port: \"70000\""},
      {"a SaveConfig that is no flag", minimal("SaveConfig = maybe\n"),
       "line 4: [Interface] SaveConfig: not true or false: \"maybe\""},
      {"a mark that is no number", minimal("FwMark = 0xZZ\n"), "line 4: [Interface] FwMark: not a mark: \"0xZZ\""},
      {"a table by name", minimal("Table = main\n"), "line 4: [Interface] Table: not off, auto or a table number: \"main\""},
      {"two commas in DNS", minimal("DNS = 1.1.1.1,,9.9.9.9\n"), "line 4: [Interface] DNS: empty item"},
      {"a DNS item with a blank", minimal("DNS = corp example\n"),
       "line 4: [Interface] DNS: not an address or a search domain: \"corp example\""},
      {"odd UTF-16", std::string("\xFF\xFE") + "a", "configuration text is not valid UTF-16"},
      {"a NUL byte", minimal() + std::string(1, '\0'), "configuration text holds a NUL character"},
      {"invalid UTF-8", minimal() + "\xC3", "configuration text is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Result<TunnelConfig> config = parse_tunnel_config(c.text);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message, c.error);
  }
}

// What the AmneziaWG engine would allocate without bound, panic on or refuse
// at install is refused while reading, naming the line and the key; values
// at the engine's limits pass.
TEST(TunnelConfig, AmneziaWgValuesStayWithinWhatTheEngineBears) {
  struct Case {
    const char* label;
    std::string extra;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"junk sizes read backwards", "Jc = 3\nJmin = 65000\nJmax = 10\n",
       "line 5: [Interface] Jmin: Jmin = 65000 is above Jmax = 10; each junk packet's size lies from Jmin to Jmax"},
      {"a minimum without its maximum", "Jc = 3\nJunkPacketMinSize = 40\n",
       "line 5: [Interface] JunkPacketMinSize: Jmin = 40 is above Jmax = 0; each junk packet's size lies from Jmin to Jmax"},
      {"gigabyte junk", "Jc = 1\nJmin = 4000000000\nJmax = 4000000001\n",
       "line 6: [Interface] Jmax: Jmax = 4000000001: a junk packet of that size does not fit the interface's MTU of 1420"},
      {"junk above the text's own MTU", "MTU = 1280\nJmax = 1281\n",
       "line 5: [Interface] Jmax: Jmax = 1281: a junk packet of that size does not fit the interface's MTU of 1280"},
      {"junk at the MTU", "Jc = 4\nJmin = 1420\nJmax = 1420\n", ""},
      {"the most junk packets count", "Jc = 4294967295\n",
       "line 4: [Interface] Jc: Jc = 4294967295: one handshake would send 4294967296 packets (4294967295 junk, 0 from I1 "
       "to I5 and the initiation); the engine sends at most 128 at once"},
      {"more packets than the engine's batch", "Jc = 123\nI1 = <r 1>\nI2 = <r 1>\nI3 = <r 1>\nI4 = <r 1>\nI5 = <t>\n",
       "line 4: [Interface] Jc: Jc = 123: one handshake would send 129 packets (123 junk, 5 from I1 to I5 and the "
       "initiation); the engine sends at most 128 at once"},
      {"a full batch", "Jc = 122\nI1 = <r 1>\nI2 = <r 1>\nI3 = <r 1>\nI4 = <r 1>\nI5 = <t>\n", ""},
      {"a random run of 1.5 GB", "I1 = <r 1500000000>\n",
       "line 4: [Interface] I1: <r> needs a size from 0 to 65535: \"1500000000\""},
      {"a negative random run", "I1 = <b 0x01><r -1>\n", "line 4: [Interface] I1: <r> needs a size from 0 to 65535: \"-1\""},
      {"tags summing above the MTU", "I2 = <r 1000><rc 400><rd 17><t>\n",
       "line 4: [Interface] I2: I2 makes a packet of 1421 bytes, more than the interface's MTU of 1420"},
      {"an unknown tag", "I1 = <x 12>\n",
       "line 4: [Interface] I1: unknown tag <x>; the engine reads <b 0x…>, <r N>, <rc N>, <rd N> and <t>"},
      {"a counter tag this engine lacks", "I3 = <b 0x01><c>\n",
       "line 4: [Interface] I3: unknown tag <c>; the engine reads <b 0x…>, <r N>, <rc N>, <rd N> and <t>"},
      {"bytes that are no hex", "I1 = <b 0xZZ>\n",
       "line 4: [Interface] I1: <b> needs whole bytes in hex (<b 0x0a1b>): \"0xZZ\""},
      {"half a byte", "I1 = <b 0x012>\n", "line 4: [Interface] I1: <b> needs whole bytes in hex (<b 0x0a1b>): \"0x012\""},
      {"no bytes", "I1 = <b 0x>\n", "line 4: [Interface] I1: <b> needs whole bytes in hex (<b 0x0a1b>): \"0x\""},
      {"an empty tag", "I1 = <b 0x01><>\n", "line 4: [Interface] I1: an empty tag <>"},
      {"an unclosed tag", "I1 = <b 0x01\n", "line 4: [Interface] I1: a tag without its closing >"},
      {"text the engine would drop", "I1 = quic<b 0x01>\n",
       "line 4: [Interface] I1: text outside a tag, which the engine would drop: \"quic\""},
      {"no tag at all", "I4 = hello\n",
       "line 4: [Interface] I4: text outside a tag, which the engine would drop: \"hello\""},
      {"a timestamp with a value", "I1 = <t 5>\n", "line 4: [Interface] I1: <t> takes no value: \"5\""},
      {"a tag with two values", "I1 = <r 1 2>\n", "line 4: [Interface] I1: <r> takes one value: \"r 1 2\""},
      {"every tag within bounds", "I1 = <b 0xC2ab> <r 0><rc 8>  <rd 4><t>\nI2 = <b 01ff>\n", ""},
      {"equal headers", "H1 = 7\nH2 = 7\n",
       "line 5: [Interface] H2: H2 = 7 overlaps H1 = 7; the engine tells the packet types apart by these headers"},
      {"overlapping header ranges", "H1 = 100-200\nH2 = 150-250\n",
       "line 5: [Interface] H2: H2 = 150-250 overlaps H1 = 100-200; the engine tells the packet types apart by these "
       "headers"},
      {"a range over a header left out", "H1 = 1-5\n",
       "line 4: [Interface] H1: H1 = 1-5 overlaps H2 = 2 (its value when not given); the engine tells the packet types "
       "apart by these headers"},
      {"ranges side by side", "H1 = 100-200\nH2 = 201-300\nH3 = 5\nH4 = 6\n", ""},
      {"a padded initiation above the MTU", "S1 = 1273\n",
       "line 4: [Interface] S1: S1 = 1273: the padded handshake initiation (1421 bytes) does not fit the interface's MTU "
       "of 1420"},
      {"a padded response above the MTU", "MTU = 1280\nS2 = 1189\n",
       "line 5: [Interface] S2: S2 = 1189: the padded handshake response (1281 bytes) does not fit the interface's MTU "
       "of 1280"},
      {"a padded cookie reply above the MTU", "S3 = 1357\n",
       "line 4: [Interface] S3: S3 = 1357: the padded cookie reply (1421 bytes) does not fit the interface's MTU of 1420"},
      {"a transport padding above the engine's buffer", "S4 = 565\n",
       "line 4: [Interface] S4: S4 = 565: a transport packet padded so (up to 2017 bytes with the MTU of 1420) does not "
       "fit the engine's packet buffer of 2016 bytes"},
      {"paddings at their limits", "S1 = 1272\nS2 = 1328\nS3 = 1356\nS4 = 564\n", ""},
      {"header protection with a small padding", "S1 = 12\nS2 = 12\nS3 = 11\nS4 = 12\n"
       "HeaderProtectionKey = AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n",
       "line 6: [Interface] S3: S3 = 11 is below 12, the least padding the engine takes with a HeaderProtectionKey"},
      {"header protection with a padding left out", "S1 = 12\nS2 = 12\nS3 = 12\n"
       "HeaderProtectionKey = AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n",
       "[Interface] S4: S4 = 0 is below 12, the least padding the engine takes with a HeaderProtectionKey"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Result<TunnelConfig> config = parse_tunnel_config(minimal(c.extra));
    if (c.error.empty()) {
      EXPECT_TRUE(config) << config.error().message;
    } else {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error().message, c.error);
    }
  }
}

TEST(TunnelConfig, SizeLimitIsOneMebibyte) {
  std::string text = minimal();
  text += std::string(kMaxTunnelConfigBytes - text.size() - 1, '#');
  text += '\n';
  EXPECT_TRUE(parse_tunnel_config(text));
  text += '#';
  const Result<TunnelConfig> c = parse_tunnel_config(text);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "configuration text is larger than 1 MiB");
}

TEST(TunnelConfig, KeysReadInEitherAlphabetWithOrWithoutPadding) {
  const std::string url_safe = "-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_8=";
  const std::optional<WgKey> a = parse_key(url_safe);
  ASSERT_TRUE(a);
  EXPECT_EQ(key_text(*a), "+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/8=");
  EXPECT_EQ(parse_key("+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/8"), a);
  for (const char* bad : {"", "AQEB", "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ==", "not base64 at all!!"}) {
    EXPECT_FALSE(parse_key(bad)) << bad;
  }
}

}  // namespace
}  // namespace tovra::wgconf
