// The Hysteria 2 sidecar configuration: the share link as the server, the
// authenticated SOCKS5 listener, the refusals, and a run of the official
// core against a local Hysteria 2 server.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "desktop/coreconfig/hysteria_config.h"
#include "desktop/coreconfig/messages.h"
#include "desktop/servers/config_import.h"
#include "desktop/servers/messages.h"
#include "tests/coreconfig/core_check.h"
#include "tests/coreconfig/golden.h"
#include "tests/coreconfig/route_test_support.h"
#include "tests/coreconfig/sidecar_test_support.h"
#include "tests/support/records.h"

namespace tovra::coreconfig {
namespace {

using json::Value;
using test::J;

const LoopbackSocksAuth& kAuth = test::kHopAuth;

state::TovraServer from_link(const std::string& link) { return test::server_from_link(link); }

// A Hysteria 2 server whose stored link is `link` as it stands.
state::TovraServer with_stored_link(const std::string& link) {
  state::TovraServer s = from_link("hysteria2://secret@hy.example.com:443/#Base");
  test::set_raw_member(s, "_raw_link", link);
  return s;
}

std::string build_error(const state::TovraServer& s, std::uint16_t port, const LoopbackSocksAuth& auth = kAuth) {
  auto r = build_hysteria_config(s, s.raw.parse(), port, auth);
  return r ? std::string("(built)") : r.error().message;
}

TEST(HysteriaConfig, APortRangeLinkWithObfuscationGivesTheGoldenDocument) {
  const state::TovraServer s = from_link(
      "hysteria2://secret@hy.example.com:443,20000-30000/?obfs=salamander&obfs-password=obfs-secret"
      "&sni=hy.example.com#Frankfurt #1");
  auto r = build_hysteria_config(s, s.raw.parse(), 20808, kAuth);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(test::matches_golden(*r, "hysteria_obfs_port_range.json"));
}

TEST(HysteriaConfig, TheLinkLosesItsNameAndSurroundingBlanks) {
  const struct {
    const char* stored;
    const char* server;
  } cases[] = {
      {"  hysteria2://secret@hy.example.com:443/?sni=a#Name #2 with # signs", "hysteria2://secret@hy.example.com:443/?sni=a"},
      {"hy2://secret@hy.example.com:443 \t", "hysteria2://secret@hy.example.com:443/"},
      {"hysteria2://secret@hy.example.com:443/  #", "hysteria2://secret@hy.example.com:443/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const state::TovraServer s = with_stored_link(c.stored);
    auto r = build_hysteria_config(s, s.raw.parse(), 1024, kAuth);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, J(std::string(R"({"server": ")") + c.server + R"(", "lazy": false, "socks5": {
      "listen": "127.0.0.1:1024", "disableUDP": false,
      "username": "0123456789abcdef0123456789abcdef", "password": "fedcba9876543210fedcba9876543210"}})"));
  }
}

// The base64 of a well-formed ECH config list of one config (version
// 0xfe0d, 4 bytes), in two of the alphabets the core reads.
constexpr std::string_view kEchStandard = "AAj%2BDQAEAQIDBA%3D%3D";
constexpr std::string_view kEchUrlUnpadded = "AAj-DQAEAQIDBA";

// The core gets a link written from what this program reads: only the keys
// it checks, each once, the way it reads them.
TEST(HysteriaConfig, TheCoreGetsALinkOfTheKeysThisProgramReadsOnly) {
  const struct {
    const char* what;
    std::string link;
    std::string server;
  } cases[] = {
      {"keys the program does not read are dropped",
       "hysteria2://pw@hy.example.com:443/?sni=a.example&ca=/etc/shadow&up=1000&mport=1-65535",
       "hysteria2://pw@hy.example.com:443/?sni=a.example"},
      {"a repeated key passes once, as the program read it (the last)",
       "hysteria2://pw@hy.example.com:443/?sni=first.example&sni=last.example",
       "hysteria2://pw@hy.example.com:443/?sni=last.example"},
      {"peer stands for sni", "hysteria2://pw@hy.example.com:443/?peer=p.example",
       "hysteria2://pw@hy.example.com:443/?sni=p.example"},
      {"insecure passes as the program reads it", "hysteria2://pw@hy.example.com:443/?insecure=yes",
       "hysteria2://pw@hy.example.com:443/?insecure=1"},
      // The core would read "t" as true; the program reads false.
      {"an insecure word the program reads as false", "hysteria2://pw@hy.example.com:443/?insecure=t",
       "hysteria2://pw@hy.example.com:443/"},
      {"a user and a password are one credential", "hysteria2://us%20er:p%3Ass@hy.example.com:8443",
       "hysteria2://us%20er%3Ap%3Ass@hy.example.com:8443/"},
      {"an IPv6 host keeps its brackets", "hy2://pw@[2001:db8::1]:443/?alpn=h3,%20h3-29",
       "hysteria2://pw@[2001:db8::1]:443/?alpn=h3%2Ch3-29"},
      {"obfuscation in the core's spelling",
       "hysteria2://pw@hy.example.com:443/?obfs=Salamander&obfs_password=abcd&pinSHA256=AA:BB",
       "hysteria2://pw@hy.example.com:443/?pinSHA256=AA%3ABB&obfs=salamander&obfs-password=abcd"},
      {"a base64 ECH list passes in the standard alphabet",
       "hysteria2://pw@hy.example.com:443/?ech=" + std::string(kEchUrlUnpadded),
       "hysteria2://pw@hy.example.com:443/?ech=" + std::string(kEchStandard)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const state::TovraServer s = with_stored_link(c.link + "#Name");
    auto r = build_hysteria_config(s, s.raw.parse(), 20808, kAuth);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r->get_string("server"), c.server);
  }
}

// What the core would read as a file, or could not run, is refused with the
// key named, by the builder and by the import alike.
TEST(HysteriaConfig, AnEchPathOrAShortObfuscationPasswordIsRefused) {
  const struct {
    const char* what;
    std::string link;
    std::string_view reason;
  } cases[] = {
      {"an ECH path", "hysteria2://pw@hy.example.com:443/?sni=a&ech=/dev/zero", servers::msg::kHysteria2EchNotBase64},
      {"an ECH FIFO in base64 letters", "hysteria2://pw@hy.example.com:443/?ech=tmp/fifo",
       servers::msg::kHysteria2EchNotBase64},
      // "/etc/shadow" in base64: it decodes, to no config list.
      {"base64 that holds no config list", "hysteria2://pw@hy.example.com:443/?ech=L2V0Yy9zaGFkb3c%3D",
       servers::msg::kHysteria2EchNotBase64},
      {"salamander without a password", "hysteria2://pw@hy.example.com:443/?obfs=salamander",
       msg::kHysteria2ObfsPasswordMissing},
      {"gecko with a 3-byte password", "hysteria2://pw@hy.example.com:443/?obfs=gecko&obfs-password=abc",
       msg::kHysteria2ObfsPasswordMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(build_error(from_link(c.link), 20808), c.reason);
    auto report = servers::import_config_report(c.link + "#Refused");
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(report->servers.empty());
    ASSERT_EQ(report->skipped.first_refused.size(), 1u);
    EXPECT_EQ(report->skipped.first_refused[0].entry, "Refused");
    EXPECT_EQ(report->skipped.first_refused[0].reason, c.reason);
  }
}

TEST(HysteriaConfig, RefusesWhatTheOfficialCoreCannotRunOrTheHopCannotProtect) {
  const state::TovraServer good = with_stored_link("hysteria2://secret@hy.example.com:443");
  EXPECT_EQ(build_error(good, 1024), "(built)");
  EXPECT_EQ(build_error(good, 1023), msg::kHysteriaPortInvalid);
  EXPECT_EQ(build_error(good, 0), msg::kHysteriaPortInvalid);
  EXPECT_EQ(build_error(from_link("vless://u@v.example.com:443"), 2000), msg::kHysteriaNotCompatible);
  // A link starting with "#" is not a hysteria2 link at all.
  EXPECT_EQ(build_error(with_stored_link("#hysteria2://secret@hy.example.com:443"), 2000), msg::kHysteriaNotCompatible);
  EXPECT_EQ(build_error(with_stored_link("hysteria2://sec\tret@hy.example.com:443"), 2000), msg::kHysteriaLinkInvalid);
  EXPECT_EQ(build_error(with_stored_link("hysteria2://secret@hy.example.com:443/\n?x=1"), 2000),
            msg::kHysteriaLinkInvalid);
  EXPECT_EQ(build_error(good, 2000, LoopbackSocksAuth{"user", ""}), msg::kLoopbackSocksAuthInvalid);
}

// The official core, against sing-box serving Hysteria 2 with the same
// obfuscation on 127.0.0.1, opens its SOCKS listener and wants the hop's
// credentials.
TEST(HysteriaCore, TheSocksListenerComesUpAndAsksForTheHopsCredentials) {
  TOVRA_SKIP_WITHOUT_HYSTERIA();
  TOVRA_SKIP_WITHOUT_SING_BOX();
  std::random_device rd;
  const std::uint16_t server_port = static_cast<std::uint16_t>(20000 + rd() % 40000);
  const std::string fixtures = test::coreconfig_fixture_path("hysteria/");
  const Value server_config = J(R"({"log": {"level": "warn"}, "inbounds": [{"type": "hysteria2",
      "listen": "127.0.0.1", "listen_port": )" + std::to_string(server_port) + R"(,
      "users": [{"password": "hy-secret"}], "obfs": {"type": "salamander", "password": "obfs-secret"},
      "tls": {"enabled": true, "certificate_path": ")" + fixtures + R"(server.pem",
              "key_path": ")" + fixtures + R"(server.key"}}],
    "outbounds": [{"type": "direct", "tag": "direct"}]})");
  ASSERT_TRUE(test::sing_box_accepts(server_config));
  test::TempDir dir;
  test::write_all(dir / "server.json", json::to_compact(server_config));

  const state::TovraServer s = from_link("hysteria2://hy-secret@127.0.0.1:" + std::to_string(server_port) +
                                         "/?obfs=salamander&obfs-password=obfs-secret&sni=localhost&insecure=1#Local");
  auto make = [&s](std::uint16_t port) { return *build_hysteria_config(s, s.raw.parse(), port, kAuth); };
  const std::string companion =
      test::shell_quote(test::kSingBoxPath) + " run -c " + test::shell_quote((dir / "server.json").string());
  test::SocksListenerReplies replies;
  ASSERT_TRUE(test::probe_socks_listener(test::kHysteriaPath, {"client", "-c"}, "hysteria.json", make, kAuth.username,
                                         kAuth.password, replies, companion));
  EXPECT_NE(replies.no_auth, "0500") << "a client without credentials was let in";
  EXPECT_EQ(replies.method, "0502");
  EXPECT_EQ(replies.credentials, "0100");
}

}  // namespace
}  // namespace tovra::coreconfig
